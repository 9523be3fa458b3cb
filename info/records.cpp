/*
 * Prints facts about tiles, about the time between two tiles and about the memory a span of words
 * touches, as aligned text or JSON. The JSON branches build one ordered_json value, whose keys
 * keep the order written here, and return early through write_json. The tile and time tables pass
 * through columns, which measures its cells before padding them. The memory listing goes out line
 * by line at fixed widths instead.
 */
#include "records.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "talvo_target/memory.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_info {

namespace topology = talvo_target::topology;
namespace memory = talvo_target::memory;
using nlohmann::ordered_json;

namespace {

// digits is a minimum: 130 with 3 digits gives 0x082, and a longer value is printed in full. Eight
// digits with the prefix fit the array easily.
std::string hex(std::uint32_t value, int digits) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%0*x", digits, value);
    return text.data();
}

// "130 (0x082)": a physical id as the map's documents write it.
std::string physical_text(std::uint16_t physical) {
    return std::to_string(physical) + " (" + hex(physical, 3) + ")";
}

// Left-aligned columns, two spaces apart, the last one unpadded.
std::string columns(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // The list only grows, so rows may differ in length. New columns start at width 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Widths count bytes, so the columns line up only while a character takes one byte.
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            // Fills up to the widest cell and adds two. In a column headed "logical", "12" is
            // followed by 7 - 2 + 2 = 7 spaces. The last cell gets none, so lines have no trailing
            // spaces.
            if (i + 1 < row.size()) text.append(widths[i] - row[i].size() + 2, ' ');
        }
        text += '\n';
    }
    return text;
}

void write_json(Output& out, const ordered_json& value) {
    out.write(value.dump(2));
    // dump ends without a newline, so the document's last line is closed here.
    out.write("\n");
}

ordered_json tile_ids(Tile tile) {
    return {{"logical", tile.logical}, {"physical", tile.physical}};
}

}  // namespace

// The grid fields come from the physical id alone, while the partner is looked up in the map.
// Records keep the order of tiles. With no tiles the JSON is an empty array and the text just the
// headings.
void write_tiles(Output& out, const TileMap& map, std::span<const Tile> tiles,
                 RecordFormat format) {
    if (format == RecordFormat::Json) {
        ordered_json records = ordered_json::array();
        for (const Tile tile : tiles) {
            const TileFields fields = fields_of(tile.physical);
            records.push_back({{"logical", tile.logical},
                               {"physical", tile.physical},
                               {"row", fields.row},
                               {"column_group", fields.column_group},
                               {"half", fields.half},
                               {"side", fields.side},
                               {"lane", fields.lane},
                               {"partner", tile_ids(map.partner(tile))}});
        }
        return write_json(out, records);
    }
    // The headings are an ordinary first row, so they count towards the widths. The cells pushed
    // below must keep this same order.
    std::vector<std::vector<std::string>> rows{{"logical", "physical", "row", "column group",
                                                "half", "side", "lane", "partner (physical)",
                                                "partner (logical)"}};
    for (const Tile tile : tiles) {
        const TileFields fields = fields_of(tile.physical);
        const Tile partner = map.partner(tile);
        rows.push_back({std::to_string(tile.logical), physical_text(tile.physical),
                        std::to_string(fields.row), std::to_string(fields.column_group),
                        std::to_string(fields.half), std::to_string(fields.side),
                        std::to_string(fields.lane), physical_text(partner.physical),
                        std::to_string(partner.logical)});
    }
    out.write(columns(rows));
}

void write_time(Output& out, Tile source, Tile destination, RecordFormat format) {
    // All three figures are worked out from physical ids, source first. Logical ids appear only in
    // the printed description of the two tiles.
    const std::int32_t displacement =
        topology::route_displacement(source.physical, destination.physical);
    const std::int32_t time = topology::time_to_mux(source.physical, destination.physical);
    const std::int32_t paired = topology::paired_time_to_mux(source.physical, destination.physical);
    if (format == RecordFormat::Json) {
        return write_json(out, {{"source", tile_ids(source)},
                                {"destination", tile_ids(destination)},
                                {"route_displacement", displacement},
                                {"time_to_mux", time},
                                {"paired_time_to_mux", paired}});
    }
    const auto tile_text = [](Tile tile) {
        return "logical " + std::to_string(tile.logical) + ", physical " +
               physical_text(tile.physical);
    };
    out.write(columns({{"source", tile_text(source)},
                       {"destination", tile_text(destination)},
                       {"route displacement", std::to_string(displacement)},
                       {"time to mux", std::to_string(time)},
                       {"paired time to mux", std::to_string(paired)}}));
}

