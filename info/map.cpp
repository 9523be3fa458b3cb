/*
 * Builds the coloured values of a map and writes the map as text or JSON. heat_from and
 * heat_of_values fill one value per physical id, then set_scale measures them, chooses whole or
 * fractional bins and words the range. The writers walk the grid by row, group, side and lane,
 * turn each position into a physical id and index by_physical and, unless it is empty, highlighted
 * with it, so both need an entry for every id on the grid. The SVG picture uses bin_of and
 * value_text from here.
 */
#include "map.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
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
    // Nine samples have eight gaps, so t scales to 0..8: the whole part picks the lower sample and
    // the fraction mixes it with the next. For t = 0.3 the position is 2.4, sample 2 plus 0.4 of
    // the way to sample 3, giving #355f8c.
    const double position = std::clamp(t, 0.0, 1.0) * (RAMP.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(position));
    // At t = 1 the lower sample is already the last one; the limit keeps the index inside the
    // ramp, and f is 0 there.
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

// Rounds down to a multiple of a positive step. Integer division truncates towards zero, so a
// negative value with a remainder needs one step more: -7 with step 5 gives quotient -1, corrected
// to -2, hence -10, while -10 itself stays.
std::int32_t floor_to(std::int32_t value, std::int32_t step) {
    const std::int32_t quotient = value / step;
    return (value % step != 0 && value < 0 ? quotient - 1 : quotient) * step;
}

constexpr std::int32_t MAX_BINS = 10;

// Light for low values (near), dark for high ones (far).
void colour_bins(std::vector<Bin>& bins) {
    for (std::size_t i = 0; i < bins.size(); ++i) {
        // A single bin would divide 0 by 0, so it takes the middle of the ramp.
        const double t =
            bins.size() == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(bins.size() - 1);
        // The ramp starts dark, so it is read backwards: of three bins the first gets position 1,
        // the second 0.5 and the last 0.
        bins[i].colour = ramp_colour(1.0 - t);
    }
}

// Cells of the text grid: a right-aligned number (or - for none) and a mark.
// A fractional value keeps as many of two decimals as fit in four columns.
std::string cell(std::optional<double> value, char mark) {
    std::string number = "-";
    if (value && *value == std::floor(*value)) {
        number = value_text(*value);
    } else if (value) {
        // 12.34 is five characters with two decimals, so it becomes 12.3; 123.4 only fits as 123.
        // A number too long even without decimals is kept whole, and the row shifts to the right.
        for (int decimals = 2; decimals >= 0; --decimals) {
            std::array<char, 48> text{};
            std::snprintf(text.data(), text.size(), "%.*f", decimals, *value);
            number = text.data();
            if (number.size() <= 4) break;
        }
    }
    // The size is compared first because 4 - size is unsigned and would wrap for a longer number.
    return std::string(number.size() < 4 ? 4 - number.size() : 0, ' ') + number + mark;
}

// Whole numbers as JSON integers, as they always were; others as they are.
ordered_json json_number(double value) {
    // From 2^53 on a double no longer holds every integer, and far larger values would overflow
    // the cast, so those stay doubles. 3.0 is written as 3.
    if (value == std::floor(value) && std::abs(value) < 0x1p53) {
        return static_cast<std::int64_t>(value);
    }
    return value;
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
            // A group is two cells of five characters and a blank, 11 in all. A one-digit number
            // gets 5 blanks before and 5 after, a two-digit one 4 and 5, so the headings keep in
            // step with the cells. The 14 characters before the first heading match the row labels
            // below.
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
                        // The source wins: a source tile that is also highlighted shows * and not
                        // +.
                        const char mark = source                                     ? '*'
                                          : highlights && view.highlighted[physical] ? '+'
                                                                                     : ' ';
                        text += heat ? cell(heat->by_physical[physical], mark)
                                     : cell(static_cast<double>(
                                                label_of(map.by_physical(physical), view.labels)),
                                            mark);
                    }
                    // The blank separates the groups; the trim below takes off the last one and
                    // any blank mark before it. It stops at the row label at the latest, so it
                    // cannot reach the line above.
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
    // The object is put together by hand to get this mix of compact items and separate lines. Free
    // text such as the title still goes through the JSON library, for its quotes and escapes.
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
        // Same walk as for grid, so the value at a position belongs to the id at that position
        // there. A tile without a value becomes null, not 0.
        text += ",\n  \"values\": " + lines_of(grid_of([&](std::uint16_t physical) {
                    const std::optional<double> value = heat->by_physical[physical];
                    return value ? json_number(*value) : ordered_json();
                }));
        ordered_json scale = ordered_json::array();
        for (const Bin& bin : heat->scale) {
            scale.push_back({{"min", json_number(bin.min)},
                             {"max", json_number(bin.max)},
                             {"colour", bin.colour}});
        }
        text += ",\n  \"scale\": " + lines_of(scale);
    }
    if (!view.highlighted.empty()) {
        ordered_json ids = ordered_json::array();
        // The flags are kept by physical id, but the list names tiles in the numbering of the
        // labels, so that its ids match those in grid.
        for (const Tile tile : all_tiles(map, view.labels)) {
            if (view.highlighted[tile.physical]) ids.push_back(label_of(tile, view.labels));
        }
        text += ",\n  \"highlight\": " + ids.dump();
    }
    return text + "\n}\n";
}

}  // namespace

