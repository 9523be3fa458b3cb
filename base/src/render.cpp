/*
 * Appends readable forms of values to the caller's string: quoted characters and text,
 * floating-point numbers, addresses and raw bytes. Text goes byte by byte through the ASCII
 * escapes, keeps well-formed UTF-8 sequences whole, and turns what is left into hex escapes, so
 * what it appends is valid UTF-8 whatever the input.
 */
#include "talvo_base/render.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace talvo_base::detail {
namespace {

constexpr char HEX_LOWER[] = "0123456789abcdef";
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

void append_hex_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += HEX_LOWER[byte >> 4];
    out += HEX_LOWER[byte & 15];
}

// The escape of an ASCII byte, or nothing when it stands for itself.
// `quote` is the delimiter that needs escaping.
bool append_escape(std::string& out, unsigned char byte, char quote) {
    switch (byte) {
        case '\\':
            out += "\\\\";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case '\0':
            out += "\\0";
            return true;
        default:
            break;
    }
    // The other kind of quote stays bare: render_char leaves `"` alone, and render_text leaves
    // `'`.
    if (byte == static_cast<unsigned char>(quote)) {
        out += '\\';
        out += quote;
        return true;
    }
    if (byte < 0x20 || byte == 0x7f) {
        append_hex_escape(out, byte);
        return true;
    }
    // Bytes from 0x80 up also end here, so callers must tell them from plain ASCII themselves.
    return false;
}

// The length of the well-formed UTF-8 sequence at the start of `text`
// (overlong forms, surrogates and code points past U+10FFFF are not), or 0.
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Read without a size check, so `text` must not be empty; render_text's loop condition ensures
    // that.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Bounds of the second byte, the only one whose range depends on the lead. After 0xe0 it
    // starts at 0xa0, so E0 80 80 is refused as overlong; after 0xed it ends at 0x9f, so ED A0 80
    // (U+D800) is refused as a surrogate.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char limit_low = i == 1 ? low : 0x80;
        const unsigned char limit_high = i == 1 ? high : 0xbf;
        if (byte(i) < limit_low || byte(i) > limit_high) return 0;
    }
    return length;
}

template <class F>
void render_floating_point(std::string& out, F value) {
    // NaN and infinity leave early: their names hold neither `.` nor `e`, so the check at the end
    // would add `.0` to them.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char digits[64];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    const std::string_view text(digits, static_cast<std::size_t>(result.ptr - digits));
    out += text;
    // Marks whole numbers as floating point: 3 becomes `3.0`, while `0.5` and `1e+30` already show
    // it.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void render_char(std::string& out, char value) {
    const auto byte = static_cast<unsigned char>(value);
    out += '\'';
    if (!append_escape(out, byte, '\'')) {
        if (byte < 0x80) {
            out += value;
        } else {
            append_hex_escape(out, byte);  // not a character on its own
        }
    }
    out += '\'';
}

void render_text(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte < 0x80) {
            if (!append_escape(out, byte, '"')) out += text.front();
            text.remove_prefix(1);
        } else if (const std::size_t length = utf8_sequence(text)) {
            out += text.substr(0, length);
            text.remove_prefix(length);
        } else {
            // Drops one byte only, so decoding resumes at the very next: E2 82 cut off at the end
            // of the text gives `\xe2\x82`.
            append_hex_escape(out, byte);
            text.remove_prefix(1);
        }
    }
    out += '"';
}

void render_floating(std::string& out, float value) {
    render_floating_point(out, value);
}

void render_floating(std::string& out, double value) {
    render_floating_point(out, value);
}

void render_floating(std::string& out, long double value) {
    render_floating_point(out, value);
}

void render_address(std::string& out, const void* address) {
    // Two hex digits for each byte of the address; no terminator is written, so the largest value
    // fits exactly.
    char digits[2 * sizeof(std::uintptr_t)];
    const auto result = std::to_chars(digits, digits + sizeof digits,
                                      reinterpret_cast<std::uintptr_t>(address), 16);
    out += "0x";
    out.append(digits, result.ptr);
}

// The count is the full size even when the dump is cut: 40 bytes give `<40 bytes: `, 32 pairs of
// digits, then ` ...>`. With size 0, `bytes` is never read and the result is `<0 bytes: >`.
void render_bytes(std::string& out, const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t SHOWN = 32;
    char count[24];
    const auto result = std::to_chars(count, count + sizeof count, size);
    out += '<';
    out.append(count, result.ptr);
    out += " bytes: ";
    for (std::size_t i = 0; i < size && i < SHOWN; ++i) {
        if (i != 0) out += ' ';
        out += HEX_UPPER[bytes[i] >> 4];
        out += HEX_UPPER[bytes[i] & 15];
    }
    if (size > SHOWN) out += " ...";
    out += '>';
}

}  // namespace talvo_base::detail
