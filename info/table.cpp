/*
 * Turns two lists of tiles and a table kind into output in one of five formats. write_table copies
 * the physical ids out of the tiles once, then passes them to the writer of the format, which
 * pulls the values through for_each_block and so through fill_rows, a bounded number of rows at a
 * time. Values are computed from physical ids alone; the ids printed beside them come from
 * label_of and follow the order asked for. The CSV, JSON and text writers reserve room for a line,
 * write characters straight into it and commit the part used, so their size bounds must hold for
 * the longest line.
 */
#include "table.hpp"

#include <array>
#include <bit>
#include <charconv>

#include "npz.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_info {

namespace topology = talvo_target::topology;

namespace {

// Cells per block of the writers: large writes, a small buffer.
constexpr std::size_t BLOCK_CELLS = std::size_t{32} * topology::QUELT_TILE_COUNT;

// The function is a template argument, so each kind of table gets its own loop with a direct call
// in it. `out` must have room for count * columns.size() values, and first + count must not pass
// rows.size(); neither is checked.
template <std::int32_t (*Function)(std::uint32_t, std::uint32_t)>
void fill_with(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> columns,
               std::size_t first, std::size_t count, std::int32_t* out) {
    for (std::size_t row = first; row < first + count; ++row) {
        const std::uint32_t source = rows[row];
        for (const std::uint32_t destination : columns) *out++ = Function(source, destination);
    }
}

// The ids in the 32-bit form that fill_rows takes. Entry i belongs to tile i of the list it was
// made from, and the writers rely on that to find the label of a row.
struct Axes {
    std::vector<std::uint32_t> rows;     // physical ids
    std::vector<std::uint32_t> columns;  // physical ids
};

Axes axes_of(std::span<const Tile> rows, std::span<const Tile> columns) {
    Axes axes;
    axes.rows.reserve(rows.size());
    axes.columns.reserve(columns.size());
    for (const Tile tile : rows) axes.rows.push_back(tile.physical);
    for (const Tile tile : columns) axes.columns.push_back(tile.physical);
    return axes;
}

// Fills the table a block of rows at a time and hands `use` each block's
// first row and its values, row by row.
template <class Use>
void for_each_block(TableKind kind, const Axes& axes, Use use) {
    const std::size_t n = axes.columns.size();
    // The inner max keeps the division defined when there are no columns. The outer one keeps the
    // step at one row or more; without it a row wider than BLOCK_CELLS would give a step of 0 and
    // a loop that never ends. With QUELT_TILE_COUNT columns a block is 32 rows.
    const std::size_t block_rows =
        std::max<std::size_t>(1, BLOCK_CELLS / std::max<std::size_t>(n, 1));
    std::vector<std::int32_t> block(block_rows * n);
    for (std::size_t first = 0; first < axes.rows.size(); first += block_rows) {
        // The last block may be shorter: 100 rows in blocks of 32 come as 32, 32, 32 and 4.
        const std::size_t count = std::min(block_rows, axes.rows.size() - first);
        fill_rows(kind, axes.rows, axes.columns, first, count, block.data());
        // The span shows the shared buffer, which the next block overwrites, so `use` must be done
        // with the values when it returns; it may change them in place. With no columns `use`
        // still runs, on an empty span.
        use(first, std::span(block.data(), count * n));
    }
}

// Little-endian int32 values after `npy`.
void append_values(std::string& npy, std::span<const std::int32_t> values) {
    for (const std::int32_t value : values) {
        const auto bits = static_cast<std::uint32_t>(value);
        // Shifting takes the lowest byte first whatever the byte order of the host: -2 is
        // 0xFFFFFFFE and is appended as FE FF FF FF.
        for (int shift = 0; shift < 32; shift += 8)
            npy += static_cast<char>((bits >> shift) & 0xFF);
    }
}

// Declared ahead of its definition because write_npz needs it first.
std::uint16_t label_of(Tile tile, IdKind order);

// The table with its ids: table.npy as npy writes it, rows.npy and cols.npy
// the ids of its rows and columns (int32), ids.npy the kind of id ('logical'
// or 'physical').
void write_npz(Output& out, TableKind kind, IdKind order, std::span<const Tile> rows,
               std::span<const Tile> columns, const Axes& axes) {
    std::string table = npy_header(rows.size(), columns.size());
    // Room for four bytes a cell, so the appends below need not move the text. Unlike the other
    // formats this one holds the whole table in memory, as npz_archive takes complete members.
    table.reserve(table.size() + 4 * rows.size() * columns.size());
    for_each_block(kind, axes, [&](std::size_t, std::span<const std::int32_t> values) {
        append_values(table, values);
    });
    const auto ids = [order](std::span<const Tile> tiles) {
        std::string shape = "(";
        shape += std::to_string(tiles.size());
        // The comma makes the shape a Python tuple of one element: "(5,)" is a tuple, "(5)" just a
        // number.
        shape += ",)";
        std::string npy = npy_header_of("<i4", shape);
        for (const Tile tile : tiles) {
            // Widened from 16 bits to the int32 that the header announces, and kept in a local so
            // that a span can point at it.
            const std::int32_t label = label_of(tile, order);
            append_values(npy, std::span(&label, 1));
        }
        return npy;
    };
    const std::string row_ids = ids(rows);
    const std::string column_ids = ids(columns);
    // A numpy string of up to 8 characters, stored as UTF-32.
    std::string kind_npy = npy_header_of("<U8", "()");
    const std::string_view name = order == IdKind::Logical ? "logical" : "physical";
    // Each character takes four bytes, the letter and three zeros, 32 bytes in all. "physical"
    // fills the eight places; "logical" has seven letters, so its last place is all zeros.
    for (std::size_t i = 0; i < 8; ++i) {
        kind_npy += i < name.size() ? name[i] : '\0';
        kind_npy.append(3, '\0');
    }
    const NpzMember members[] = {
        {"table", table}, {"rows", row_ids}, {"cols", column_ids}, {"ids", kind_npy}};
    const std::string archive = npz_archive(members);
    out.write_bytes(std::as_bytes(std::span(archive.data(), archive.size())));
}

void write_npy(Output& out, TableKind kind, const Axes& axes) {
    out.write(npy_header(axes.rows.size(), axes.columns.size()));
    for_each_block(kind, axes, [&](std::size_t, std::span<std::int32_t> values) {
        // The header promises little-endian data. Where the host agrees, the block goes out as it
        // lies in memory; elsewhere it is swapped in place, which does no harm because fill_rows
        // rewrites the buffer for the next block.
        if constexpr (std::endian::native != std::endian::little) {
            for (std::int32_t& value : values) value = std::byteswap(value);
        }
        out.write_bytes(std::as_bytes(values));
    });
}

// The values in decimal, comma-separated, from `at`; returns the end.
char* put_values(char* at, std::span<const std::int32_t> values) {
    // front() and subspan(1) below need at least one value.
    if (values.empty()) return at;
    // Eleven characters hold every int32, the longest being -2147483648, so the error code of
    // to_chars needs no look.
    at = std::to_chars(at, at + 11, values.front()).ptr;
    for (const std::int32_t value : values.subspan(1)) {
        *at++ = ',';
        at = std::to_chars(at, at + 11, value).ptr;
    }
    return at;
}

// Each row of the text forms: up to 12 bytes per value, a label and an end.
std::size_t text_row_bytes(std::size_t n) {
    // Twelve is the longest int32 plus its comma. The 48 cover the rest of the longest line, the
    // CSV header, whose physical corner text is 36 characters and a newline. A change to the
    // corner texts or to what a row adds must be checked against this.
    return 12 * n + 48;
}

char* put_text(char* at, std::string_view text) {
    for (const char c : text) *at++ = c;
    return at;
}

std::uint16_t label_of(Tile tile, IdKind order) {
    return order == IdKind::Logical ? tile.logical : tile.physical;
}

void write_csv(Output& out, TableKind kind, IdKind order, std::span<const Tile> rows,
               std::span<const Tile> columns, const Axes& axes) {
    const std::size_t n = columns.size();
    {
        char* const start = out.reserve(text_row_bytes(n));
        char* at =
            put_text(start, order == IdKind::Logical ? "source_logical/destination_logical"
                                                     : "source_physical/destination_physical");
        for (const Tile column : columns) {
            *at++ = ',';
            // A 16-bit id has at most five digits, so a column of the header uses at most 6 of its
            // 12 bytes.
            at = std::to_chars(at, at + 20, label_of(column, order)).ptr;
        }
        *at++ = '\n';
        out.commit(static_cast<std::size_t>(at - start));
    }
    for_each_block(kind, axes, [&](std::size_t first, std::span<const std::int32_t> values) {
        // The test of n comes before the division, which would otherwise divide by zero for an
        // empty list of columns; then only the header line is written.
        for (std::size_t row = 0; n > 0 && row < values.size() / n; ++row) {
            char* const start = out.reserve(text_row_bytes(n));
            // `row` counts within the block and `first` moves it to the whole table: row 2 of a
            // block that starts at 32 is labelled by rows[34].
            char* at = std::to_chars(start, start + 20, label_of(rows[first + row], order)).ptr;
            *at++ = ',';
            at = put_values(at, values.subspan(row * n, n));
            *at++ = '\n';
            out.commit(static_cast<std::size_t>(at - start));
        }
    });
}

// `value` right-aligned in `width` after two spaces, from `at`; returns the end.
char* put_cell(char* at, std::int64_t value, std::size_t width) {
    // An int64 needs at most 20 characters, sign included.
    std::array<char, 24> digits{};
    const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    const auto length = static_cast<std::size_t>(end - digits.data());
    // The comparison guards the unsigned subtraction, which would wrap for a number longer than
    // the width. In width 4 the value 37 gets 2 + 2 spaces; a five-digit one gets just 2, so it
    // pushes the line out of step but never touches its neighbour.
    const std::size_t pad = 2 + (width > length ? width - length : 0);
    for (std::size_t i = 0; i < pad; ++i) *at++ = ' ';
    return put_text(at, std::string_view(digits.data(), length));
}

// For people: the csv's cells in columns, numbers right-aligned, one token a
// cell. Every value and id has at most four characters, so the columns are
// four wide and need no measuring.
void write_text(Output& out, TableKind kind, IdKind order, std::span<const Tile> rows,
                std::span<const Tile> columns, const Axes& axes) {
    constexpr std::size_t WIDTH = 4;
    const std::size_t n = columns.size();
    const std::string_view corner = order == IdKind::Logical
                                        ? "source_logical/destination_logical"
                                        : "source_physical/destination_physical";
    // A cell takes at most 22 bytes, two spaces and 20 characters, so 24 covers it. The row label
    // is padded to the corner's length, and the 8 leave room for the newline.
    const std::size_t row_bytes = 24 * n + corner.size() + 8;
    {
        char* const start = out.reserve(row_bytes);
        char* at = put_text(start, corner);
        for (const Tile column : columns) at = put_cell(at, label_of(column, order), WIDTH);
        *at++ = '\n';
        out.commit(static_cast<std::size_t>(at - start));
    }
    for_each_block(kind, axes, [&](std::size_t first, std::span<const std::int32_t> values) {
        for (std::size_t row = 0; n > 0 && row < values.size() / n; ++row) {
            char* const start = out.reserve(row_bytes);
            char* at = std::to_chars(start, start + 20, label_of(rows[first + row], order)).ptr;
            const auto used = static_cast<std::size_t>(at - start);
            // Pads the row's id to the corner's length so that the cells stand under the header's:
            // id 7 is followed by 33 spaces under the 34 characters of the logical corner.
            for (std::size_t i = used; i < corner.size(); ++i) *at++ = ' ';
            for (const std::int32_t value : values.subspan(row * n, n))
                at = put_cell(at, value, WIDTH);
            *at++ = '\n';
            out.commit(static_cast<std::size_t>(at - start));
        }
    });
}

// The ids of `tiles` as a JSON array.
std::string id_list(std::span<const Tile> tiles, IdKind order) {
    std::string text = "[";
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(label_of(tiles[i], order));
    }
    return text + "]";
}

