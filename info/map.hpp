// The tile grid as the hardware lays it out: 23 rows by 16 column groups,
// each group holding four tiles (side 0 and side 1 across, lane 0 above
// lane 1), labelled with logical ids; optionally every tile coloured by its
// time from one source tile, with the scale as a legend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output.hpp"
#include "table.hpp"
#include "talvo_target/topology.hpp"
#include "tile_map.hpp"

namespace talvo_info {

// One legend entry: the values min..max (inclusive) and their colour, "#rrggbb".
struct Bin {
    std::int32_t min;
    std::int32_t max;
    std::string colour;
};

// At most ten bins of one round width (1, 2 or 5 times a power of ten) that
// start on a multiple of it and cover low..high; light for low values, dark
// for high ones.
std::vector<Bin> scale_for(std::int32_t low, std::int32_t high);

// Which bin of `bins` holds `value`.
std::size_t bin_of(const std::vector<Bin>& bins, std::int32_t value);

// Every tile's value from one source tile: time to mux or paired time.
struct Heat {
    TableKind of;
    Tile from;
    std::vector<std::int32_t> by_physical;
    std::vector<Bin> scale;
};
Heat heat_from(const TileMap& map, Tile from, TableKind of);

// Where a tile sits in the grid, read from its physical id.
struct GridPlace {
    std::uint32_t row;
    std::uint32_t column_group;
    std::uint32_t side;
    std::uint32_t lane;
};
inline constexpr std::uint32_t GRID_ROWS = talvo_target::topology::layout::QUELT_ROWS;
inline constexpr std::uint32_t GRID_GROUPS = talvo_target::topology::layout::COLUMN_GROUP.max + 1u;
std::uint16_t physical_at(GridPlace place);

enum class MapFormat { Text, Json, Svg };

void write_map(Output& out, const TileMap& map, const std::optional<Heat>& heat, MapFormat format);
// The SVG form (map_svg.cpp).
std::string map_svg(const TileMap& map, const std::optional<Heat>& heat);

}  // namespace talvo_info
