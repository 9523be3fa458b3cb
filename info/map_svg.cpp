// The map as an SVG picture: the grid of tiles, each a rectangle labelled
// with its logical id, filled by its bin of the legend when the map has a
// source tile, and the legend below the grid.
#include <array>
#include <cstdio>
#include <string>

#include "map.hpp"

namespace talvo_info {

namespace {

// Geometry, in pixels. A group is two tiles across (sides) by two down (lanes).
constexpr int TILE_WIDTH = 32;
constexpr int TILE_HEIGHT = 18;
constexpr int TILE_GAP = 1;  // white between neighbouring tiles
constexpr int GROUP_GAP = 6;
constexpr int ROW_GAP = 4;
constexpr int HALF_GAP = 24;
constexpr int LEFT = 64;
constexpr int TOP = 96;
// This is the distance from one group to the next, 2 * 32 + 6 = 70, so it includes the gap after
// the group. Code that needs a group's right edge has to take GROUP_GAP off again.
constexpr int GROUP_WIDTH = 2 * TILE_WIDTH + GROUP_GAP;
constexpr int ROW_HEIGHT = 2 * TILE_HEIGHT + ROW_GAP;
// The last group has no gap after it, and the space between the halves is added once: 16 * 70 - 6
// + 24 = 1138.
constexpr int GRID_WIDTH = static_cast<int>(GRID_GROUPS) * GROUP_WIDTH - GROUP_GAP + HALF_GAP;
constexpr int GRID_HEIGHT = static_cast<int>(GRID_ROWS) * ROW_HEIGHT - ROW_GAP;
constexpr int WIDTH = LEFT + GRID_WIDTH + 24;
constexpr int LEGEND_TOP = TOP + GRID_HEIGHT + 34;
constexpr int SWATCH_WIDTH = 72;
constexpr int SWATCH_HEIGHT = 22;
// The legend's lowest text has its baseline 54 below LEGEND_TOP, so 84 leaves a margin under it.
constexpr int HEIGHT = LEGEND_TOP + 84;

constexpr const char* OUTLINE = "#e8112d";  // the source tile's frame, apart from the ramp
constexpr const char* NEUTRAL[2] = {"#dce6f2", "#f2e6d4"};  // side 0, side 1 without a source

// Groups of the second half move right by HALF_GAP. Group 7 starts at 64 + 490 = 554 and group 8
// at 64 + 560 + 24 = 648. Everything placed by column must go through here, or it would miss that
// shift.
int group_x(std::uint32_t group) {
    return LEFT + static_cast<int>(group) * GROUP_WIDTH + (group >= GRID_GROUPS / 2 ? HALF_GAP : 0);
}
int row_y(std::uint32_t row) {
    return TOP + static_cast<int>(row) * ROW_HEIGHT;
}

// Dark fills get white labels.
bool is_dark(const std::string& colour) {
    // The zeros stand if the text is not a "#rrggbb" colour, which then counts as dark. Green
    // weighs most in the sum, as it does in perceived brightness: "#21918c" comes to about 111 and
    // gets white text, "#5ec962" to about 157 and keeps black.
    unsigned r = 0;
    unsigned g = 0;
    unsigned b = 0;
    std::sscanf(colour.c_str(), "#%02x%02x%02x", &r, &g, &b);
    return 0.299 * r + 0.587 * g + 0.114 * b < 140.0;
}

// The text and attributes go in unescaped, so callers must pass none of XML's special characters
// in the text. In SVG, y is the baseline of the text and not its top.
void text_at(std::string& svg, int x, int y, const std::string& text, const char* attributes) {
    svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" " + attributes +
           ">" + text + "</text>\n";
}

// The tag is left open on purpose. The caller ends it with "/>", or with ">" and a child element
// such as the tile's tooltip.
std::string rect(const std::string& id, int x, int y, int width, int height,
                 const std::string& fill) {
    return "<rect id=\"" + id + "\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
           "\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
           "\" fill=\"" + fill + "\"";
}

// Bins of width one show a single number, "3" and not "3 to 3". Wider ones read like "10 to 19".
std::string range_text(const Bin& bin) {
    return bin.min == bin.max ? std::to_string(bin.min)
                              : std::to_string(bin.min) + " to " + std::to_string(bin.max);
}

}  // namespace

// SVG paints elements in the order they are written, so the order of the steps matters: the white
// background first, then a tile before its label, and the source outline after all tiles.
std::string map_svg(const TileMap& map, const std::optional<Heat>& heat) {
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        std::to_string(WIDTH) + "\" height=\"" + std::to_string(HEIGHT) + "\" viewBox=\"0 0 " +
        std::to_string(WIDTH) + " " + std::to_string(HEIGHT) +
        "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n"
        "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

    const std::string what =
        heat ? std::string(heat->of == TableKind::Paired ? "Paired time" : "Time") +
                   " to mux from logical tile " + std::to_string(heat->from.logical) +
                   " (physical " + std::to_string(heat->from.physical) + ", outlined)"
             : std::string("Quelt tile map");
    text_at(svg, LEFT, 26, what, "font-size=\"18\" font-weight=\"bold\"");
    text_at(svg, LEFT, 48,
            "Labels are logical tile ids. Each column group holds side 0 and side 1 across, "
            "lane 0 above lane 1.",
            "font-size=\"13\"");

    // Column group numbers over the groups, halves over them, rows down the left.
    for (std::uint32_t half = 0; half < 2; ++half) {
        const std::uint32_t first = half * GRID_GROUPS / 2;
        // Halfway between the left edge of the half's first group and the right edge of its last,
        // with the trailing gap taken off. For half 0 that is (64 + 554 + 70 - 6) / 2 = 341.
        const int middle =
            (group_x(first) + group_x(first + GRID_GROUPS / 2 - 1) + GROUP_WIDTH - GROUP_GAP) / 2;
        text_at(svg, middle, 70,
                "half " + std::to_string(half) + ": column groups " + std::to_string(first) +
                    " to " + std::to_string(first + GRID_GROUPS / 2 - 1),
                "font-size=\"13\" text-anchor=\"middle\"");
    }
    for (std::uint32_t group = 0; group < GRID_GROUPS; ++group) {
        // One tile width into the group is the seam between side 0 and side 1, so the number is
        // centred over both.
        text_at(svg, group_x(group) + TILE_WIDTH, TOP - 8, std::to_string(group),
                "font-size=\"12\" font-weight=\"bold\" text-anchor=\"middle\"");
    }
    text_at(svg, LEFT - 10, TOP - 8, "row", "font-size=\"12\" text-anchor=\"end\"");
    for (std::uint32_t row = 0; row < GRID_ROWS; ++row) {
        // The row's two lanes meet TILE_HEIGHT below its top. The extra 5 lowers the baseline so
        // that the digits sit about level with that seam.
        text_at(svg, LEFT - 10, row_y(row) + TILE_HEIGHT + 5, std::to_string(row),
                "font-size=\"12\" font-weight=\"bold\" text-anchor=\"end\"");
    }

    // The tiles.
    for (std::uint32_t row = 0; row < GRID_ROWS; ++row) {
        for (std::uint32_t group = 0; group < GRID_GROUPS; ++group) {
            for (std::uint32_t side = 0; side < 2; ++side) {
                for (std::uint32_t lane = 0; lane < 2; ++lane) {
                    const std::uint16_t physical = physical_at({row, group, side, lane});
                    const Tile tile = map.by_physical(physical);
                    const int x = group_x(group) + static_cast<int>(side) * TILE_WIDTH;
                    const int y = row_y(row) + static_cast<int>(lane) * TILE_HEIGHT;
                    // The side colour is only the starting value. A heat colour replaces it before
                    // is_dark looks at fill, so the label's contrast follows what is really drawn.
                    std::string fill = NEUTRAL[side];
                    std::string tooltip = "logical " + std::to_string(tile.logical) +
                                          ", physical " + std::to_string(physical);
                    if (heat) {
                        const std::int32_t value = heat->by_physical[physical];
                        // heat_from built the scale from these same values, so the lookup finds a
                        // real bin and not the fallback of bin_of.
                        fill = heat->scale[bin_of(heat->scale, value)].colour;
                        tooltip += ": " + std::to_string(value);
                    }
                    // The gap comes out of the tile's own size: a 31 by 17 rectangle on a 32 by 18
                    // pitch. The id uses the logical number although the position comes from the
                    // physical one. The title child is what viewers show as a tooltip.
                    svg += rect("tile-" + std::to_string(tile.logical), x, y, TILE_WIDTH - TILE_GAP,
                                TILE_HEIGHT - TILE_GAP, fill) +
                           "><title>" + tooltip + "</title></rect>\n";
                    text_at(
                        svg, x + (TILE_WIDTH - TILE_GAP) / 2, y + 13, std::to_string(tile.logical),
                        is_dark(fill) ? "font-size=\"10\" text-anchor=\"middle\" fill=\"#ffffff\""
                                      : "font-size=\"10\" text-anchor=\"middle\"");
                }
            }
        }
    }

    // The plain map ends in this branch. Everything after it reads heat without checking again, so
    // the return must stay.
    if (!heat) {
        // The two fills of the plain map.
        for (std::uint32_t side = 0; side < 2; ++side) {
            const int x = LEFT + static_cast<int>(side) * 140;
            svg += rect("legend-side-" + std::to_string(side), x, LEGEND_TOP, 28, SWATCH_HEIGHT,
                        NEUTRAL[side]) +
                   "/>\n";
            text_at(svg, x + 36, LEGEND_TOP + 16, "side " + std::to_string(side),
                    "font-size=\"13\"");
        }
        return svg + "</svg>\n";
    }

    // The source tile, outlined inside its rectangle so its fill stays visible.
    const std::uint16_t source = heat->from.physical;
    // Goes back from the physical id to the grid place, so the tile loop need not remember where
    // the source was.
    const TileFields fields = fields_of(source);
    // A stroke is centred on its path, so a 2-pixel one reaches 1 pixel to each side. Moving the
    // frame in by 1 and making it 2 smaller, 29 by 15, puts its outer edge exactly on the edge of
    // the 31 by 17 tile.
    svg += "<rect id=\"source\" x=\"" +
           std::to_string(group_x(fields.column_group) +
                          static_cast<int>(fields.side) * TILE_WIDTH + 1) +
           "\" y=\"" +
           std::to_string(row_y(fields.row) + static_cast<int>(fields.lane) * TILE_HEIGHT + 1) +
           "\" width=\"" + std::to_string(TILE_WIDTH - TILE_GAP - 2) + "\" height=\"" +
           std::to_string(TILE_HEIGHT - TILE_GAP - 2) + "\" fill=\"none\" stroke=\"" +
           std::string(OUTLINE) + "\" stroke-width=\"2\"/>\n";

    text_at(svg, LEFT, LEGEND_TOP + 4,
            std::string(heat->of == TableKind::Paired ? "paired time" : "time") +
                " to mux from logical tile " + std::to_string(heat->from.logical) +
                " (lower is sooner)",
            "font-size=\"13\" font-weight=\"bold\"");
    for (std::size_t i = 0; i < heat->scale.size(); ++i) {
        // Swatches are 80 pixels apart. With the most bins scale_for makes, ten, the last one
        // starts at 784 and ends at 856, which leaves room for the key to the right of it.
        const int x = LEFT + static_cast<int>(i) * (SWATCH_WIDTH + 8);
        // The number in the id is the bin's index, the same one bin_of returns for a tile.
        svg += rect("legend-" + std::to_string(i), x, LEGEND_TOP + 14, SWATCH_WIDTH, SWATCH_HEIGHT,
                    heat->scale[i].colour) +
               "/>\n";
        svg += "<text id=\"legend-label-" + std::to_string(i) + "\" x=\"" +
               std::to_string(x + SWATCH_WIDTH / 2) + "\" y=\"" +
               std::to_string(LEGEND_TOP + 14 + SWATCH_HEIGHT + 18) +
               "\" font-size=\"13\" text-anchor=\"middle\">" + range_text(heat->scale[i]) +
               "</text>\n";
    }
    // What the frame means, after the last swatch.
    const int key_x = LEFT + static_cast<int>(heat->scale.size()) * (SWATCH_WIDTH + 8) + 16;
    // The same inset as for the source tile, here against the swatch height, so the outer edges of
    // the frame line up with the swatches beside it.
    svg += "<rect x=\"" + std::to_string(key_x + 1) + "\" y=\"" + std::to_string(LEGEND_TOP + 15) +
           "\" width=\"" + std::to_string(TILE_WIDTH - TILE_GAP - 2) + "\" height=\"" +
           std::to_string(SWATCH_HEIGHT - 2) + "\" fill=\"none\" stroke=\"" + OUTLINE +
           "\" stroke-width=\"2\"/>\n";
    text_at(svg, key_x + TILE_WIDTH + 8, LEGEND_TOP + 30,
            "logical tile " + std::to_string(heat->from.logical) + ", the source",
            "font-size=\"13\"");
    return svg + "</svg>\n";
}

}  // namespace talvo_info