// {"table": "time", "description": ..., "ids": "logical", "sources": [...],
// "destinations": [...], "rows": [[...], ...]}: rows[s][d], one row a line.
void write_json(Output& out, TableKind kind, IdKind order, std::span<const Tile> rows,
                std::span<const Tile> columns, const Axes& axes) {
    const std::size_t n = columns.size();
    const Quantity& quantity = quantity_of(kind);
    out.write("{\"table\": \"");
    // Name, title and description go out without escaping, so these texts must hold no quote,
    // backslash or control character, or the JSON breaks.
    out.write(quantity.name);
    out.write("\", \"description\": \"");
    out.write(quantity.title);
    out.write(": ");
    out.write(quantity.description);
    out.write(". Rows are sources, columns destinations.\", \"ids\": \"");
    out.write(order == IdKind::Logical ? "logical" : "physical");
    out.write("\",\n \"sources\": " + id_list(rows, order) +
              ",\n \"destinations\": " + id_list(columns, order) + ",\n \"rows\": [\n");
    for_each_block(kind, axes, [&](std::size_t first, std::span<const std::int32_t> values) {
        for (std::size_t row = 0; n > 0 && row < values.size() / n; ++row) {
            char* const start = out.reserve(text_row_bytes(n));
            char* at = start;
            *at++ = '[';
            at = put_values(at, values.subspan(row * n, n));
            *at++ = ']';
            // JSON allows no comma after the last row. The test counts over the whole table, not
            // the block: with 33 rows in blocks of 32, the row that ends the first block gets a
            // comma and the single row of the second does not.
            if (first + row + 1 < rows.size()) *at++ = ',';
            *at++ = '\n';
            out.commit(static_cast<std::size_t>(at - start));
        }
    });
    out.write("]}\n");
}

}  // namespace