// Tries steps 1, 2, 5, 10, 20 and so on and takes the first that needs no more than MAX_BINS. For
// 3..47, steps 1 and 2 need 45 and 23 bins; step 5 starts at 0 and needs 10, giving 0..4 up to
// 45..49. With low <= high there is at least one bin, which bin_of relies on.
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
        bins.push_back({static_cast<double>(min), static_cast<double>(min + step - 1), ""});
    }
    colour_bins(bins);
    return bins;
}

std::vector<Bin> fractional_scale_for(double low, double high) {
    // Equal bounds leave no width to divide, and log10(0) below is not finite, so they get a
    // single bin from low to high.
    if (!(low < high)) {
        std::vector<Bin> bins{{low, high, "", false}};
        colour_bins(bins);
        return bins;
    }
    struct Choice {
        double step;
        int decimals;  // of the step, to keep the edges exact decimals
        std::int64_t first;
        std::int64_t count;
        double coverage;  // the smaller share of an end bin that the range covers
    };
    std::optional<Choice> best;
    // A choice is full when the range covers at least half of both end bins. Full ones beat the
    // rest, and among them more bins win; without one, the best coverage does. For 0.18..0.97 step
    // 0.1 makes nine bins, but the first is covered for only 0.2 of its width; 0.2 and 0.25 reach
    // 0.1 and 0.28; 0.5 reaches 0.64, so it wins with two bins.
    const auto better = [](const Choice& a, const Choice& b) {
        const bool a_full = a.coverage >= 0.5;
        const bool b_full = b.coverage >= 0.5;
        if (a_full != b_full) return a_full;
        if (a_full) return a.count > b.count;
        return a.coverage > b.coverage;
    };
    const int top = static_cast<int>(std::floor(std::log10(high - low)));
    for (int exponent = top - 2; exponent <= top + 1; ++exponent) {
        for (const double mantissa : {1.0, 2.0, 2.5, 5.0}) {
            const double step = mantissa * std::pow(10.0, exponent);
            // first and last count in steps: edge n lies at n * step. A high exactly on an edge
            // ends the last bin there instead of opening another.
            const auto first = static_cast<std::int64_t>(std::floor(low / step));
            const auto last = static_cast<std::int64_t>(std::ceil(high / step));
            const std::int64_t count = std::max<std::int64_t>(last - first, 1);
            if (count > MAX_BINS) continue;
            const double head = (static_cast<double>(first + 1) * step - low) / step;
            const double tail = (high - static_cast<double>(first + count - 1) * step) / step;
            // A step of 0.05 has two decimals (exponent -2), 0.025 has three because of its
            // mantissa 2.5, and 20 has none.
            const int decimals = std::max(0, -exponent + (mantissa == 2.5 ? 1 : 0));
            const Choice choice{step, decimals, first, count, std::min(head, tail)};
            // Only a strictly better choice replaces the best, so on a tie the finer step, tried
            // first, stays.
            if (!best || better(choice, *best)) best = choice;
        }
    }
    // The coarsest step tried spans the range in at most two bins, so there is
    // always a choice. An edge is the decimal it stands for, so that labels
    // read 0.15, not 0.15000000000000002 (but for steps too fine to scale).
    const double unit = std::pow(10.0, best->decimals);
    const auto edge = [&](std::int64_t n) {
        const double value = static_cast<double>(n) * best->step;
        // With huge values or very fine steps the product can overflow; the unrounded edge is used
        // then.
        return std::isfinite(value * unit) ? std::round(value * unit) / unit : value;
    };
    std::vector<Bin> bins;
    bins.reserve(static_cast<std::size_t>(best->count));
    for (std::int64_t i = 0; i < best->count; ++i) {
        // Neighbouring bins compute their common edge from the same n, so they meet exactly, with
        // no gap or overlap.
        bins.push_back({edge(best->first + i), edge(best->first + i + 1), "", false});
    }
    colour_bins(bins);
    return bins;
}

