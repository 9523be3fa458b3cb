// Sets of tiles as the command line names them, wherever a tile is taken:
//
//   5          one id              0-63       ids 0 to 63, both included
//   all        every tile          row:3      the tiles of row 3 (also
//   5,9,0-3    a union, in order                group: or column_group:,
//   row:3.half:1   an intersection              half:, side:, lane:; each
//                                               takes N or N-M)
//
// Ids and ranges are logical, or physical when the command says so; field
// filters read the tile's physical id. Each item lists its tiles in id order,
// the union keeps the items' order, and a tile named twice counts once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tile_map.hpp"

namespace talvo_info {

// The tiles `text` selects; on refusal a message naming the bad item. A
// selection that holds no tile is refused too.
std::expected<std::vector<Tile>, std::string> select_tiles(const TileMap& map,
                                                           std::string_view text, IdKind kind);

// One line for help texts: the forms of a selection.
inline constexpr const char* SELECTION_FORMS =
    "an id, A-B (both included), all, a comma-separated union, or field filters row:N, "
    "group:N (or column_group:N), half:N, side:N, lane:N (each also N-M) joined with '.' to "
    "intersect, as row:3.half:1";

}  // namespace talvo_info