std::string_view name_of(TableKind kind) {
    return quantity_of(kind).name;
}

std::vector<std::uint32_t> table_ids(const TileMap& map, IdKind order) {
    std::vector<std::uint32_t> ids(map.tile_count());
    for (std::uint16_t i = 0; i < map.tile_count(); ++i) {
        // Entry i is the physical id of the tile whose `order` id is i, so in physical order the
        // list is simply 0, 1, 2 and so on.
        ids[i] = order == IdKind::Logical ? map.by_logical(i).physical : i;
    }
    return ids;
}

std::vector<Tile> all_tiles(const TileMap& map, IdKind order) {
    std::vector<Tile> tiles;
    tiles.reserve(map.tile_count());
    for (std::uint16_t i = 0; i < map.tile_count(); ++i) {
        tiles.push_back(order == IdKind::Logical ? map.by_logical(i) : map.by_physical(i));
    }
    return tiles;
}

// `out` is filled from its own start whatever `first` is. Both lists must already be physical ids,
// since each function here reads them as such.
void fill_rows(TableKind kind, std::span<const std::uint32_t> rows,
               std::span<const std::uint32_t> columns, std::size_t first, std::size_t count,
               std::int32_t* out) {
    switch (kind) {
        case TableKind::Time:
            return fill_with<topology::time_to_mux>(rows, columns, first, count, out);
        case TableKind::Paired:
            return fill_with<topology::paired_time_to_mux>(rows, columns, first, count, out);
        case TableKind::Displacement:
            return fill_with<topology::route_displacement>(rows, columns, first, count, out);
        case TableKind::Position:
            return fill_with<grid_distance>(rows, columns, first, count, out);
    }
}

