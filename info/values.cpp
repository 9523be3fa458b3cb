/*
 * Reads a file of numbers per tile into a list indexed by physical id. read_values loads the whole
 * file and looks at its first bytes: the npy magic sends it to read_npy, anything else to
 * read_csv. Both translate the given ids through the map and refuse the whole file at the first
 * bad item. A tile without a value stays empty, which can happen only with a CSV, as an array must
 * cover the map.
 */
#include "values.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "numbers.hpp"

namespace talvo_info {

namespace {

using Values = std::vector<std::optional<double>>;

// The carriage return is dropped at the end only, so that lines ending in CR LF read like the
// others. The result points into `text` and lives no longer than it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// A value: a finite decimal number, whole or fractional, optionally negative.
std::optional<double> number_of(std::string_view text) {
    return parse_real(text);
}

std::expected<Values, std::string> read_csv(const TileMap& map, const std::string& path,
                                            std::string_view text, IdKind kind) {
    Values values(map.tile_count());
    // The line that gave each tile its value, by physical id. Lines count from 1, so 0 means none
    // yet.
    std::vector<std::size_t> line_of(map.tile_count(), 0);
    std::size_t number = 0;
    const std::string where = in_quotes(path) + " line ";
    while (!text.empty()) {
        // A last line without a newline makes find return npos, which min turns into the length of
        // what is left.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trimmed(text.substr(0, end));
        // On such a last line end + 1 is past the text, and remove_prefix must not be asked for
        // more than there is.
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        if (line.empty()) continue;
        const std::size_t comma = line.find(',');
        const std::string_view tile_text = trimmed(line.substr(0, comma));
        const std::string_view value_text =
            comma == std::string_view::npos ? std::string_view() : trimmed(line.substr(comma + 1));
        // A first line that names its columns is a header.
        if (number == 1 && comma != std::string_view::npos && !parse_number(tile_text) &&
            !number_of(value_text)) {
            continue;
        }
        // A second comma is refused rather than ignored, so "5,1,2" is not taken as the value 1.
        if (comma == std::string_view::npos || value_text.find(',') != std::string_view::npos) {
            return std::unexpected(where + std::to_string(number) + ": " + in_quotes(line) +
                                   " is not a tile,value pair");
        }
        const auto tile = map.find(tile_text, kind);
        if (!tile) return std::unexpected(where + std::to_string(number) + ": " + tile.error());
        const std::optional<double> value = number_of(value_text);
        if (!value) {
            return std::unexpected(where + std::to_string(number) + ": value " +
                                   in_quotes(value_text) + " is not a finite decimal number");
        }
        if (line_of[tile->physical] != 0) {
            return std::unexpected(where + std::to_string(number) + ": tile " +
                                   in_quotes(tile_text) + " has a value already, on line " +
                                   std::to_string(line_of[tile->physical]));
        }
        line_of[tile->physical] = number;
        values[tile->physical] = value;
    }
    return values;
}

// The element types an array of values may have: integers or floating point
// (numpy's default type).
struct Element {
    std::string_view descr;
    std::size_t size;
    bool is_signed;
    bool is_float;
};
// Types are spelled as numpy spells them, with "|" where a single byte has no order. Big-endian
// types such as ">f8" are absent and so refused.
constexpr std::array<Element, 11> ELEMENTS{{{"|i1", 1, true, false},
                                            {"|u1", 1, false, false},
                                            {"<i2", 2, true, false},
                                            {"<u2", 2, false, false},
                                            {"<i4", 4, true, false},
                                            {"<u4", 4, false, false},
                                            {"<i8", 8, true, false},
                                            {"<u8", 8, false, false},
                                            {"<f4", 4, true, true},
                                            {"<f8", 8, true, true},
                                            {"<i1", 1, true, false}}};

std::uint64_t little_endian(const unsigned char* bytes, std::size_t size) {
    std::uint64_t value = 0;
    // Goes from the last byte to the first: 2C 01 gives 1, then 1 * 256 + 44 = 300. The byte order
    // of the host plays no part.
    for (std::size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

std::expected<Values, std::string> read_npy(const TileMap& map, const std::string& path,
                                            std::string_view data, IdKind kind) {
    const std::string bad = "values file " + in_quotes(path) + ": ";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // The caller has matched the six magic bytes. The size is tested first so that byte 6, the
    // major version, and the length field of version 1 can be read.
    if (data.size() < 10 || (bytes[6] != 1 && bytes[6] != 2 && bytes[6] != 3)) {
        return std::unexpected(bad + "not an npy file of a version this tool reads");
    }
    // Version 1 stores the header length in two bytes, the later ones in four, so the header text
    // starts at byte 10 or 12.
    const std::size_t length_bytes = bytes[6] == 1 ? 2 : 4;
    const std::size_t header_start = 8 + length_bytes;
    if (data.size() < header_start) return std::unexpected(bad + "the npy header is cut short");
    const std::size_t header_length = little_endian(bytes + 8, length_bytes);
    if (data.size() < header_start + header_length) {
        return std::unexpected(bad + "the npy header is cut short");
    }
    const std::string_view header = data.substr(header_start, header_length);
    const Element* element = nullptr;
    for (const Element& e : ELEMENTS) {
        // A plain text search, not a parser: it matches numpy's own spacing and single quotes. The
        // closing quote makes the type match as a whole.
        if (header.find("'descr': '" + std::string(e.descr) + "'") != std::string_view::npos) {
            element = &e;
        }
    }
    if (element == nullptr) {
        return std::unexpected(bad + "the array's type is not little-endian integers or floats");
    }
    if (header.find("'fortran_order': False") == std::string_view::npos) {
        return std::unexpected(bad + "the array is in Fortran order");
    }
    // The comma right before the bracket admits one dimension only; "(1472, 1)" does not match.
    const std::string shape = "'shape': (" + std::to_string(map.tile_count()) + ",)";
    if (header.find(shape) == std::string_view::npos) {
        return std::unexpected(bad + "the array's shape is not (" +
                               std::to_string(map.tile_count()) + ",), one value per tile");
    }
    const std::string_view body = data.substr(header_start + header_length);
    // Short and overlong data are both refused, and the loop below relies on this to stay within
    // the body.
    if (body.size() != element->size * map.tile_count()) {
        return std::unexpected(bad + "the array holds " + std::to_string(body.size()) +
                               " bytes of data, not " +
                               std::to_string(element->size * map.tile_count()));
    }
    Values values(map.tile_count());
    for (std::uint16_t id = 0; id < map.tile_count(); ++id) {
        const auto* at = reinterpret_cast<const unsigned char*>(body.data()) + id * element->size;
        const std::uint64_t raw = little_endian(at, element->size);
        double value = 0;
        if (element->is_float) {
            if (element->size == 4) {
                float f = 0;
                const auto bits = static_cast<std::uint32_t>(raw);
                std::memcpy(&f, &bits, 4);
                // The decimal the float stands for (0.05), not its binary
                // expansion (0.05000000074505806).
                std::array<char, 32> text{};
                // to_chars writes the shortest decimal that reads back as the same float, and
                // from_chars reads it as a double. Infinities and NaN pass through as text and are
                // refused by the finite check below.
                const char* end = std::to_chars(text.data(), text.data() + text.size(), f).ptr;
                std::from_chars(text.data(), end, value);
            } else {
                std::memcpy(&value, &raw, 8);
            }
        } else if (element->is_signed) {
            // Moves the sign bit of the element to the top, and the signed shift back copies it
            // down: for one byte FE the shift is 56 and the result -2. For eight bytes it is 0 and
            // changes nothing.
            const unsigned shift = 64 - 8 * static_cast<unsigned>(element->size);
            value = static_cast<double>(static_cast<std::int64_t>(raw << shift) >> shift);
        } else {
            value = static_cast<double>(raw);
        }
        if (!std::isfinite(value)) {
            return std::unexpected(bad + "the value of tile " + std::to_string(id) +
                                   " is not a finite number");
        }
        // The position in the array is an id of the kind asked for, and the result is always filed
        // under the physical one.
        const Tile tile = kind == IdKind::Logical ? map.by_logical(id) : map.by_physical(id);
        values[tile.physical] = value;
    }
    return values;
}

}  // namespace

std::expected<Values, std::string> read_values(const TileMap& map, const std::string& path,
                                               IdKind kind) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::unexpected("cannot read values file " + in_quotes(path) + ": " +
                               std::strerror(errno));
    }
    std::string data;
    std::array<char, 65536> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
        data.append(chunk.data(), n);
    }
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and
    // must be asked before the file is closed.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::unexpected("cannot read values file " + in_quotes(path));
    // The content decides, not the file's name, so an array is recognised under any extension.
    if (data.starts_with("\x93NUMPY")) return read_npy(map, path, data, kind);
    return read_csv(map, path, data, kind);
}

}  // namespace talvo_info
