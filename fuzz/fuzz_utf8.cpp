// U+FFFD replacement of bytes from outside (arguments, settings, captured
// output): the result is always valid UTF-8, valid input comes back as it
// was, and validity agrees with a plain decoder written from the definition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace {

// Decodes code point by code point; false at the first ill-formed sequence.
bool reference_valid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07u;
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = value << 6 | (next & 0x3Fu);
        }
        static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < SMALLEST[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = talvo_runner::is_valid_utf8(bytes);
    require(valid == reference_valid(bytes));

    const std::string repaired = talvo_runner::replace_invalid_utf8(bytes);
    require(talvo_runner::is_valid_utf8(repaired));
    require(valid == (repaired == bytes));
    // Each replacement stands for at least one byte, and repair is idempotent.
    require(repaired.size() <= 3 * size);
    require(talvo_runner::replace_invalid_utf8(repaired) == repaired);

    // In pieces cut where the first byte says, the repair is the same, and
    // each piece repairs to whole characters.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    talvo_runner::Utf8Repair repair;
    std::string in_pieces;
    for (const std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
        std::string out;
        repair.feed(piece, out);
        require(talvo_runner::is_valid_utf8(out));
        in_pieces += out;
    }
    repair.finish(in_pieces);
    require(in_pieces == repaired);
    return 0;
}
