/*
 * Prints tile fields, tile-to-tile timing, timing extremes, memory elements and a summary of the
 * target to an Output. Values come from the talvo_target functions and constants, and the wording
 * of the timing quantities comes from QUANTITIES. Small JSON answers are built as an ordered_json
 * tree, which keeps keys in insertion order, and dumped in one go; lists of pairs and memory
 * elements are instead formatted and written record by record. The tables in text and CSV share
 * one path through RowWriter, which writes its header on construction, so output that belongs
 * above a table has to be written before the writer exists. No state is kept between calls.
 */
#include "records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "rows.hpp"
#include "talvo_target/memory.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_info {

namespace topology = talvo_target::topology;
namespace memory = talvo_target::memory;
using nlohmann::ordered_json;

namespace {

// `digits` is a minimum width, padded with zeros after the 0x: hex(78, 3) gives 0x04e, and a value
// that needs more digits still prints in full.
std::string hex(std::uint64_t value, int digits) {
    // Sixteen digits, the prefix and the terminator take 19 characters, so a 64-bit value fits as
    // long as `digits` is 16 or less.
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "0x%0*llx", digits,
                  static_cast<unsigned long long>(value));
    return text.data();
}

// Indents by two spaces and ends with a newline; the value is complete in memory before the first
// byte goes out, so long lists do not come through here.
void write_json(Output& out, const ordered_json& value) {
    out.write(value.dump(2));
    out.write("\n");
}

// Both numberings go out together, so a script can follow a tile whichever id kind it works with.
ordered_json tile_ids(Tile tile) {
    return {{"logical", tile.logical}, {"physical", tile.physical}};
}

// Taking 64 bits lets the signed timing values and the unsigned 32-bit addresses share this one
// function without a change of value.
std::string number(std::int64_t value) {
    return std::to_string(value);
}

}  // namespace

// The fields are decoded from the physical id, since that is the id whose bits hold row, column
// group, side and lane; the logical id is just carried along. JSON nests the partner as an object,
// while the tables spread it over two columns.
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
    // The numbers are the widest value of each column: four digits for an id up to 1471, five
    // characters for a hex id such as 0x5bf. RowWriter takes the larger of this and the header's
    // length, so most of them matter only if a header gets shorter.
    RowWriter rows(out, format == RecordFormat::Csv,
                   {{"logical", 4},
                    {"physical", 4},
                    {"physical_hex", 5},
                    {"row", 2},
                    {"column_group", 2},
                    {"half", 1},
                    {"side", 1},
                    {"lane", 1},
                    {"partner_logical", 4},
                    {"partner_physical", 4}});
    for (const Tile tile : tiles) {
        const TileFields fields = fields_of(tile.physical);
        const Tile partner = map.partner(tile);
        rows.row({number(tile.logical), number(tile.physical), hex(tile.physical, 3),
                  number(fields.row), number(fields.column_group), number(fields.half),
                  number(fields.side), number(fields.lane), number(partner.logical),
                  number(partner.physical)});
    }
}

