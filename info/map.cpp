/*
 * Draws the tile grid as text or JSON and passes SVG requests on to map_svg. When a source tile is
 * chosen, heat_from comes first: it fills one table row in physical order, then has scale_for cut
 * the range of those values into coloured bins. The renderers walk rows, column groups, sides and
 * lanes, and physical_at turns a place into the physical id that indexes both the tile map and the
 * heat values. The rendered string is complete before it is handed to the output.
 */
#include "map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "talvo_target/topology.hpp"

namespace talvo_info {

namespace layout = talvo_target::topology::layout;
using nlohmann::ordered_json;

namespace {

// Channels run from 0 to 255 but are kept as doubles, so blending two samples rounds once, at the
// end.
struct Rgb {
    double r;
    double g;
    double b;
};

// A perceptually even dark-to-light ramp (viridis), sampled at nine points.
constexpr std::array<Rgb, 9> RAMP{{{0x44, 0x01, 0x54},
                                   {0x47, 0x2d, 0x7b},
                                   {0x3b, 0x52, 0x8b},
                                   {0x2c, 0x72, 0x8e},
                                   {0x21, 0x91, 0x8c},
                                   {0x28, 0xae, 0x80},
                                   {0x5e, 0xc9, 0x62},
                                   {0xad, 0xdc, 0x30},
                                   {0xfd, 0xe7, 0x25}}};

// The ramp at `t` (0 dark .. 1 light), as "#rrggbb".
std::string ramp_colour(double t) {
    // Nine samples make eight intervals. With t = 0.3 the position is 2.4, so the colour lies 0.4
    // of the way from sample 2 to sample 3.
    const double position = std::clamp(t, 0.0, 1.0) * (RAMP.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(position));
    // At t = 1 low is already the last sample. Capping high there keeps the read inside the array,
    // and f is 0, so the last colour comes out unchanged.
    const std::size_t high = std::min(low + 1, RAMP.size() - 1);
    const double f = position - static_cast<double>(low);
    // Blends one channel and rounds to nearest. For t = 0.3 red goes from 59 towards 44 and gives
    // 53, and the whole colour is "#355f8c". A blend stays between its two samples, so it fits two
    // hex digits.
    const auto mix = [f](double a, double b) {
        return static_cast<unsigned>(std::lround(a + (b - a) * f));
    };
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "#%02x%02x%02x", mix(RAMP[low].r, RAMP[high].r),
                  mix(RAMP[low].g, RAMP[high].g), mix(RAMP[low].b, RAMP[high].b));
    return text.data();
}

// Rounds down to a multiple of step, which must be positive. Integer division truncates towards
// zero, so a negative value with a remainder needs one more step down: -7 with step 5 has quotient
// -1, becomes -2 and gives -10. Exact multiples such as -10 stay as they are.
std::int32_t floor_to(std::int32_t value, std::int32_t step) {
    const std::int32_t quotient = value / step;
    return (value % step != 0 && value < 0 ? quotient - 1 : quotient) * step;
}

constexpr std::int32_t MAX_BINS = 10;

// Cells of the text grid: a right-aligned number and a mark.
std::string cell(std::int32_t value, bool marked) {
    // Up to four characters of number and one mark make a cell five wide. The column headings in
    // text_map count on that width, and a longer number would push the rest of its line to the
    // right.
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%4d%c", value, marked ? '*' : ' ');
    return text.data();
}

std::string text_map(const TileMap& map, const std::optional<Heat>& heat) {
    std::string text;
    if (heat) {
        text += std::string(heat->of == TableKind::Paired ? "paired time" : "time") +
                " to mux from logical tile " + std::to_string(heat->from.logical) + " (physical " +
                std::to_string(heat->from.physical) + ", marked *)";
    } else {
        text += "Quelt tile map: logical tile ids";
    }
    text +=
        ", by row and column group;\n"
        "each group shows side 0 then side 1 across, lane 0 above lane 1\n";
    // The halves are printed one below the other to keep lines short. With 16 groups, half 0 takes
    // groups 0 to 7 and half 1 takes groups 8 to 15.
    for (std::uint32_t half = 0; half < 2; ++half) {
        const std::uint32_t first = half * GRID_GROUPS / 2;
        text += "\nhalf " + std::to_string(half) + "\ncolumn group  ";
        // Each number centred over its group's two cells.
        for (std::uint32_t group = first; group < first + GRID_GROUPS / 2; ++group) {
            const std::string number = std::to_string(group);
            // A group is two five-character cells and a space, 11 in all. "7" gets 5 spaces before
            // and 5 after, "12" gets 4 and 5. The heading's first words are 14 characters long,
            // like the row labels, so the columns line up.
            const std::size_t left = (10 - number.size() + 1) / 2;
            text += std::string(left, ' ') + number + std::string(11 - left - number.size(), ' ');
        }
        while (text.back() == ' ') text.pop_back();
        text += '\n';
        for (std::uint32_t row = 0; row < GRID_ROWS; ++row) {
            for (std::uint32_t lane = 0; lane < 2; ++lane) {
                std::array<char, 16> label{};
                std::snprintf(label.data(), label.size(), "row %2u lane %u ", row, lane);
                text += lane == 0 ? label.data() : std::string("       lane 1 ");
                for (std::uint32_t group = first; group < first + GRID_GROUPS / 2; ++group) {
                    for (std::uint32_t side = 0; side < 2; ++side) {
                        const std::uint16_t physical = physical_at({row, group, side, lane});
                        const bool source = heat && heat->from.physical == physical;
                        text += heat ? cell(heat->by_physical[physical], source)
                                     : cell(map.by_physical(physical).logical, false);
                    }
                    // This space also follows the last group. The loop below strips it, together
                    // with the blank mark of an unmarked last cell.
                    text += ' ';
                }
                while (text.back() == ' ') text.pop_back();
                text += '\n';
            }
        }
    }
    return text;
}

// grid[row][column_group][side][lane], with `value` of each tile's physical id.
template <typename Value>
ordered_json grid_of(Value value) {
    ordered_json rows = ordered_json::array();
    for (std::uint32_t row = 0; row < GRID_ROWS; ++row) {
        ordered_json groups = ordered_json::array();
        for (std::uint32_t group = 0; group < GRID_GROUPS; ++group) {
            ordered_json sides = ordered_json::array();
            for (std::uint32_t side = 0; side < 2; ++side) {
                // Lane 0 comes before lane 1, so the array position is the lane number. The values
                // passed in here are numbers, which makes the braces a two-item array and not a
                // key with its value.
                sides.push_back({value(physical_at({row, group, side, 0})),
                                 value(physical_at({row, group, side, 1}))});
            }
            groups.push_back(std::move(sides));
        }
        rows.push_back(std::move(groups));
    }
    return rows;
}

// `items` as a JSON array with one compact item a line, indented for a key
// of the top-level object.
std::string lines_of(const ordered_json& items) {
    // The comma goes between items only, and an empty array still yields valid JSON.
    std::string text = "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += "    " + items[i].dump() + (i + 1 < items.size() ? ",\n" : "\n");
    }
    return text + "  ]";
}

