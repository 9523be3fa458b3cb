/*
 * Computes timing tables between tiles and streams them out as CSV, JSON or NPY without ever
 * holding a whole table in memory. The caller gets the row and column ids from table_ids, always
 * physical ids whatever the order, and passes them to write_table, which picks a writer. Each
 * writer puts out its own heading and then takes values from for_each_block, which calls fill_rows
 * for one block after another. The number of ids alone sets the shape, so every table is square.
 */
#include "table.hpp"

#include <bit>
#include <charconv>

#include "talvo_target/topology.hpp"

namespace talvo_info {

namespace topology = talvo_target::topology;

namespace {

// Rows per block of the binary and text writers: large writes, a small buffer.
constexpr std::size_t BLOCK_ROWS = 32;

// The topology function is a template argument, so the kind is chosen once per block instead of
// once per value. `out` needs room for count * ids.size() values, and first + count must not pass
// ids.size(), since the index is unchecked.
template <std::int32_t (*Function)(std::uint32_t, std::uint32_t)>
void fill_with(std::span<const std::uint32_t> ids, std::size_t first, std::size_t count,
               std::int32_t* out) {
    for (std::size_t row = first; row < first + count; ++row) {
        const std::uint32_t source = ids[row];
        for (const std::uint32_t destination : ids) *out++ = Function(source, destination);
    }
}

// Fills the table BLOCK_ROWS rows at a time and hands `use` each block's
// first row and its values, row by row.
template <class Use>
void for_each_block(TableKind kind, std::span<const std::uint32_t> ids, Use use) {
    const std::size_t n = ids.size();
    // One buffer serves every block, so `use` must finish with its values before it returns; the
    // next block overwrites them.
    std::vector<std::int32_t> block(BLOCK_ROWS * n);
    for (std::size_t first = 0; first < n; first += BLOCK_ROWS) {
        // The last block may be short: 70 ids give blocks of 32, 32 and 6 rows.
        const std::size_t count = std::min(BLOCK_ROWS, n - first);
        fill_rows(kind, ids, first, count, block.data());
        use(first, std::span(block.data(), count * n));
    }
}

void write_npy(Output& out, TableKind kind, std::span<const std::uint32_t> ids) {
    out.write(npy_header(ids.size(), ids.size()));
    for_each_block(kind, ids, [&](std::size_t, std::span<std::int32_t> values) {
        // The header promises little-endian values, so a big-endian host swaps them in place. That
        // is harmless because the block is refilled before its next use.
        if constexpr (std::endian::native != std::endian::little) {
            for (std::int32_t& value : values) value = std::byteswap(value);
        }
        out.write_bytes(std::as_bytes(values));
    });
}

// The values in decimal, comma-separated, from `at`; returns the end.
char* put_values(char* at, std::span<const std::int32_t> values) {
    if (values.empty()) return at;
    // Eleven characters hold the longest value, -2147483648, so to_chars cannot run out of room
    // and its error code needs no check.
    at = std::to_chars(at, at + 11, values.front()).ptr;
    for (const std::int32_t value : values.subspan(1)) {
        *at++ = ',';
        at = std::to_chars(at, at + 11, value).ptr;
    }
    return at;
}

// Each row of the text forms: up to 12 bytes per value, a label and an end.
std::size_t text_row_bytes(std::size_t n) {
    // A value takes at most 11 characters and its comma one. The other 32 bytes cover the longest
    // extras: the 18-character corner label, or a row label of up to 20 digits with its comma and
    // newline.
    return 12 * n + 32;
}

void write_csv(Output& out, TableKind kind, std::span<const std::uint32_t> ids) {
    const std::size_t n = ids.size();
    {
        // The upper bound is reserved first and only the bytes really written are committed.
        char* const start = out.reserve(text_row_bytes(n));
        char* at = start;
        for (const char c : std::string_view("source/destination")) *at++ = c;
        for (std::size_t column = 0; column < n; ++column) {
            *at++ = ',';
            at = std::to_chars(at, at + 20, column).ptr;
        }
        *at++ = '\n';
        out.commit(static_cast<std::size_t>(at - start));
    }
    for_each_block(kind, ids, [&](std::size_t first, std::span<const std::int32_t> values) {
        // Dividing by n is sound even for an empty table: with no ids for_each_block never calls
        // this, and the output is the heading line alone.
        for (std::size_t row = 0; row < values.size() / n; ++row) {
            char* const start = out.reserve(text_row_bytes(n));
            // `row` counts within the block, so `first` is added to get the label: row 3 of the
            // second block is labelled 35.
            char* at = std::to_chars(start, start + 20, first + row).ptr;
            *at++ = ',';
            at = put_values(at, values.subspan(row * n, n));
            *at++ = '\n';
            out.commit(static_cast<std::size_t>(at - start));
        }
    });
}

// {"table": "time", "ids": "logical", "rows": [[...], ...]}: rows[s][d], one row a line.
void write_json(Output& out, TableKind kind, IdKind order, std::span<const std::uint32_t> ids) {
    const std::size_t n = ids.size();
    out.write("{\"table\": \"");
    // The name goes between the quotes unescaped, so name_of must return text that is valid inside
    // a JSON string.
    out.write(name_of(kind));
    out.write(order == IdKind::Logical ? "\", \"ids\": \"logical\", \"rows\": [\n"
                                       : "\", \"ids\": \"physical\", \"rows\": [\n");
    for_each_block(kind, ids, [&](std::size_t first, std::span<const std::int32_t> values) {
        for (std::size_t row = 0; row < values.size() / n; ++row) {
            char* const start = out.reserve(text_row_bytes(n));
            char* at = start;
            *at++ = '[';
            at = put_values(at, values.subspan(row * n, n));
            *at++ = ']';
            // JSON allows no trailing comma, so the test uses the row's place in the whole table,
            // not in the block. With n = 40, row 31 ends the first block and still gets its comma;
            // row 39 gets none.
            if (first + row + 1 < n) *at++ = ',';
            *at++ = '\n';
            out.commit(static_cast<std::size_t>(at - start));
        }
    });
    out.write("]}\n");
}

}  // namespace

// Matching is exact and case-sensitive; any other text gives nullopt. Keep the spellings in step
// with name_of.
std::optional<TableKind> table_kind_named(std::string_view name) {
    if (name == "time") return TableKind::Time;
    if (name == "paired") return TableKind::Paired;
    if (name == "displacement") return TableKind::Displacement;
    return std::nullopt;
}

std::string_view name_of(TableKind kind) {
    switch (kind) {
        case TableKind::Time:
            return "time";
        case TableKind::Paired:
            return "paired";
        case TableKind::Displacement:
            return "displacement";
    }
    return "";
}

std::vector<std::uint32_t> table_ids(const TileMap& map, IdKind order) {
    std::vector<std::uint32_t> ids(map.tile_count());
    for (std::uint16_t i = 0; i < map.tile_count(); ++i) {
        // In logical order, entry i is the physical id of logical tile i; in physical order the
        // list is simply 0, 1, 2 and so on.
        ids[i] = order == IdKind::Logical ? map.by_logical(i).physical : i;
    }
    return ids;
}

void fill_rows(TableKind kind, std::span<const std::uint32_t> ids, std::size_t first,
               std::size_t count, std::int32_t* out) {
    switch (kind) {
        case TableKind::Time:
            return fill_with<topology::time_to_mux>(ids, first, count, out);
        case TableKind::Paired:
            return fill_with<topology::paired_time_to_mux>(ids, first, count, out);
        case TableKind::Displacement:
            return fill_with<topology::route_displacement>(ids, first, count, out);
    }
}

std::string npy_header(std::size_t rows, std::size_t columns) {
    std::string dict = "{'descr': '<i4', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows) + ", " + std::to_string(columns) + "), }";
    // Magic (6), version (2) and the little-endian header length (2) come first;
    // the dictionary ends in a newline and is padded with spaces to alignment.
    constexpr std::size_t PREAMBLE = 10;
    constexpr std::size_t ALIGNMENT = 64;
    const std::size_t unpadded = PREAMBLE + dict.size() + 1;
    // For a 1472 by 1472 table the dictionary has 65 characters, so unpadded is 10 + 65 + 1 = 76.
    // The padding is 64 - 12 = 52 spaces, and the data starts at byte 128. The outer remainder
    // gives no padding when the size is already aligned.
    dict.append((ALIGNMENT - unpadded % ALIGNMENT) % ALIGNMENT, ' ');
    dict += '\n';
    const std::size_t length = dict.size();
    // The explicit length of 8 keeps the version's zero byte, which would otherwise end the
    // string.
    std::string header("\x93NUMPY\x01\x00", 8);
    // The stored length counts the padding and the newline but not the preamble: 118 in the
    // example above, written as bytes 118 and 0.
    header += static_cast<char>(length & 0xFF);
    header += static_cast<char>(length >> 8);
    return header + dict;
}

// Only JSON records `order`, and it does not reorder anything, so `ids` must come from table_ids
// with the same order.
void write_table(Output& out, TableKind kind, IdKind order, std::span<const std::uint32_t> ids,
                 TableFormat format) {
    switch (format) {
        case TableFormat::Csv:
            return write_csv(out, kind, ids);
        case TableFormat::Json:
            return write_json(out, kind, order, ids);
        case TableFormat::Npy:
            return write_npy(out, kind, ids);
    }
}

}  // namespace talvo_info