void write_times(Output& out, std::span<const Tile> sources, std::span<const Tile> destinations,
                 RecordFormat format) {
    // The order displacement, time, paired is what the structured bindings below unpack by
    // position. All three are plain integers of one type, so a swap here would compile and put
    // values under the wrong names.
    const auto values = [](Tile source, Tile destination) {
        return std::array{topology::route_displacement(source.physical, destination.physical),
                          topology::time_to_mux(source.physical, destination.physical),
                          topology::paired_time_to_mux(source.physical, destination.physical)};
    };
    // Same order as the values of each pair, so the descriptions come in the order of the fields
    // they explain.
    constexpr std::array KINDS{TableKind::Displacement, TableKind::Time, TableKind::Paired};
    if (format == RecordFormat::Json) {
        // Streamed: a many-to-many query has up to 1472 x 1472 pairs.
        ordered_json description = ordered_json::object();
        for (const TableKind kind : KINDS) {
            description[std::string(quantity_of(kind).key)] = quantity_of(kind).description;
        }
        // The outer object is written by hand so that the pairs can follow one at a time; dump()
        // still does the quoting and escaping of the descriptions. The closing brackets after the
        // loops complete it.
        out.write("{\"description\": " + description.dump() + ",\n \"pairs\": [");
        // The comma goes in front of each record but the first, so the loop need not know which
        // pair is the last. With no pairs the array is still valid JSON, just empty.
        bool first = true;
        for (const Tile source : sources) {
            for (const Tile destination : destinations) {
                const auto [displacement, time, paired] = values(source, destination);
                // A record takes at most 210 characters, even with 32-bit ids and 11-character
                // values. Recheck this when adding a field: snprintf returns the length it wanted,
                // not the length it stored, and that length is used for the view below.
                std::array<char, 256> line{};
                const int length = std::snprintf(
                    line.data(), line.size(),
                    "%s\n  {\"source\":{\"logical\":%u,\"physical\":%u},\"destination\":"
                    "{\"logical\":%u,\"physical\":%u},\"route_displacement\":%d,"
                    "\"time_to_mux\":%d,\"paired_time_to_mux\":%d}",
                    first ? "" : ",", unsigned{source.logical}, unsigned{source.physical},
                    unsigned{destination.logical}, unsigned{destination.physical}, displacement,
                    time, paired);
                out.write(std::string_view(line.data(), static_cast<std::size_t>(length)));
                first = false;
            }
        }
        out.write("\n]}\n");
        return;
    }
    // No widths are given because the headers already cover the values: the shortest, time_to_mux,
    // has 11 characters, as many as the longest signed 32-bit number.
    RowWriter rows(out, format == RecordFormat::Csv,
                   {{"source_logical"},
                    {"source_physical"},
                    {"destination_logical"},
                    {"destination_physical"},
                    {"route_displacement"},
                    {"time_to_mux"},
                    {"paired_time_to_mux"}});
    for (const Tile source : sources) {
        for (const Tile destination : destinations) {
            const auto [displacement, time, paired] = values(source, destination);
            rows.row({number(source.logical), number(source.physical), number(destination.logical),
                      number(destination.physical), number(displacement), number(time),
                      number(paired)});
        }
    }
}

namespace {

// One quantity over the pairs: its extremes with the pairs (indices into the
// sources and destinations) that reach them, and the sum for the mean.
struct Extreme {
    // The starting 0 is a placeholder, not a candidate; the `first` flag of see() replaces it.
    // Without that, a minimum over positive values would stay at 0.
    std::int32_t value = 0;
    // Kept in the order the pairs were seen, so the front is the earliest pair that reaches the
    // value.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;

    // The caller says whether the candidate is `beyond` the current value, below for a minimum and
    // above for a maximum, so one method serves both. A better value drops the pairs collected so
    // far and a tie joins them: for a minimum over 5, 3, 3 the list is first {pair 0}, then {pair
    // 1}, then {pair 1, pair 2}.
    void see(bool first, std::int32_t candidate, bool beyond, std::uint32_t source,
             std::uint32_t destination) {
        if (first || beyond) {
            value = candidate;
            pairs.clear();
        }
        if (first || beyond || candidate == value) pairs.emplace_back(source, destination);
    }
};

// One pass over the pairs fills this for each quantity. The sum has ample room: 1472 x 1472 pairs
// of 112 come to 242,679,808.
struct Statistics {
    TableKind kind;
    Extreme min;
    Extreme max;
    std::int64_t sum = 0;
};

// The shortest decimal that reads back as `value`.
std::string decimal(double value) {
    // The shortest form of a double needs at most 24 characters. to_chars writes no terminating
    // null, so the string has to be bounded by the end pointer it returns.
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return {text.data(), end};
}

}  // namespace

