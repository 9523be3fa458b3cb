// JSON string escaping of names and captured output: the result holds no raw
// control character, no unescaped quote, and reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "report/escape.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes a JSON reader takes from the text between the quotes. Only
// \u escapes below U+0100 are expected, so they decode to one byte each.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (i + 4 >= text.size()) return std::nullopt;
                int value = 0;
                for (std::size_t k = 1; k <= 4; ++k) {
                    const int digit = hex_value(text[i + k]);
                    if (digit < 0) return std::nullopt;
                    value = value * 16 + digit;
                }
                if (value > 0xFF) return std::nullopt;
                out += static_cast<char>(value);
                i += 4;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string escaped = talvo_runner::report::json_escape(bytes);
    for (char c : escaped) {
        const auto byte = static_cast<std::uint8_t>(c);
        require(byte >= 0x20 && byte != 0x7F);
    }
    const std::optional<std::string> back = unescape(escaped);
    require(back.has_value() && *back == bytes);
    return 0;
}
