#include "support/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace talvo_runner {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `bytes[at]`, or 0 when it is ill-formed;
// then `*maximal` is the length of its maximal ill-formed prefix (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t* maximal) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Bounds of the second byte; the later ones are always 80..BF. The narrowed
    // ranges after E0, ED, F0 and F4 rule out overlongs, surrogates and values
    // above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        *maximal = 1;
        return 0;
    }
    std::size_t taken = 1;
    while (taken < length && at + taken < bytes.size()) {
        const auto next = static_cast<std::uint8_t>(bytes[at + taken]);
        if (next < low || next > high) break;
        low = 0x80;
        high = 0xBF;
        ++taken;
    }
    if (taken == length) return length;
    *maximal = taken;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t maximal = 0;
        const std::size_t length = sequence_length(bytes, at, &maximal);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::optional<DecodedCharacter> decode_utf8(std::string_view bytes, std::size_t at) {
    std::size_t maximal = 0;
    const std::size_t length = sequence_length(bytes, at, &maximal);
    if (length == 0) return std::nullopt;
    // The lead byte's payload bits, by sequence length; each later byte adds six.
    static constexpr std::uint8_t LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t code_point = static_cast<std::uint8_t>(bytes[at]) & LEAD_BITS[length];
    for (std::size_t i = 1; i < length; ++i)
        code_point = (code_point << 6) | (static_cast<std::uint8_t>(bytes[at + i]) & 0x3F);
    return DecodedCharacter{code_point, length};
}

namespace {

void append_repaired(std::string& out, std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t maximal = 0;
        const std::size_t length = sequence_length(bytes, at, &maximal);
        if (length == 0) {
            out += REPLACEMENT;
            at += maximal;
        } else {
            out += bytes.substr(at, length);
            at += length;
        }
    }
}

// Where a well-formed but unfinished sequence starts at the end of `bytes`,
// else bytes.size(). A lead byte is never part of an earlier sequence, so
// the bytes before it repair alike with or without what follows.
std::size_t unfinished_tail(std::string_view bytes) {
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t at = bytes.size(); at > from;) {
        --at;
        const auto byte = static_cast<std::uint8_t>(bytes[at]);
        if (byte < 0x80) break;
        if (is_continuation(bytes[at])) continue;
        std::size_t maximal = 0;
        if (sequence_length(bytes, at, &maximal) == 0 && at + maximal == bytes.size() &&
            byte >= 0xC2 && byte <= 0xF4)
            return at;
        break;
    }
    return bytes.size();
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_repaired(out, bytes);
    return out;
}

void Utf8Repair::feed(std::string_view piece, std::string& out) {
    std::string joined;
    std::string_view bytes = piece;
    if (!held_.empty()) {
        joined = std::move(held_) + std::string(piece);
        held_.clear();
        bytes = joined;
    }
    const std::size_t cut = unfinished_tail(bytes);
    append_repaired(out, bytes.substr(0, cut));
    held_.assign(bytes.substr(cut));
}

void Utf8Repair::finish(std::string& out) {
    append_repaired(out, held_);
    held_.clear();
}

}  // namespace talvo_runner
