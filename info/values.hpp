// The user's own per-tile values for a map: a CSV of `tile,value` lines (an
// optional header line first; tiles left out have no value) or an .npy array
// of 1472 integers or floats indexed by tile id. Ids are logical, or physical;
// values are finite numbers, whole or fractional.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tile_map.hpp"

namespace talvo_info {

// The values by physical id; on refusal a message naming the file and the bad item.
std::expected<std::vector<std::optional<double>>, std::string> read_values(const TileMap& map,
                                                                           const std::string& path,
                                                                           IdKind kind);

}  // namespace talvo_info
