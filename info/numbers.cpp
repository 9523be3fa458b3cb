/*
 * Turns command-line text into numbers and builds the messages that refuse it. The parsers rest on
 * std::from_chars and demand that it consume the whole text, so trailing characters are refused.
 * parse_u32 narrows the result of parse_named, which wraps parse_number and adds the message; both
 * quote the text through named and in_quotes.
 */
#include "numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace talvo_info {

std::optional<std::uint64_t> parse_number(std::string_view text) {
    int base = 10;
    // A bare "0x" is too short for this branch: it is read as decimal, stops at the x and is
    // refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars would take a leading minus sign; only digits are numbers here.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Checked before the range error, because from_chars passes over all the digits even when they
    // overflow: 18446744073709551616 gives the largest value, but the same digits followed by "z"
    // give none.
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (error != std::errc{}) return std::nullopt;
    return value;
}

std::optional<double> parse_real(std::string_view text) {
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars itself accepts "inf" and "nan", hence the finite test. Unlike parse_number, a
    // value out of range, such as 1e999, is refused rather than clamped.
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string in_quotes(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string result = "'";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; unsigned, UTF-8 text goes through unchanged. A tab becomes \x09.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            result += "\\x";
            result += HEX[byte >> 4];
            result += HEX[byte & 0xF];
        } else {
            result += c;
        }
    }
    return result + "'";
}

std::string named(std::string_view what, std::string_view text) {
    return std::string(what) + " " + in_quotes(text);
}

std::expected<std::uint64_t, std::string> parse_named(std::string_view text,
                                                      std::string_view what) {
    if (const std::optional<std::uint64_t> value = parse_number(text)) return *value;
    return std::unexpected(named(what, text) + " is not a number: give it in decimal or 0x-hex");
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text, std::string_view what) {
    const auto value = parse_named(text, what);
    if (!value) return std::unexpected(value.error());
    // Numbers past 64 bits arrive here clamped to the 64-bit maximum, so they get this message
    // too.
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(named(what, text) +
                               " is not a 32-bit number: the largest is 4294967295 (0xffffffff)");
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace talvo_info
