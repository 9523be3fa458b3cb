// What each quantity between two tiles is, in the library's own terms: the one
// text that the tool's help, the JSON outputs, the tables and the map's
// legend all give. Three are the library's timing; the grid distance is where
// the tiles lie on the grid, for `near` alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvo_info {

enum class TableKind { Time, Paired, Displacement, Position };

struct Quantity {
    TableKind kind;
    std::string_view name;   // on the command line: time, paired, displacement
    std::string_view key;    // in JSON and column headers: time_to_mux, ...
    std::string_view title;  // in prose: time to mux, ...
    std::string_view description;
    std::int32_t min;  // over all pairs of Quelt tiles
    std::int32_t max;
    bool timing = true;  // one of the library's timing functions
};

inline constexpr Quantity QUANTITIES[] = {
    {TableKind::Time, "time", "time_to_mux", "time to mux",
     "the time from the source tile to the mux of the destination tile: a signed value "
     "without a named unit, where negative values are ordinary (about two pairs in three); "
     "-78 to 112 over the Quelt tiles",
     -78, 112},
    {TableKind::Paired, "paired", "paired_time_to_mux", "paired time to mux",
     "the larger of the times to mux from the source tile to the destination tile and to "
     "its partner (the tile that differs only in the lane bit): signed, without a named "
     "unit; -77 to 112 over the Quelt tiles",
     -77, 112},
    {TableKind::Displacement, "displacement", "route_displacement", "route displacement",
     "6 x (the destination's mirrored column - the source's mux position), plus 1, 2, 4 or 5 "
     "by the destination's lane, side and half bits: signed, without a named unit, never 0; "
     "-47 to 47 over the Quelt tiles",
     -47, 47},
    {TableKind::Position, "position", "grid_distance", "grid distance",
     "the steps between the two tiles on the grid as the map draws it: the difference of their "
     "rows plus the difference of their columns, a tile's column being 2 x its column group + "
     "its side (the halves side by side, no step between them); lanes are not counted, so a "
     "tile and its partner are 0 apart; 0 to 53 over the Quelt tiles",
     0, 53, false},
};

constexpr const Quantity& quantity_of(TableKind kind) {
    return QUANTITIES[static_cast<int>(kind)];
}

// The quantity that `name` (time, paired or displacement) names.
constexpr std::optional<TableKind> table_kind_named(std::string_view name) {
    for (const Quantity& quantity : QUANTITIES) {
        if (quantity.name == name) return quantity.kind;
    }
    return std::nullopt;
}

inline constexpr const char* KIND_CHOICES =
    "time (time to mux), paired (paired time to mux) or displacement (route displacement)";
inline constexpr const char* NEAR_CHOICES =
    "time (time to mux), paired (paired time to mux), displacement (route displacement) or "
    "position (grid distance)";

}  // namespace talvo_info