// Needs at least one source and one destination: the mean divides by the number of pairs, and the
// table rows read the front of each extreme's pair list. A list from select_tiles meets this,
// since that function reports an error rather than return an empty one. Memory grows with the
// number of tied pairs, not with the number of pairs looked at.
void write_time_summary(Output& out, std::span<const Tile> sources,
                        std::span<const Tile> destinations, RecordFormat format) {
    // The order must match the `values` array in the loop, because index k ties a value to its
    // statistics.
    std::array<Statistics, 3> stats{{{TableKind::Displacement, {}, {}, 0},
                                     {TableKind::Time, {}, {}, 0},
                                     {TableKind::Paired, {}, {}, 0}}};
    for (std::uint32_t s = 0; s < sources.size(); ++s) {
        const std::uint32_t source = sources[s].physical;
        for (std::uint32_t d = 0; d < destinations.size(); ++d) {
            const std::uint32_t destination = destinations[d].physical;
            const std::array values{topology::route_displacement(source, destination),
                                    topology::time_to_mux(source, destination),
                                    topology::paired_time_to_mux(source, destination)};
            // True for one pair alone, the one that seeds the extremes of all three quantities.
            const bool first = s == 0 && d == 0;
            for (std::size_t k = 0; k < stats.size(); ++k) {
                const std::int32_t value = values[k];
                // The comparison is made against the old extreme, before see() replaces it.
                stats[k].min.see(first, value, value < stats[k].min.value, s, d);
                stats[k].max.see(first, value, value > stats[k].max.value, s, d);
                stats[k].sum += value;
            }
        }
    }
    // Widened before multiplying, so the product is formed in 64 bits.
    const std::uint64_t count = std::uint64_t{sources.size()} * destinations.size();
    const auto mean = [&](const Statistics& stat) {
        return static_cast<double>(stat.sum) / static_cast<double>(count);
    };
    if (format == RecordFormat::Json) {
        ordered_json record = ordered_json::object();
        record["pairs"] = count;
        for (const Statistics& stat : stats) {
            const Quantity& quantity = quantity_of(stat.kind);
            // The stored indices are turned back into tiles here; the count is given beside the
            // list so that a script need not measure it.
            const auto extreme = [&](const Extreme& e) {
                ordered_json pairs = ordered_json::array();
                for (const auto& [s, d] : e.pairs) {
                    pairs.push_back({{"source", tile_ids(sources[s])},
                                     {"destination", tile_ids(destinations[d])}});
                }
                return ordered_json{
                    {"value", e.value}, {"count", e.pairs.size()}, {"pairs", pairs}};
            };
            record[std::string(quantity.key)] = {{"description", quantity.description},
                                                 {"min", extreme(stat.min)},
                                                 {"max", extreme(stat.max)},
                                                 {"mean", mean(stat)}};
        }
        return write_json(out, record);
    }
    RowWriter rows(out, format == RecordFormat::Csv,
                   {{"quantity", 18},
                    {"statistic", 4},
                    {"value", 6},
                    {"pairs", 7},
                    {"source_logical", 4},
                    {"source_physical", 4},
                    {"destination_logical", 4},
                    {"destination_physical", 4}});
    for (const Statistics& stat : stats) {
        const std::string key(quantity_of(stat.kind).key);
        // Pointers keep the pair lists, which can be long when many pairs tie, from being copied
        // into the temporary list.
        for (const auto& [name, extreme] :
             {std::pair{"min", &stat.min}, std::pair{"max", &stat.max}}) {
            // see() appends in visiting order, so the front is the tied pair with the earliest
            // source, then the earliest destination.
            const Tile source = sources[extreme->pairs.front().first];
            const Tile destination = destinations[extreme->pairs.front().second];
            rows.row({key, name, number(extreme->value),
                      number(static_cast<std::int64_t>(extreme->pairs.size())),
                      number(source.logical), number(source.physical), number(destination.logical),
                      number(destination.physical)});
        }
        // No pair goes with a mean: "-" for people, an empty cell for scripts.
        const std::string none = format == RecordFormat::Csv ? "" : "-";
        // In this row the pairs column holds the number of pairs averaged, where the min and max
        // rows hold the number of ties.
        rows.row({key, "mean", decimal(mean(stat)), number(static_cast<std::int64_t>(count)), none,
                  none, none, none});
    }
}