namespace {

// The bytes an element holds, from the library's layout constants.
struct ElementBytes {
    // Both ends are inclusive, unlike the end of the span in write_memory.
    std::uint32_t first;
    std::uint32_t last;
};
// An interleaved element is counted from INTERLEAVED_BASE and has its own size, so the same index
// means different bytes for the two kinds.
ElementBytes bytes_of(memory::MemoryElement element) {
    const std::uint64_t base = element.interleaved ? memory::INTERLEAVED_BASE : 0;
    const std::uint64_t size =
        element.interleaved ? memory::INTERLEAVED_ELEMENT_BYTES : memory::ELEMENT_BYTES;
    // The sums are done in 64 bits and narrowed only at the end, so an element that reaches the
    // top of the address space does not wrap on the way.
    const std::uint64_t first = base + element.index * size;
    return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first + size - 1)};
}

}  // namespace

void write_memory(Output& out, std::uint32_t address, std::uint32_t words, RecordFormat format) {
    // Where the span ends, for the reader: the library saturates there, never wraps.
    constexpr std::uint64_t TOP = 0xFFFFFFFF;
    // A word is 4 bytes, and end is the first address after the span: 3 words at 0x1000 end at
    // 0x100c. The sum needs 64 bits, since 8 words at 0xfffffff0 come to 0x100000010, which is
    // then capped at 0xffffffff and marked as saturated.
    const std::uint64_t wanted_end = std::uint64_t{address} + std::uint64_t{words} * 4;
    const auto end = static_cast<std::uint32_t>(std::min(wanted_end, TOP));
    const bool saturated = wanted_end > TOP;

    if (format == RecordFormat::Json) {
        // The JSON form collects every element before it writes anything, while the text form
        // below holds one line at a time.
        ordered_json elements = ordered_json::array();
        for (const memory::MemoryElement element :
             memory::memory_elements_for_words(address, words)) {
            const ElementBytes bytes = bytes_of(element);
            elements.push_back({{"interleaved", element.interleaved},
                                {"index", element.index},
                                {"first_byte", bytes.first},
                                {"last_byte", bytes.last}});
        }
        return write_json(out, {{"address", address},
                                {"words", words},
                                {"end", end},
                                {"saturated", saturated},
                                {"elements", std::move(elements)}});
    }
    std::string head = "span " + hex(address, 8) + " up to " + hex(end, 8) + " (" +
                       std::to_string(words) + (words == 1 ? " word" : " words");
    // Either ending closes the bracket opened in the line above.
    head += saturated ? "; the end saturates at 0xffffffff)\n" : ")\n";
    out.write(head);
    std::size_t count = 0;
    for (const memory::MemoryElement element : memory::memory_elements_for_words(address, words)) {
        const ElementBytes bytes = bytes_of(element);
        // Fixed widths: a span can touch 131088 elements, too many to measure first.
        std::array<char, 64> line{};
        // The strings from hex live until the end of this statement, so their c_str() pointers are
        // valid for the call. The widths 15 and 6 match the spacing of the heading written below.
        std::snprintf(line.data(), line.size(), "%-15s  %6u  %s-%s\n",
                      element.interleaved ? "interleaved" : "non-interleaved",
                      static_cast<unsigned>(element.index), hex(bytes.first, 8).c_str(),
                      hex(bytes.last, 8).c_str());
        // The heading waits for the first element, so a span that touches none prints its
        // description and "0 elements" with no empty table between them.
        if (count == 0) out.write("kind              index  bytes\n");
        out.write(line.data());
        ++count;
    }
    // The total comes last because the elements are counted as they are printed.
    out.write(std::to_string(count) + (count == 1 ? " element\n" : " elements\n"));
}

}  // namespace talvo_info
