// The tile grid as the hardware lays it out: 23 rows by 16 column groups,
// each group holding four tiles (side 0 and side 1 across, lane 0 above
// lane 1), labelled with logical or physical ids; optionally every tile
// coloured by a value (its timing from one source tile, or the user's own
// values) with the scale as a legend, and a set of tiles outlined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output.hpp"
#include "quantity.hpp"
#include "talvo_target/topology.hpp"
#include "tile_map.hpp"

namespace talvo_info {

// One legend entry and its colour, "#rrggbb". A bin of whole numbers holds
// min..max, both included; a fractional one the values from min up to max,
// max excluded but for the last bin.
struct Bin {
    double min;
    double max;
    std::string colour;
    bool whole = true;
};

// At most ten bins of one round width (1, 2 or 5 times a power of ten) that
// start on a multiple of it and cover low..high; light for low values, dark
// for high ones.
std::vector<Bin> scale_for(std::int32_t low, std::int32_t high);

// Fractional bins over low..high: of a round width (1, 2, 2.5 or 5 times a
// power of ten), starting on a multiple of it, at most ten, and the most of
// them whose two end bins each hold at least half their width of the range,
// so that no bin at an end is nearly empty.
std::vector<Bin> fractional_scale_for(double low, double high);

// Which bin of `bins` holds `value`; values beyond them take the end bins.
std::size_t bin_of(const std::vector<Bin>& bins, double value);

// A value as the map writes it: the shortest decimal that reads back as it,
// whole numbers without a point.
std::string value_text(double value);

// The values the map shows, by physical id; a tile may have none.
using Values = std::vector<std::optional<double>>;
struct Heat {
    std::string what;         // "time to mux from logical tile 5", "values from loads.csv"
    std::string description;  // what the values are
    std::string range;        // where they lie on this map, and the scale
    std::optional<Tile> from;
    std::optional<TableKind> of;
    Values by_physical;
    std::vector<Bin> scale;
    bool fixed_scale = false;  // given by the user, not read from the values
    bool whole = true;         // every value (and the fixed scale) a whole number
};
using ScaleBounds = std::pair<double, double>;
// Every tile's `of` from one source tile; with `scale`, that fixed scale.
Heat heat_from(const TileMap& map, Tile from, TableKind of,
               std::optional<ScaleBounds> scale = std::nullopt);
// The user's values by physical id; with `scale`, that fixed scale.
Heat heat_of_values(const std::string& what, Values by_physical, std::optional<ScaleBounds> scale);

inline constexpr std::uint32_t GRID_ROWS = talvo_target::topology::layout::QUELT_ROWS;
inline constexpr std::uint32_t GRID_GROUPS = talvo_target::topology::layout::COLUMN_GROUP.max + 1u;

enum class MapFormat { Text, Json, Svg };

// What one map shows.
struct MapView {
    std::optional<Heat> heat;
    std::vector<bool> highlighted;  // by physical id; empty when nothing is
    IdKind labels = IdKind::Logical;
    std::optional<std::string> title;  // replaces the first line
};

void write_map(Output& out, const TileMap& map, const MapView& view, MapFormat format);
// The SVG form (map_svg.cpp).
std::string map_svg(const TileMap& map, const MapView& view);

// The id of `tile` that the map's labels show.
inline std::uint16_t label_of(Tile tile, IdKind labels) {
    return labels == IdKind::Logical ? tile.logical : tile.physical;
}

}  // namespace talvo_info
