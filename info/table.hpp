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
#include "tile_map.hpp"

namespace talvo_info {

enum class TableFormat { Csv, Json, Npy };

std::string_view name_of(TableKind kind);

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

// The table of sources `rows` and destinations `columns`, labelled by `order` ids.
void write_table(Output& out, TableKind kind, IdKind order, std::span<const Tile> rows,
                 std::span<const Tile> columns, TableFormat format);

}  // namespace talvo_info