// {"grid": [...], "from": {...}, "of": "time", "values": [...], "scale": [...]}, a grid row
// or a legend entry a line.
std::string json_map(const TileMap& map, const std::optional<Heat>& heat) {
    // The outer object is put together by hand because dump alone cannot give one compact grid row
    // a line. The name of the table kind goes in unescaped, so it must hold no quotes or
    // backslashes.
    std::string text = "{\n  \"grid\": " + lines_of(grid_of([&](std::uint16_t physical) {
                           return map.by_physical(physical).logical;
                       }));
    if (heat) {
        const ordered_json from{{"logical", heat->from.logical}, {"physical", heat->from.physical}};
        text +=
            ",\n  \"from\": " + from.dump() + ",\n  \"of\": \"" + std::string(name_of(heat->of)) +
            "\",\n  \"values\": " +
            lines_of(grid_of([&](std::uint16_t physical) { return heat->by_physical[physical]; }));
        ordered_json scale = ordered_json::array();
        for (const Bin& bin : heat->scale) {
            scale.push_back({{"min", bin.min}, {"max", bin.max}, {"colour", bin.colour}});
        }
        text += ",\n  \"scale\": " + lines_of(scale);
    }
    return text + "\n}\n";
}

}  // namespace

// Finds the narrowest round step that needs at most MAX_BINS bins. For 3..57, steps 1, 2 and 5
// would need 55, 28 and 12 bins, while step 10 needs 6, so the bins run from 0..9 to 50..59. low
// must not exceed high, or the result is empty.
std::vector<Bin> scale_for(std::int32_t low, std::int32_t high) {
    std::int32_t step = 1;
    // Candidates come in rising order, 1, 2, 5, 10, 20, 50 and so on, so the first that fits is
    // the narrowest.
    for (std::int32_t decade = 1;; decade *= 10) {
        const std::int32_t candidates[] = {decade, 2 * decade, 5 * decade};
        const auto fits = [&](std::int32_t s) {
            return (high - floor_to(low, s)) / s + 1 <= MAX_BINS;
        };
        const auto* found = std::find_if(std::begin(candidates), std::end(candidates), fits);
        if (found != std::end(candidates)) {
            step = *found;
            break;
        }
    }
    std::vector<Bin> bins;
    // The first bin may begin below low and the last may end above high, since round bounds matter
    // more here than a tight fit.
    for (std::int32_t min = floor_to(low, step); min <= high; min += step) {
        bins.push_back({min, min + step - 1, ""});
    }
    for (std::size_t i = 0; i < bins.size(); ++i) {
        // Light for near (low), dark for far (high).
        const double t =
            bins.size() == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(bins.size() - 1);
        // The ramp runs from dark to light, so t is reversed. Three bins get ramp positions 1, 0.5
        // and 0. A single bin takes the middle, which also avoids dividing zero by zero.
        bins[i].colour = ramp_colour(1.0 - t);
    }
    return bins;
}

