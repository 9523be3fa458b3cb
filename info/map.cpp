#include "map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "table.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_info {

namespace layout = talvo_target::topology::layout;
using nlohmann::ordered_json;

namespace {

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
    const double position = std::clamp(t, 0.0, 1.0) * (RAMP.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(position));
    const std::size_t high = std::min(low + 1, RAMP.size() - 1);
    const double f = position - static_cast<double>(low);
    const auto mix = [f](double a, double b) {
        return static_cast<unsigned>(std::lround(a + (b - a) * f));
    };
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "#%02x%02x%02x", mix(RAMP[low].r, RAMP[high].r),
                  mix(RAMP[low].g, RAMP[high].g), mix(RAMP[low].b, RAMP[high].b));
    return text.data();
}

std::int32_t floor_to(std::int32_t value, std::int32_t step) {
    const std::int32_t quotient = value / step;
    return (value % step != 0 && value < 0 ? quotient - 1 : quotient) * step;
}

constexpr std::int32_t MAX_BINS = 10;

// Cells of the text grid: a right-aligned number (or - for none) and a mark.
std::string cell(std::optional<std::int32_t> value, char mark) {
    std::array<char, 24> text{};
    if (value) {
        std::snprintf(text.data(), text.size(), "%4d%c", *value, mark);
    } else {
        std::snprintf(text.data(), text.size(), "   -%c", mark);
    }
    return text.data();
}

const char* id_name(IdKind kind) {
    return kind == IdKind::Logical ? "logical" : "physical";
}