// The texts here are appended piece by piece: GCC 12 at -O3 warns falsely
// (-Wrestrict) on a literal + a string.
std::string npy_header(std::size_t rows, std::size_t columns) {
    std::string shape = "(";
    shape += std::to_string(rows);
    shape += ", ";
    shape += std::to_string(columns);
    shape += ')';
    return npy_header_of("<i4", shape);
}

std::string npy_header_of(std::string_view descr, const std::string& shape) {
    std::string dict = "{'descr': '";
    dict += descr;
    dict += "', 'fortran_order': False, 'shape': ";
    dict += shape;
    dict += ", }";
    // Magic (6), version (2) and the little-endian header length (2) come first;
    // the dictionary ends in a newline and is padded with spaces to alignment.
    constexpr std::size_t PREAMBLE = 10;
    constexpr std::size_t ALIGNMENT = 64;
    // The 1 is the newline added after the padding. For a 1472 by 1472 table the dictionary has 65
    // characters: 10 + 65 + 1 = 76, so 52 spaces bring the header to 128. The outer remainder
    // below gives 0 rather than 64 spaces when the sum is aligned already.
    const std::size_t unpadded = PREAMBLE + dict.size() + 1;
    dict.append((ALIGNMENT - unpadded % ALIGNMENT) % ALIGNMENT, ' ');
    dict += '\n';
    const std::size_t length = dict.size();
    // The length is given because the text ends in a zero byte, at which a plain literal would be
    // cut.
    std::string header("\x93NUMPY\x01\x00", 8);
    // Two bytes hold the length, so the padded dictionary must stay under 65536 characters. In the
    // example it is 118, stored as 76 00 in hex.
    header += static_cast<char>(length & 0xFF);
    header += static_cast<char>(length >> 8);
    return header + dict;
}

void write_table(Output& out, TableKind kind, IdKind order, std::span<const Tile> rows,
                 std::span<const Tile> columns, TableFormat format) {
    const Axes axes = axes_of(rows, columns);
    switch (format) {
        case TableFormat::Csv:
            return write_csv(out, kind, order, rows, columns, axes);
        case TableFormat::Json:
            return write_json(out, kind, order, rows, columns, axes);
        case TableFormat::Npy:
            // An npy file has no place for ids, so this writer gets neither the tiles nor the
            // order.
            return write_npy(out, kind, axes);
        case TableFormat::Text:
            return write_text(out, kind, order, rows, columns, axes);
        case TableFormat::Npz:
            return write_npz(out, kind, order, rows, columns, axes);
    }
}

}  // namespace talvo_info