namespace {

// The bytes an element holds, both ends included, from the library's layout
// constants. The last interleaved element ends at the top of the address space.
struct ElementBytes {
    std::uint32_t first;
    std::uint32_t last;
};
// Interleaved elements are numbered from 0 again at INTERLEAVED_BASE, so an index has a place only
// together with the flag. The arithmetic is in 64 bits because the end of the topmost element,
// before the 1 is taken off, is 0x100000000; both results fit 32 bits again.
ElementBytes bytes_of(memory::MemoryElement element) {
    const std::uint64_t base = element.interleaved ? memory::INTERLEAVED_BASE : 0;
    const std::uint64_t size =
        element.interleaved ? memory::INTERLEAVED_ELEMENT_BYTES : memory::ELEMENT_BYTES;
    const std::uint64_t first = base + element.index * size;
    return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first + size - 1)};
}

// Held in 64 bits so that TOP + 1, the size of the address space, does not wrap to 0.
constexpr std::uint64_t TOP = 0xFFFFFFFF;

}  // namespace

// Describes the span itself as well as its elements, so the limits worked out here have to follow
// the same saturation rule as the library call that yields the elements.
void write_memory(Output& out, std::uint32_t address, std::uint32_t words, RecordFormat format) {
    // The span's bytes, both ends included, as for the elements. The library
    // saturates the end at 0xffffffff, never wraps, so that byte is never in a span.
    const std::uint64_t wanted_end = std::uint64_t{address} + std::uint64_t{words} * 4;
    // `end` is one past the last byte. For address 0xfffffff8 and 2 words the wanted end is
    // 0x100000000, which is cut to 0xffffffff, so the last byte of the span is 0xfffffffe.
    const std::uint64_t end = std::min(wanted_end, TOP);
    // An end of exactly 0xffffffff is not cut: one word at 0xfffffffb reaches it and loses
    // nothing.
    const bool saturated = wanted_end > TOP;
    // Tested after the cut, so it covers two cases: zero words, and a start at 0xffffffff, where
    // nothing is left however many words are asked for.
    const bool empty = end == address;
    const bool aligned = address % 4 == 0;

    if (format == RecordFormat::Json) {
        // Streamed: the whole address space touches 131088 elements.
        ordered_json head{
            {"address", address},     {"words", words},
            {"first_byte", address},  {"last_byte", empty ? ordered_json() : ordered_json(end - 1)},
            {"saturated", saturated}, {"aligned", aligned}};
        // Dropping the closing brace leaves the object open for the elements, which are streamed,
        // and for the count, which is known only after them. The last byte in this head is null
        // for an empty span, since end - 1 would lie before the start.
        std::string text = head.dump();
        text.pop_back();
        out.write(text + ",\n \"elements\": [");
        std::size_t count = 0;
        for (const memory::MemoryElement element :
             memory::memory_elements_for_words(address, words)) {
            const ElementBytes bytes = bytes_of(element);
            // The longest record has 91 characters: 61 of fixed text and "false", and three
            // numbers of up to ten digits.
            std::array<char, 128> line{};
            const int length = std::snprintf(
                line.data(), line.size(),
                "%s\n  {\"interleaved\":%s,\"index\":%u,\"first_byte\":%u,\"last_byte\":%u}",
                count == 0 ? "" : ",", element.interleaved ? "true" : "false",
                static_cast<unsigned>(element.index), static_cast<unsigned>(bytes.first),
                static_cast<unsigned>(bytes.last));
            out.write(std::string_view(line.data(), static_cast<std::size_t>(length)));
            ++count;
        }
        out.write("\n],\n \"count\": " + std::to_string(count) + "}\n");
        return;
    }
    if (format == RecordFormat::Text) {
        // Two words at 0x100 give "span 0x00000100-0x00000107 (2 words)"; zero words there give
        // "span at 0x00000100, no bytes (0 words)". The remarks on a cut or unaligned span go
        // inside the same brackets, which are closed on writing.
        std::string head = empty ? "span at " + hex(address, 8) + ", no bytes ("
                                 : "span " + hex(address, 8) + "-" + hex(end - 1, 8) + " (";
        head += std::to_string(words) + (words == 1 ? " word" : " words");
        if (saturated) head += "; cut short: no span reaches 0xffffffff";
        if (!aligned) head += "; the address is not a multiple of 4";
        out.write(head + ")\n");
    }
    const bool csv = format == RecordFormat::Csv;
    std::size_t count = 0;
    // Left empty at first because constructing a RowWriter already prints the header.
    std::optional<RowWriter> rows;
    for (const memory::MemoryElement element : memory::memory_elements_for_words(address, words)) {
        // A text span without elements shows no header; CSV always has one.
        if (!rows) {
            // The list type is spelled out because emplace cannot deduce one from bare braces. Ten
            // characters hold both forms of an address, 0x with eight digits and the largest
            // 32-bit decimal.
            rows.emplace(out, csv,
                         std::initializer_list<Column>{
                             {"kind", 15}, {"index", 6}, {"first_byte", 10}, {"last_byte", 10}});
        }
        const ElementBytes bytes = bytes_of(element);
        rows->row({element.interleaved ? "interleaved" : "non-interleaved", number(element.index),
                   csv ? number(bytes.first) : hex(bytes.first, 8),
                   csv ? number(bytes.last) : hex(bytes.last, 8)});
        ++count;
    }
    if (csv) {
        // This header stands in for the one RowWriter would have printed, so its names and order
        // must follow the columns above.
        if (!rows) out.write("kind,index,first_byte,last_byte\n");
        return;
    }
    // The total is for the text form alone; in CSV it would be a stray line after the rows.
    out.write(std::to_string(count) + (count == 1 ? " element\n" : " elements\n"));
}

