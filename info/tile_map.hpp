// The Quelt map both ways, read once from the library, and a tile's fields.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_target/topology.hpp"

namespace talvo_info {

// Which of a tile's two ids the command line gives.
enum class IdKind { Logical, Physical };

struct Tile {
    std::uint16_t logical;
    std::uint16_t physical;
};

// The fields of a physical id: the library's record, the one decoding that
// the records, the selections and the map all use.
using talvo_target::topology::TileFields;
inline TileFields fields_of(std::uint16_t physical) {
    return talvo_target::topology::tile_fields(talvo_target::topology::PhysicalTile(physical));
}
// The physical id at this place of the grid.
std::uint16_t physical_at(std::uint32_t row, std::uint32_t column_group, std::uint32_t side,
                          std::uint32_t lane);

class TileMap {
public:
    // The Quelt map, built through the library's public lookup.
    TileMap();

    std::uint16_t tile_count() const { return static_cast<std::uint16_t>(to_physical_.size()); }
    Tile by_logical(std::uint16_t logical) const { return {logical, to_physical_.at(logical)}; }
    Tile by_physical(std::uint16_t physical) const { return {to_logical_.at(physical), physical}; }
    // The tile that differs from `tile` only in the lane bit.
    Tile partner(Tile tile) const;

    // The tile that `text` names as a `kind` id; on refusal a message naming `text`.
    std::expected<Tile, std::string> find(std::string_view text, IdKind kind) const;

private:
    std::vector<std::uint16_t> to_physical_;
    std::vector<std::uint16_t> to_logical_;
};

}  // namespace talvo_info
