// XML attribute escaping of check names and notes for the JUnit report: the
// result holds no markup character and no raw white space an attribute reader
// would flatten, is valid UTF-8, and its references read back to the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "report/escape.hpp"
#include "support/utf8.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::optional<std::string> read_back(std::string_view escaped) {
    static constexpr std::pair<std::string_view, char> REFERENCES[] = {
        {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},   {"&quot;", '"'},
        {"&#x9;", '\t'}, {"&#xA;", '\n'}, {"&#xD;", '\r'},
    };
    std::string out;
    while (!escaped.empty()) {
        if (escaped.front() != '&') {
            out += escaped.front();
            escaped.remove_prefix(1);
            continue;
        }
        bool known = false;
        for (const auto& [reference, character] : REFERENCES) {
            if (escaped.starts_with(reference)) {
                out += character;
                escaped.remove_prefix(reference.size());
                known = true;
                break;
            }
        }
        if (!known) return std::nullopt;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string escaped = talvo_runner::report::xml_escape_attribute(bytes);
    require(talvo_runner::is_valid_utf8(escaped));
    for (char c : escaped) {
        const auto byte = static_cast<std::uint8_t>(c);
        require(byte >= 0x20 && c != '<' && c != '>' && c != '"');
    }
    const std::optional<std::string> back = read_back(escaped);
    require(back.has_value());
    // Valid input without characters XML cannot hold comes back unchanged.
    const bool plain = talvo_runner::is_valid_utf8(bytes) &&
                       bytes.find_first_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08"
                                                            "\x0B\x0C\x0E\x0F\x10\x11\x12\x13\x14"
                                                            "\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D"
                                                            "\x1E\x1F",
                                                            29)) == std::string_view::npos &&
                       bytes.find("\xEF\xBF\xBE") == std::string_view::npos &&
                       bytes.find("\xEF\xBF\xBF") == std::string_view::npos;
    if (plain) require(*back == bytes);
    return 0;
}