std::string text_map(const TileMap& map, const MapView& view) {
    const std::optional<Heat>& heat = view.heat;
    const bool highlights = !view.highlighted.empty();
    std::string text;
    if (view.title) {
        text += *view.title + "\n";
    }
    if (heat) {
        text += heat->what;
        if (heat->from) {
            text += " (physical " + std::to_string(heat->from->physical) + ", marked *)";
        }
    } else {
        text += std::string("Quelt tile map: ") + id_name(view.labels) + " tile ids";
    }
    if (highlights) text += ", highlighted tiles marked +";
    text +=
        ", by row and column group;\n"
        "each group shows side 0 then side 1 across, lane 0 above lane 1\n";
    if (heat) text += heat->description + " (" + heat->range + ")\n";
    for (std::uint32_t half = 0; half < 2; ++half) {
        const std::uint32_t first = half * GRID_GROUPS / 2;
        text += "\nhalf " + std::to_string(half) + "\ncolumn group  ";
        // Each number centred over its group's two cells.
        for (std::uint32_t group = first; group < first + GRID_GROUPS / 2; ++group) {
            const std::string number = std::to_string(group);
            const std::size_t left = (10 - number.size() + 1) / 2;
            text += std::string(left, ' ') + number + std::string(11 - left - number.size(), ' ');
        }
        while (text.back() == ' ') text.pop_back();
        text += '\n';
        for (std::uint32_t row = 0; row < GRID_ROWS; ++row) {
            for (std::uint32_t lane = 0; lane < 2; ++lane) {
                std::array<char, 24> label{};
                std::snprintf(label.data(), label.size(), "row %2u lane %u ", row, lane);
                text += lane == 0 ? label.data() : std::string("       lane 1 ");
                for (std::uint32_t group = first; group < first + GRID_GROUPS / 2; ++group) {
                    for (std::uint32_t side = 0; side < 2; ++side) {
                        const std::uint16_t physical = physical_at(row, group, side, lane);
                        const bool source = heat && heat->from && heat->from->physical == physical;
                        const char mark = source                                     ? '*'
                                          : highlights && view.highlighted[physical] ? '+'
                                                                                     : ' ';
                        text += heat ? cell(heat->by_physical[physical], mark)
                                     : cell(label_of(map.by_physical(physical), view.labels), mark);
                    }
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
                sides.push_back({value(physical_at(row, group, side, 0)),
                                 value(physical_at(row, group, side, 1))});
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
    std::string text = "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += "    " + items[i].dump() + (i + 1 < items.size() ? ",\n" : "\n");
    }
    return text + "  ]";
}

// {"grid": [...], "ids": ..., "title": ..., "from": {...}, "of": "time", "description": ...,
// "values": [...], "scale": [...], "highlight": [...]}, a grid row or a legend entry a line.
std::string json_map(const TileMap& map, const MapView& view) {
    const std::optional<Heat>& heat = view.heat;
    std::string text = "{\n  \"grid\": " + lines_of(grid_of([&](std::uint16_t physical) {
                           return label_of(map.by_physical(physical), view.labels);
                       }));
    text += ",\n  \"ids\": \"" + std::string(id_name(view.labels)) + "\"";
    if (view.title) text += ",\n  \"title\": " + ordered_json(*view.title).dump();
    if (heat) {
        if (heat->from) {
            const ordered_json from{{"logical", heat->from->logical},
                                    {"physical", heat->from->physical}};
            text += ",\n  \"from\": " + from.dump();
        }
        if (heat->of) text += ",\n  \"of\": \"" + std::string(name_of(*heat->of)) + "\"";
        text += ",\n  \"description\": " + ordered_json(heat->description).dump();
        text += ",\n  \"values\": " + lines_of(grid_of([&](std::uint16_t physical) {
                    const std::optional<std::int32_t> value = heat->by_physical[physical];
                    return value ? ordered_json(*value) : ordered_json();
                }));
        ordered_json scale = ordered_json::array();
        for (const Bin& bin : heat->scale) {
            scale.push_back({{"min", bin.min}, {"max", bin.max}, {"colour", bin.colour}});
        }
        text += ",\n  \"scale\": " + lines_of(scale);
    }
    if (!view.highlighted.empty()) {
        ordered_json ids = ordered_json::array();
        for (const Tile tile : all_tiles(map, view.labels)) {
            if (view.highlighted[tile.physical]) ids.push_back(label_of(tile, view.labels));
        }
        text += ",\n  \"highlight\": " + ids.dump();
    }
    return text + "\n}\n";
}

}  // namespace

std::vector<Bin> scale_for(std::int32_t low, std::int32_t high) {
    std::int32_t step = 1;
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
    for (std::int32_t min = floor_to(low, step); min <= high; min += step) {
        bins.push_back({min, min + step - 1, ""});
    }
    for (std::size_t i = 0; i < bins.size(); ++i) {
        // Light for near (low), dark for far (high).
        const double t =
            bins.size() == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(bins.size() - 1);
        bins[i].colour = ramp_colour(1.0 - t);
    }
    return bins;
}

std::size_t bin_of(const std::vector<Bin>& bins, std::int32_t value) {
    if (value < bins.front().min) return 0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (value >= bins[i].min && value <= bins[i].max) return i;
    }
    return bins.size() - 1;
}

namespace {

using Range = std::pair<std::int32_t, std::int32_t>;

// The legend's words on the scale: the range of the values and, for a fixed
// scale, what happens beyond it.
std::string scale_words(const Heat& heat, Range values) {
    std::string text =
        std::to_string(values.first) + " to " + std::to_string(values.second) + " on this map";
    if (heat.fixed_scale) {
        text += "; fixed scale " + std::to_string(heat.scale.front().min) + " to " +
                std::to_string(heat.scale.back().max) + ", values beyond it take its end colours";
    }
    return text;
}

std::optional<Range> range_of(const std::vector<std::optional<std::int32_t>>& values) {
    std::optional<Range> range;
    for (const std::optional<std::int32_t>& value : values) {
        if (!value) continue;
        range = range ? Range{std::min(range->first, *value), std::max(range->second, *value)}
                      : Range{*value, *value};
    }
    return range;
}

void set_scale(Heat& heat, std::optional<Range> fixed) {
    const std::optional<Range> values = range_of(heat.by_physical);
    const Range chosen = fixed ? *fixed : values ? *values : Range{0, 0};
    heat.fixed_scale = fixed.has_value();
    heat.scale = scale_for(chosen.first, chosen.second);
    heat.range = values ? scale_words(heat, *values) : std::string("no tile has a value");
}

}  // namespace

Heat heat_from(const TileMap& map, Tile from, TableKind of, std::optional<Range> scale) {
    const Quantity& quantity = quantity_of(of);
    Heat heat{std::string(quantity.title) + " from logical tile " + std::to_string(from.logical),
              {},
              {},
              from,
              of,
              std::vector<std::optional<std::int32_t>>(map.tile_count()),
              {}};
    // The source's row of the table in physical order.
    const std::vector<std::uint32_t> ids = table_ids(map, IdKind::Physical);
    std::vector<std::int32_t> row(ids.size());
    const std::array<std::uint32_t, 1> source{from.physical};
    fill_rows(of, source, ids, 0, 1, row.data());
    for (std::size_t i = 0; i < row.size(); ++i) heat.by_physical[i] = row[i];
    heat.description = std::string(quantity.title) + ": " + std::string(quantity.description);
    set_scale(heat, scale);
    return heat;
}

Heat heat_of_values(const std::string& what, std::vector<std::optional<std::int32_t>> by_physical,
                    std::optional<Range> scale) {
    Heat heat{what, "", "", std::nullopt, std::nullopt, std::move(by_physical), {}};
    heat.description = "the values of the file, by tile; tiles without one are left white";
    set_scale(heat, scale);
    return heat;
}

void write_map(Output& out, const TileMap& map, const MapView& view, MapFormat format) {
    switch (format) {
        case MapFormat::Text:
            return out.write(text_map(map, view));
        case MapFormat::Json:
            return out.write(json_map(map, view));
        case MapFormat::Svg:
            return out.write(map_svg(map, view));
    }
}

}  // namespace talvo_info
