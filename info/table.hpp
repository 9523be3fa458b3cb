// Tile-to-tile tables of the exchange timing: rows are sources, columns
// destinations, each a list of tiles (the whole map in id order, or a
// selection) labelled by their logical or physical ids. The cost follows the
// number of cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"
#include "quantity.hpp"
#include "talvo_target/topology.hpp"
#include "tile_map.hpp"

namespace talvo_info {

enum class TableFormat { Csv, Json, Npy, Text, Npz };

std::string_view name_of(TableKind kind);

// The grid distance from `source` to `destination` (physical ids): rows
// apart plus tile columns apart, a column being 2 x column group + side.
constexpr std::int32_t grid_distance(std::uint32_t source, std::uint32_t destination) {
    namespace layout = talvo_target::topology::layout;
    const auto row = [](std::uint32_t id) {
        return static_cast<std::int32_t>(layout::ROW.get(id));
    };
    const auto column = [](std::uint32_t id) {
        return static_cast<std::int32_t>(layout::COLUMN_GROUP.get(id) * 2 + layout::SIDE.get(id));
    };
    const std::int32_t rows = row(source) - row(destination);
    const std::int32_t columns = column(source) - column(destination);
    return (rows < 0 ? -rows : rows) + (columns < 0 ? -columns : columns);
}

// The physical ids of the rows (and columns), in the order of `kind` ids.
std::vector<std::uint32_t> table_ids(const TileMap& map, IdKind order);
// The tiles of the whole map in the order of `kind` ids.
std::vector<Tile> all_tiles(const TileMap& map, IdKind order);

// Rows [first, first + count) of the table with sources `rows` and
// destinations `columns` (physical ids), row after row, into `out`.
void fill_rows(TableKind kind, std::span<const std::uint32_t> rows,
               std::span<const std::uint32_t> columns, std::size_t first, std::size_t count,
               std::int32_t* out);

// The header of a version 1.0 .npy file of a little-endian int32 array of this
// shape, padded so that the data starts 64-byte aligned.
std::string npy_header(std::size_t rows, std::size_t columns);
// The same for any element type `descr` and shape, as "(1472,)" or "()".
std::string npy_header_of(std::string_view descr, const std::string& shape);

// The table of sources `rows` and destinations `columns`, labelled by `order` ids.
void write_table(Output& out, TableKind kind, IdKind order, std::span<const Tile> rows,
                 std::span<const Tile> columns, TableFormat format);

}  // namespace talvo_info
