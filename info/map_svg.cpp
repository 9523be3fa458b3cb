// The map as an SVG picture, drawn in three parts: the frame (title, headings,
// numbers), the tiles (each a rectangle labelled with its id, filled by its
// bin of the legend when the map has values, some outlined) and the legend.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "map.hpp"

namespace talvo_info {

namespace {

// Geometry, in pixels. A group is two tiles across (sides) by two down (lanes).
constexpr int TILE_WIDTH = 32;
constexpr int TILE_HEIGHT = 18;
// Taken off the drawn size, not added to the pitch: tiles sit 32 apart and are drawn 31 wide.
constexpr int TILE_GAP = 1;  // white between neighbouring tiles
constexpr int GROUP_GAP = 6;
constexpr int ROW_GAP = 4;
constexpr int HALF_GAP = 24;
constexpr int LEFT = 64;
constexpr int TOP = 96;
constexpr int GROUP_WIDTH = 2 * TILE_WIDTH + GROUP_GAP;
constexpr int ROW_HEIGHT = 2 * TILE_HEIGHT + ROW_GAP;
// The last group has no gap after it, and the halves stand apart by HALF_GAP. With 16 groups and
// 23 rows the grid is 16 * 70 - 6 + 24 = 1138 by 23 * 40 - 4 = 916, which puts the legend at y =
// 1062 in a picture of 1226 by 1162.
constexpr int GRID_WIDTH = static_cast<int>(GRID_GROUPS) * GROUP_WIDTH - GROUP_GAP + HALF_GAP;
constexpr int GRID_HEIGHT = static_cast<int>(GRID_ROWS) * ROW_HEIGHT - ROW_GAP;
constexpr int WIDTH = LEFT + GRID_WIDTH + 24;
constexpr int LEGEND_TOP = TOP + GRID_HEIGHT + 50;
constexpr int SWATCH_WIDTH = 72;
constexpr int SWATCH_HEIGHT = 22;
constexpr int HEIGHT = LEGEND_TOP + 100;

constexpr const char* OUTLINE = "#e8112d";  // the source tile's frame, apart from the ramp
constexpr const char* NEUTRAL[2] = {"#dce6f2", "#f2e6d4"};  // side 0, side 1 without a source

// Groups of the second half are shifted by HALF_GAP: group 7 starts at 64 + 490 = 554, group 8 at
// 64 + 560 + 24 = 648.
int group_x(std::uint32_t group) {
    return LEFT + static_cast<int>(group) * GROUP_WIDTH + (group >= GRID_GROUPS / 2 ? HALF_GAP : 0);
}
int row_y(std::uint32_t row) {
    return TOP + static_cast<int>(row) * ROW_HEIGHT;
}

// Dark fills get white labels.
bool is_dark(const std::string& colour) {
    // A weighted brightness from 0 to 255, with green counting most. #21918c comes to about 111
    // and gets white text, #5ec962 to about 157 and keeps black.
    unsigned r = 0;
    unsigned g = 0;
    unsigned b = 0;
    std::sscanf(colour.c_str(), "#%02x%02x%02x", &r, &g, &b);
    return 0.299 * r + 0.587 * g + 0.114 * b < 140.0;
}

// Inserts the text as it is, so free text must go through escaped first; numbers and the fixed
// words used here need not. y is the baseline, not the top.
void text_at(std::string& svg, int x, int y, const std::string& text, const char* attributes) {
    svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" " + attributes +
           ">" + text + "</text>\n";
}

// Leaves the tag unclosed: the caller ends it at once, as the legend does, or adds content first,
// as draw_tiles does with its tooltip.
std::string rect(const std::string& id, int x, int y, int width, int height,
                 const std::string& fill) {
    return "<rect id=\"" + id + "\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
           "\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
           "\" fill=\"" + fill + "\"";
}

std::string range_text(const Bin& bin) {
    return bin.min == bin.max ? value_text(bin.min)
                              : value_text(bin.min) + " to " + value_text(bin.max);
}

// Escapes text for an SVG text node or attribute.
std::string escaped(std::string_view text) {
    // Works in one pass over the input, so the ampersands it writes itself are not escaped again.
    // Apostrophes are left alone, so an attribute has to use double quotes.
    std::string result;
    for (const char c : text) {
        switch (c) {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            default:
                result += c;
        }
    }
    return result;
}

struct Place {
    int x;
    int y;
};
// The top left corner of a tile. Row 2, group 8, side 1, lane 1 lies at x = 648 + 32 = 680 and y =
// 96 + 80 + 18 = 194.
Place place_of(const TileFields& fields) {
    return {group_x(fields.column_group) + static_cast<int>(fields.side) * TILE_WIDTH,
            row_y(fields.row) + static_cast<int>(fields.lane) * TILE_HEIGHT};
}

// A frame drawn inside a tile's rectangle, so that its fill stays visible.
std::string outline(const std::string& id, Place place, int width, int height, const char* colour,
                    int stroke) {
    // A stroke is centred on its path, half in and half out, so the path is moved in by half the
    // stroke and made smaller by a full one. With stroke 2 a tile of 31 by 17 gets a path of 29 by
    // 15 at offset 1. The halving is in integers, so an odd stroke would sit off centre.
    return "<rect id=\"" + id + "\" x=\"" + std::to_string(place.x + stroke / 2) + "\" y=\"" +
           std::to_string(place.y + stroke / 2) + "\" width=\"" + std::to_string(width - stroke) +
           "\" height=\"" + std::to_string(height - stroke) + "\" fill=\"none\" stroke=\"" +
           colour + "\" stroke-width=\"" + std::to_string(stroke) + "\"/>\n";
}

constexpr const char* HIGHLIGHT = "#111111";  // a highlighted tile's frame
// The same white as the background, so such a tile shows as a bare number.
constexpr const char* NO_VALUE = "#ffffff";   // a tile without a value of the user's

// The frame: background, title, headings, column group and row numbers.
void draw_frame(std::string& svg, const MapView& view) {
    const std::optional<Heat>& heat = view.heat;
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    std::string what = heat ? heat->what : std::string("Quelt tile map");
    if (heat && heat->from)
        what += " (physical " + std::to_string(heat->from->physical) + ", outlined)";
    // A given title replaces the whole line, including the words on the source. Either one is free
    // text and so is escaped.
    text_at(svg, LEFT, 26, escaped(view.title ? *view.title : what),
            "font-size=\"18\" font-weight=\"bold\"");
    text_at(svg, LEFT, 48,
            std::string("Labels are ") + (view.labels == IdKind::Logical ? "logical" : "physical") +
                " tile ids. Each column group holds side 0 and side 1 across, lane 0 above "
                "lane 1.",
            "font-size=\"13\"");
    for (std::uint32_t half = 0; half < 2; ++half) {
        const std::uint32_t first = half * GRID_GROUPS / 2;
        // Halfway between the left edge of the half's first group and the right edge of its last,
        // without the gap after it: (64 + 554 + 64) / 2 = 341 for half 0.
        const int middle =
            (group_x(first) + group_x(first + GRID_GROUPS / 2 - 1) + GROUP_WIDTH - GROUP_GAP) / 2;
        text_at(svg, middle, 70,
                "half " + std::to_string(half) + ": column groups " + std::to_string(first) +
                    " to " + std::to_string(first + GRID_GROUPS / 2 - 1),
                "font-size=\"13\" text-anchor=\"middle\"");
    }
    for (std::uint32_t group = 0; group < GRID_GROUPS; ++group) {
        text_at(svg, group_x(group) + TILE_WIDTH, TOP - 8, std::to_string(group),
                "font-size=\"12\" font-weight=\"bold\" text-anchor=\"middle\"");
    }
    text_at(svg, LEFT - 10, TOP - 8, "row", "font-size=\"12\" text-anchor=\"end\"");
    for (std::uint32_t row = 0; row < GRID_ROWS; ++row) {
        // The boundary of the two lanes plus 5 for the baseline, so that the digits stand near the
        // middle of the row.
        text_at(svg, LEFT - 10, row_y(row) + TILE_HEIGHT + 5, std::to_string(row),
                "font-size=\"12\" font-weight=\"bold\" text-anchor=\"end\"");
    }
}

// The tiles: each a rectangle with its label, filled by its bin, and the
// source and highlighted tiles outlined.
void draw_tiles(std::string& svg, const TileMap& map, const MapView& view) {
    const std::optional<Heat>& heat = view.heat;
    for (std::uint32_t row = 0; row < GRID_ROWS; ++row) {
        for (std::uint32_t group = 0; group < GRID_GROUPS; ++group) {
            for (std::uint32_t side = 0; side < 2; ++side) {
                for (std::uint32_t lane = 0; lane < 2; ++lane) {
                    const std::uint16_t physical = physical_at(row, group, side, lane);
                    const TileFields fields = fields_of(physical);
                    const Tile tile = map.by_physical(physical);
                    // Corners come from the physical id through fields_of and place_of, here and
                    // for the frames below, so a frame lands on its tile.
                    const Place at = place_of(fields);
                    std::string fill = NEUTRAL[side];
                    std::string tooltip = "logical " + std::to_string(tile.logical) +
                                          ", physical " + std::to_string(physical);
                    if (heat) {
                        const std::optional<double> value = heat->by_physical[physical];
                        // The side's neutral fill is replaced for every tile of a heat map. bin_of
                        // is asked only for a tile that has a value; the others turn white.
                        fill = value ? heat->scale[bin_of(heat->scale, *value)].colour : NO_VALUE;
                        tooltip += value ? ": " + value_text(*value) : ": no value";
                    }
                    // The id carries the logical number whichever ids the labels show, so tile-5
                    // names the same tile in both forms.
                    svg += rect("tile-" + std::to_string(tile.logical), at.x, at.y,
                                TILE_WIDTH - TILE_GAP, TILE_HEIGHT - TILE_GAP, fill) +
                           "><title>" + tooltip + "</title></rect>\n";
                    text_at(svg, at.x + (TILE_WIDTH - TILE_GAP) / 2, at.y + 13,
                            std::to_string(label_of(tile, view.labels)),
                            is_dark(fill)
                                ? "font-size=\"10\" text-anchor=\"middle\" fill=\"#ffffff\""
                                : "font-size=\"10\" text-anchor=\"middle\"");
                }
            }
        }
    }
    // SVG paints in document order, so the frames come after all the tiles and lie on top of them.
    if (!view.highlighted.empty()) {
        for (std::uint16_t physical = 0; physical < map.tile_count(); ++physical) {
            if (!view.highlighted[physical]) continue;
            svg += outline("highlight-" + std::to_string(map.by_physical(physical).logical),
                           place_of(fields_of(physical)), TILE_WIDTH - TILE_GAP,
                           TILE_HEIGHT - TILE_GAP, HIGHLIGHT, 2);
        }
    }
    // Drawn last and one pixel further in than a highlight: the highlight covers 0 to 2 pixels
    // from the edge, this one 1 to 3, so a source that is also highlighted shows both colours.
    if (heat && heat->from) {
        const Place at = place_of(fields_of(heat->from->physical));
        svg += outline("source", {at.x + 1, at.y + 1}, TILE_WIDTH - TILE_GAP - 2,
                       TILE_HEIGHT - TILE_GAP - 2, OUTLINE, 2);
    }
}

// The legend: the two side fills of a plain map, or the scale's bins under
// a line that names the quantity and its range; then what the frames mean.
void draw_legend(std::string& svg, const MapView& view) {
    const std::optional<Heat>& heat = view.heat;
    // Where the keys for the frames start; each branch below moves it to the right of its own
    // swatches.
    int key_x = LEFT;
    if (!heat) {
        for (std::uint32_t side = 0; side < 2; ++side) {
            const int x = LEFT + static_cast<int>(side) * 140;
            svg += rect("legend-side-" + std::to_string(side), x, LEGEND_TOP, 28, SWATCH_HEIGHT,
                        NEUTRAL[side]) +
                   "/>\n";
            text_at(svg, x + 36, LEGEND_TOP + 16, "side " + std::to_string(side),
                    "font-size=\"13\"");
        }
        key_x = LEFT + 2 * 140;
    } else {
        // What the values are and their range, then what the quantity means.
        svg += "<text id=\"legend-title\" x=\"" + std::to_string(LEFT) + "\" y=\"" +
               std::to_string(LEGEND_TOP - 12) + "\" font-size=\"13\" font-weight=\"bold\">" +
               escaped(heat->what) + ": " + escaped(heat->range) + "</text>\n";
        svg += "<text id=\"legend-description\" x=\"" + std::to_string(LEFT) + "\" y=\"" +
               std::to_string(LEGEND_TOP + 4) + "\" font-size=\"11\">" +
               escaped(heat->description) + "</text>\n";
        for (std::size_t i = 0; i < heat->scale.size(); ++i) {
            const int x = LEFT + static_cast<int>(i) * (SWATCH_WIDTH + 8);
            svg += rect("legend-" + std::to_string(i), x, LEGEND_TOP + 14, SWATCH_WIDTH,
                        SWATCH_HEIGHT, heat->scale[i].colour) +
                   "/>\n";
            svg += "<text id=\"legend-label-" + std::to_string(i) + "\" x=\"" +
                   std::to_string(x + SWATCH_WIDTH / 2) + "\" y=\"" +
                   std::to_string(LEGEND_TOP + 14 + SWATCH_HEIGHT + 18) +
                   "\" font-size=\"13\" text-anchor=\"middle\">" + range_text(heat->scale[i]) +
                   "</text>\n";
        }
        // Ten bins, the most a scale has, put the keys at 64 + 10 * 80 + 16 = 880, inside the
        // width of 1226.
        key_x = LEFT + static_cast<int>(heat->scale.size()) * (SWATCH_WIDTH + 8) + 16;
    }
    // key_y serves for both the place and the id, so each call must move it on: the first key is
    // key-1077 and the second, if there is one, key-1103.
    int key_y = LEGEND_TOP + 15;
    const auto key = [&](const char* colour, const std::string& words) {
        svg += outline("key-" + std::to_string(key_y), {key_x, key_y}, TILE_WIDTH - TILE_GAP,
                       SWATCH_HEIGHT - 2, colour, 2);
        text_at(svg, key_x + TILE_WIDTH + 8, key_y + 15, words, "font-size=\"13\"");
        key_y += SWATCH_HEIGHT + 4;
    };
    if (heat && heat->from)
        key(OUTLINE, "logical tile " + std::to_string(heat->from->logical) + ", the source");
    if (!view.highlighted.empty()) key(HIGHLIGHT, "highlighted tiles");
}

}  // namespace

std::string map_svg(const TileMap& map, const MapView& view) {
    // Width, height and viewBox agree, so one unit of the geometry above is one pixel.
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        std::to_string(WIDTH) + "\" height=\"" + std::to_string(HEIGHT) + "\" viewBox=\"0 0 " +
        std::to_string(WIDTH) + " " + std::to_string(HEIGHT) +
        "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n";
    // The frame must come first, as its white background covers all that was drawn before it.
    draw_frame(svg, view);
    draw_tiles(svg, map, view);
    draw_legend(svg, view);
    return svg + "</svg>\n";
}

}  // namespace talvo_info