// Needs at least one bin. The first bin whose upper end is not passed wins, so 4 falls in the
// whole bin 0..4, but 0.5 falls in the fractional bin that starts at 0.5.
std::size_t bin_of(const std::vector<Bin>& bins, double value) {
    if (value < bins.front().min) return 0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (bins[i].whole ? value <= bins[i].max : value < bins[i].max) return i;
    }
    // Reached by values above the scale and by the top edge of a fractional scale, which belongs
    // to the last bin.
    return bins.size() - 1;
}

std::string value_text(double value) {
    std::array<char, 32> text{};
    char* const end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

namespace {

using Range = ScaleBounds;

// The limits are those of std::int32_t because scale_for takes that type and set_scale casts to
// it.
bool is_whole(double value) {
    return value == std::floor(value) && value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// The legend's words on the scale: the range of the values and, for a fixed
// scale, what happens beyond it.
std::string scale_words(const Heat& heat, Range values) {
    std::string text =
        value_text(values.first) + " to " + value_text(values.second) + " on this map";
    // The figures are the outer edges of the bins, which can lie beyond the bounds that were
    // given: 3 to 47 reads as 0 to 49.
    if (heat.fixed_scale) {
        text += "; fixed scale " + value_text(heat.scale.front().min) + " to " +
                value_text(heat.scale.back().max) + ", values beyond it take its end colours";
    }
    if (!heat.whole) text += "; each bin runs up to the next one's first value";
    return text;
}

std::optional<Range> range_of(const Values& values) {
    std::optional<Range> range;
    for (const std::optional<double>& value : values) {
        if (!value) continue;
        range = range ? Range{std::min(range->first, *value), std::max(range->second, *value)}
                      : Range{*value, *value};
    }
    return range;
}

// Whole-number bins while every value and bound is whole, as timing always
// is; fractional ones otherwise.
void set_scale(Heat& heat, std::optional<Range> fixed) {
    const std::optional<Range> values = range_of(heat.by_physical);
    // A fixed scale goes before the values; without either, 0 to 0 still gives one bin for the
    // legend.
    const Range chosen = fixed ? *fixed : values ? *values : Range{0, 0};
    // One fractional value is enough to make the scale fractional, even with whole bounds: 4.5
    // would lie between the whole bins 0..4 and 5..9.
    heat.whole = is_whole(chosen.first) && is_whole(chosen.second) &&
                 std::ranges::all_of(heat.by_physical, [](const std::optional<double>& value) {
                     return !value || is_whole(*value);
                 });
    heat.fixed_scale = fixed.has_value();
    heat.scale = heat.whole ? scale_for(static_cast<std::int32_t>(chosen.first),
                                        static_cast<std::int32_t>(chosen.second))
                            : fractional_scale_for(chosen.first, chosen.second);
    // Comes last, as scale_words reads the scale and both flags set above.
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
              Values(map.tile_count()),
              {}};
    // The source's row of the table in physical order.
    const std::vector<std::uint32_t> ids = table_ids(map, IdKind::Physical);
    std::vector<std::int32_t> row(ids.size());
    const std::array<std::uint32_t, 1> source{from.physical};
    fill_rows(of, source, ids, 0, 1, row.data());
    // Position i is taken as physical id i, so the ids must come in rising order from 0 and not
    // outnumber the tiles of the map.
    for (std::size_t i = 0; i < row.size(); ++i) heat.by_physical[i] = row[i];
    heat.description = std::string(quantity.title) + ": " + std::string(quantity.description);
    set_scale(heat, scale);
    return heat;
}

// by_physical is later indexed by physical id, so the caller gives it one entry per tile, empty
// for a tile without a value.
Heat heat_of_values(const std::string& what, Values by_physical, std::optional<Range> scale) {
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
