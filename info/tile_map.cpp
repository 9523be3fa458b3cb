#include "tile_map.hpp"

#include <stdexcept>

#include "numbers.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_info {

namespace layout = talvo_target::topology::layout;

TileFields fields_of(std::uint16_t physical) {
    return {layout::ROW.get(physical), layout::COLUMN_GROUP.get(physical),
            layout::HALF.get(physical), layout::SIDE.get(physical), layout::LANE.get(physical)};
}

std::uint16_t physical_of(const TileFields& fields) {
    return static_cast<std::uint16_t>(
        fields.row * layout::ROW.weight() + fields.column_group * layout::COLUMN_GROUP.weight() +
        fields.lane * layout::LANE.weight() + fields.side * layout::SIDE.weight());
}

TileMap::TileMap() {
    const auto topology = talvo_target::topology::Topology::quelt();
    const auto count = static_cast<std::uint16_t>(topology.tile_count());
    to_physical_.reserve(count);
    to_logical_.assign(count, 0);
    for (std::uint16_t logical = 0; logical < count; ++logical) {
        const auto physical = topology.physical(logical);
        // The map is a permutation of 0..count-1; anything else is a broken library.
        if (!physical || *physical >= count) throw std::logic_error("the Quelt map is broken");
        to_physical_.push_back(*physical);
        to_logical_[*physical] = logical;
    }
}

Tile TileMap::partner(Tile tile) const {
    return by_physical(static_cast<std::uint16_t>(layout::partner(tile.physical)));
}

std::expected<Tile, std::string> TileMap::find(std::string_view text, IdKind kind) const {
    const char* name = kind == IdKind::Logical ? "logical tile id" : "physical tile id";
    const auto value = parse_named(text, name);
    if (!value) return std::unexpected(value.error());
    if (*value >= tile_count()) {
        return std::unexpected(named(name, text) + " is past the map: ids run from 0 to " +
                               std::to_string(tile_count() - 1));
    }
    const auto id = static_cast<std::uint16_t>(*value);
    return kind == IdKind::Logical ? by_logical(id) : by_physical(id);
}

}  // namespace talvo_info
