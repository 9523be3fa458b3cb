#include "report/escape.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "support/utf8.hpp"

namespace talvo_runner::report {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

enum class HexCase { Lower, Upper };

// Appends `value` in hex, with at least `digits` digits.
void append_hex(std::string& out, std::uint32_t value, std::size_t digits, HexCase letters) {
    const std::string_view hex =
        letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    char reversed[8];
    std::size_t count = 0;
    do {
        reversed[count++] = hex[value & 0xF];
        value >>= 4;
    } while (value != 0 || count < digits);
    while (count > 0) out += reversed[--count];
}

// The C0 controls and DEL: the control characters of ASCII.
bool is_ascii_control(std::uint32_t code_point) {
    return code_point < 0x20 || code_point == 0x7F;
}

// Every control character: C0, DEL and C1.
bool is_control(std::uint32_t code_point) {
    return is_ascii_control(code_point) || (code_point >= 0x80 && code_point <= 0x9F);
}

// The two backslash forms: JSON's, and the runner's messages'.
enum class Backslash { Json, Debug };

// The characters a backslash form writes as a letter; backspace and form
// feed only in JSON.
struct LetterEscape {
    char character;
    char letter;
    bool json_only;
};
constexpr LetterEscape LETTER_ESCAPES[] = {
    {'"', '"', false},  {'\\', '\\', false}, {'\t', 't', false}, {'\n', 'n', false},
    {'\r', 'r', false}, {'\b', 'b', true},   {'\f', 'f', true},
};

// Appends the letter escape of `c` in `form`; false when it has none.
bool append_letter_escape(std::string& out, char c, Backslash form) {
    for (const LetterEscape& escape : LETTER_ESCAPES) {
        if (escape.character != c || (escape.json_only && form != Backslash::Json)) continue;
        out += '\\';
        out += escape.letter;
        return true;
    }
    return false;
}

// Characters XML 1.0 cannot hold, not even as references: the C0 controls
// other than tab, line feed and carriage return, and U+FFFE and U+FFFF.
// `text` must be valid UTF-8.
std::string replace_non_xml_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            out += REPLACEMENT;
        } else if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
            out += REPLACEMENT;
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (append_letter_escape(out, c, Backslash::Json)) continue;
        const auto byte = static_cast<std::uint8_t>(c);
        if (is_ascii_control(byte)) {
            out += "\\u";
            append_hex(out, byte, 4, HexCase::Lower);
        } else {
            out += c;
        }
    }
    return out;
}

std::string xml_escape_attribute(std::string_view text) {
    const std::string clean = replace_non_xml_characters(replace_invalid_utf8(text));
    std::string out;
    out.reserve(clean.size());
    for (char c : clean) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\t':
                out += "&#x9;";
                break;
            case '\n':
                out += "&#xA;";
                break;
            case '\r':
                out += "&#xD;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string write_cdata(std::string_view output) {
    std::string out;
    CdataWriter writer;
    writer.feed(replace_invalid_utf8(output), out);
    writer.finish(out);
    return out;
}

// Each line becomes its own section, with "]]>" and "<?" split inside it,
// and the sections are joined by "&#xA;". A line that is empty between two
// line ends gets no section; the first and the last always get one. A
// carriage return goes outside the sections as "&#xD;" too: raw, an XML
// reader would turn it into a line feed.
void CdataWriter::feed(std::string_view piece, std::string& out) {
    start(out);
    for (const char c : replace_non_xml_characters(piece)) {
        if (c == '\n' || c == '\r') {
            write_held(out);
            if (open_) out += "]]>";
            open_ = false;
            out += c == '\r' ? "&#xD;" : "&#xA;";
            continue;
        }
        open_section(out);
        if (angle_) {
            angle_ = false;
            if (c == '?') {
                out += "<]]><![CDATA[?";
                continue;
            }
            out += '<';
        }
        if (c == ']') {
            ++brackets_;
        } else if (c == '>' && brackets_ >= 2) {
            out.append(brackets_ - 2, ']');
            out += "]]]]><![CDATA[>";
            brackets_ = 0;
        } else {
            write_held(out);
            if (c == '<') {
                angle_ = true;
            } else {
                out += c;
            }
        }
    }
}

void CdataWriter::finish(std::string& out) {
    start(out);
    write_held(out);
    open_section(out);
    out += "]]>";
}

void CdataWriter::start(std::string& out) {
    if (started_) return;
    started_ = true;
    open_section(out);
}

void CdataWriter::open_section(std::string& out) {
    if (open_) return;
    out += "<![CDATA[";
    open_ = true;
}

void CdataWriter::write_held(std::string& out) {
    out.append(brackets_, ']');
    brackets_ = 0;
    if (angle_) out += '<';
    angle_ = false;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::optional<DecodedCharacter> character = decode_utf8(text, at);
        if (!character) {
            out += "\\x";
            append_hex(out, static_cast<std::uint8_t>(text[at]), 2, HexCase::Upper);
            ++at;
            continue;
        }
        if (character->length == 1 && append_letter_escape(out, text[at], Backslash::Debug)) {
            ++at;
            continue;
        }
        if (is_control(character->code_point)) {
            out += "\\u{";
            append_hex(out, character->code_point, 1, HexCase::Lower);
            out += '}';
        } else {
            out.append(text, at, character->length);
        }
        at += character->length;
    }
    out += '"';
    return out;
}

std::string format_json_seconds(std::chrono::nanoseconds elapsed) {
    const std::int64_t count = std::max<std::int64_t>(elapsed.count(), 0);
    const std::int64_t whole = count / 1'000'000'000;
    const double seconds =
        static_cast<double>(whole) + static_cast<double>(count % 1'000'000'000) / 1e9;
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (error != std::errc{}) return "0";
    return std::string(buffer, end);
}

}  // namespace talvo_runner::report