// Json gets the object and both other formats get the text. Apart from the tile count, which the
// map supplies, the figures are worked out from the library's constants.
void write_summary(Output& out, const TileMap& map, RecordFormat format) {
    namespace layout = topology::layout;
    const std::uint32_t rows = layout::QUELT_ROWS;
    // A field's max is its largest value, so the number of values is one more.
    const std::uint32_t groups = layout::COLUMN_GROUP.max + 1u;
    const std::uint32_t sides = layout::SIDE.max + 1u;
    const std::uint32_t lanes = layout::LANE.max + 1u;
    const std::uint32_t count = map.tile_count();
    const std::uint32_t non_interleaved = memory::INTERLEAVED_BASE / memory::ELEMENT_BYTES;
    // The interleaved region runs to the top of the address space, so its size is the whole space
    // less the base.
    const std::uint64_t interleaved =
        (TOP + 1 - memory::INTERLEAVED_BASE) / memory::INTERLEAVED_ELEMENT_BYTES;
    if (format == RecordFormat::Json) {
        ordered_json description = ordered_json::object();
        for (const Quantity& quantity : QUANTITIES) {
            if (quantity.timing) description[std::string(quantity.key)] = quantity.description;
        }
        const auto field = [](layout::Field f) {
            return ordered_json{{"shift", f.shift}, {"max", f.max}};
        };
        // A braced list becomes a JSON object when each entry is a pair that starts with a string,
        // and an array otherwise. Hence {0, count - 1} is an array with the first and last id, and
        // "halves" is an array of two objects. The halves split the column groups in the middle:
        // 16 groups would give 0-7 and 8-15.
        return write_json(out, {{"tiles", count},
                                {"rows", rows},
                                {"column_groups", groups},
                                {"sides", sides},
                                {"lanes", lanes},
                                {"halves",
                                 {{{"half", 0}, {"column_groups", {0, groups / 2 - 1}}},
                                  {{"half", 1}, {"column_groups", {groups / 2, groups - 1}}}}},
                                {"logical_ids", {0, count - 1}},
                                {"physical_ids", {0, count - 1}},
                                {"fields",
                                 {{"side", field(layout::SIDE)},
                                  {"lane", field(layout::LANE)},
                                  {"column_group", field(layout::COLUMN_GROUP)},
                                  {"half", field(layout::HALF)},
                                  {"row", field(layout::ROW)}}},
                                {"memory",
                                 {{"first_byte", 0},
                                  {"last_byte", TOP},
                                  {"non_interleaved",
                                   {{"element_bytes", memory::ELEMENT_BYTES},
                                    {"elements", non_interleaved},
                                    {"first_byte", 0},
                                    {"last_byte", memory::INTERLEAVED_BASE - 1}}},
                                  {"interleaved",
                                   {{"element_bytes", memory::INTERLEAVED_ELEMENT_BYTES},
                                    {"elements", interleaved},
                                    {"first_byte", memory::INTERLEAVED_BASE},
                                    {"last_byte", TOP}}}}},
                                {"description", description}});
    }
    // Names may have at most 20 characters: the padding is an unsigned subtraction, which would
    // wrap for a longer one. The longest used below has 18.
    const auto line = [&](std::string_view name, const std::string& value) {
        std::string text(name);
        text.append(20 - name.size(), ' ');
        out.write(text + value + "\n");
    };
    out.write("Quelt topology\n");
    line("tiles", std::to_string(count) + " = " + std::to_string(rows) + " rows x " +
                      std::to_string(groups) + " column groups x " + std::to_string(sides) +
                      " sides x " + std::to_string(lanes) + " lanes");
    line("halves", "2: column groups 0-" + std::to_string(groups / 2 - 1) + " (half 0) and " +
                       std::to_string(groups / 2) + "-" + std::to_string(groups - 1) + " (half 1)");
    line("logical ids", "0-" + std::to_string(count - 1));
    // The id range is computed, but the bit positions are fixed text, so a change of the field
    // layout has to be carried over here by hand.
    line("physical ids", "0-" + std::to_string(count - 1) + " (" + hex(0, 3) + "-" +
                             hex(count - 1, 3) +
                             "): side bit 0, lane bit 1, column group bits 2-5 (half bit 5), "
                             "row bits 6-10");
    line("partners", "the two tiles that differ only in the lane bit");
    out.write("memory\n");
    line("addresses", hex(0, 8) + "-" + hex(TOP, 8) + " (bytes; a span stops short of 0xffffffff)");
    line("non-interleaved", std::to_string(non_interleaved) + " elements of " +
                                std::to_string(memory::ELEMENT_BYTES) + " bytes, " + hex(0, 8) +
                                "-" + hex(memory::INTERLEAVED_BASE - 1, 8));
    line("interleaved", std::to_string(interleaved) + " elements of " +
                            std::to_string(memory::INTERLEAVED_ELEMENT_BYTES) + " bytes, " +
                            hex(memory::INTERLEAVED_BASE, 8) + "-" + hex(TOP, 8) +
                            " (interleaving starts at " + hex(memory::INTERLEAVED_BASE, 8) +
                            "; indices start again at 0)");
    out.write("timing (rows of a table are sources, columns destinations)\n");
    // Grid distance is skipped here as in the JSON form, since it is not one of the library's
    // timing functions.
    for (const Quantity& quantity : QUANTITIES) {
        if (quantity.timing) line(quantity.key, std::string(quantity.description));
    }
}

}  // namespace talvo_info
