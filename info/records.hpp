// The record commands: a tile's fields, the timing between tiles, the tiles
// nearest one, the memory elements of a span and the whole target at a
// glance. Each has a text form for people (one token per cell) and JSON for
// scripts; the tables of rows also come as CSV. Rows are written as they are
// produced, so memory stays flat however many there are.
#pragma once

#include <cstdint>
#include <span>

#include "output.hpp"
#include "quantity.hpp"
#include "tile_map.hpp"

namespace talvo_info {

enum class RecordFormat { Text, Csv, Json };

void write_tiles(Output& out, const TileMap& map, std::span<const Tile> tiles, RecordFormat format);
// One row per pair, sources outer.
void write_times(Output& out, std::span<const Tile> sources, std::span<const Tile> destinations,
                 RecordFormat format);
// Over all pairs, each quantity's min, max and mean, with the pairs that reach
// the min and the max: in text and CSV their count and the first of them
// (sources outer), in JSON all of them.
void write_time_summary(Output& out, std::span<const Tile> sources,
                        std::span<const Tile> destinations, RecordFormat format);
void write_memory(Output& out, std::uint32_t address, std::uint32_t words, RecordFormat format);
void write_summary(Output& out, const TileMap& map, RecordFormat format);

}  // namespace talvo_info
