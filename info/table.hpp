// The whole tile-to-tile tables of the exchange timing: rows are sources,
// columns destinations, both in logical or physical id order. Row and column
// i are the tile whose id (of that order) is i, so labels are 0..1471 either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"
#include "tile_map.hpp"

namespace talvo_info {

enum class TableKind { Time, Paired, Displacement };
enum class TableFormat { Csv, Json, Npy };

// "time", "paired", "displacement" and back.
std::optional<TableKind> table_kind_named(std::string_view name);
std::string_view name_of(TableKind kind);

// The physical ids of the rows (and columns), in the order of `kind` ids.
std::vector<std::uint32_t> table_ids(const TileMap& map, IdKind order);

// Rows [first, first + count) of the table over `ids`, row after row, into `out`.
void fill_rows(TableKind kind, std::span<const std::uint32_t> ids, std::size_t first,
               std::size_t count, std::int32_t* out);

// The header of a version 1.0 .npy file of a little-endian int32 array of this
// shape, padded so that the data starts 64-byte aligned.
std::string npy_header(std::size_t rows, std::size_t columns);

void write_table(Output& out, TableKind kind, IdKind order, std::span<const std::uint32_t> ids,
                 TableFormat format);

}  // namespace talvo_info
