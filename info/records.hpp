// The record commands: a tile's fields, the timing between two tiles, the
// memory elements of a span. Each has a text form for people and a JSON
// form for scripts.
#pragma once

#include <cstdint>
#include <span>

#include "output.hpp"
#include "tile_map.hpp"

namespace talvo_info {

enum class RecordFormat { Text, Json };

void write_tiles(Output& out, const TileMap& map, std::span<const Tile> tiles, RecordFormat format);
void write_time(Output& out, Tile source, Tile destination, RecordFormat format);
void write_memory(Output& out, std::uint32_t address, std::uint32_t words, RecordFormat format);

}  // namespace talvo_info
