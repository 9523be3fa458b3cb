// UTF-8 validation and repair for text that comes from outside the process:
// arguments, environment values and captured output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo_runner {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// A character decoded from UTF-8, and how many bytes it took.
struct DecodedCharacter {
    std::uint32_t code_point = 0;
    std::size_t length = 0;
};

// The character whose well-formed sequence starts at `bytes[at]`; nothing
// when the bytes there are ill-formed.
std::optional<DecodedCharacter> decode_utf8(std::string_view bytes, std::size_t at);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, so that
// a truncated sequence costs one replacement and the byte that broke it is
// decoded afresh.
std::string replace_invalid_utf8(std::string_view bytes);

// replace_invalid_utf8 over bytes that come in pieces: the start of a
// sequence that a piece's end cuts is held back for the next piece, so the
// pieces repair to exactly what the whole would.
class Utf8Repair {
public:
    // Appends the repair of `piece` to `out`; what it appends is whole characters.
    void feed(std::string_view piece, std::string& out);
    // The end of the bytes: a sequence still held back is cut short for good.
    void finish(std::string& out);

private:
    std::string held_;
};

// True for a byte that continues a character.
constexpr bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Length of the character that starts at `text[at]` in valid UTF-8.
constexpr std::size_t character_length(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && is_continuation(text[end])) ++end;
    return end - at;
}

// Characters in valid UTF-8.
constexpr std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) {
        if (!is_continuation(byte)) ++count;
    }
    return count;
}

}  // namespace talvo_runner