// Bins from scale_for touch without overlapping, so at most one matches. A value outside them, on
// either side, gets the last bin. The list must not be empty, because size() - 1 would wrap.
std::size_t bin_of(const std::vector<Bin>& bins, std::int32_t value) {
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (value >= bins[i].min && value <= bins[i].max) return i;
    }
    return bins.size() - 1;
}

Heat heat_from(const TileMap& map, Tile from, TableKind of) {
    // The vector gets its full size here because fill_rows receives only a bare pointer to it.
    Heat heat{of, from, std::vector<std::int32_t>(map.tile_count()), {}};
    // The source's row of the table in physical order.
    fill_rows(of, table_ids(map, IdKind::Physical), from.physical, 1, heat.by_physical.data());
    // Both iterators are dereferenced below, so the map must hold at least one tile. Taking the
    // scale from these same values gives each of them a bin.
    const auto [low, high] = std::minmax_element(heat.by_physical.begin(), heat.by_physical.end());
    heat.scale = scale_for(*low, *high);
    return heat;
}

// Sums each coordinate times the weight of its field. Nothing is range-checked: a coordinate
// beyond its field would spill into another one and name a different tile. The half needs no
// coordinate, as column_group counts across both.
std::uint16_t physical_at(GridPlace place) {
    return static_cast<std::uint16_t>(
        place.row * layout::ROW.weight() + place.column_group * layout::COLUMN_GROUP.weight() +
        place.lane * layout::LANE.weight() + place.side * layout::SIDE.weight());
}

void write_map(Output& out, const TileMap& map, const std::optional<Heat>& heat, MapFormat format) {
    switch (format) {
        case MapFormat::Text:
            return out.write(text_map(map, heat));
        case MapFormat::Json:
            return out.write(json_map(map, heat));
        case MapFormat::Svg:
            return out.write(map_svg(map, heat));
    }
}

}  // namespace talvo_info
