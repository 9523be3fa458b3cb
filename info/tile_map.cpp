/*
 * Builds the tile map in both directions from the library and answers lookups by either id. The
 * constructor fills both arrays in step, so the position in each is the id being looked up, and it
 * throws rather than leave a map with gaps. The other methods only read them.
 */
#include "tile_map.hpp"

#include <stdexcept>

#include "numbers.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_info {

namespace layout = talvo_target::topology::layout;

// A sum of fields times their weights. Nothing is checked here, so each argument must lie within
// its field's range, or it spills into another field and names a different tile.
std::uint16_t physical_at(std::uint32_t row, std::uint32_t column_group, std::uint32_t side,
                          std::uint32_t lane) {
    return static_cast<std::uint16_t>(row * layout::ROW.weight() +
                                      column_group * layout::COLUMN_GROUP.weight() +
                                      lane * layout::LANE.weight() + side * layout::SIDE.weight());
}

TileMap::TileMap() {
    const auto topology = talvo_target::topology::Topology::quelt();
    const auto count = static_cast<std::uint16_t>(topology.tile_count());
    to_physical_.reserve(count);
    to_logical_.reserve(count);
    for (std::uint16_t id = 0; id < count; ++id) {
        const auto physical = topology.physical(id);
        const auto logical = topology.logical(id);
        // The map is a permutation of 0..count-1; anything else is a broken library.
        if (!physical || *physical >= count || !logical) {
            throw std::logic_error("the Quelt map is broken");
        }
        to_physical_.push_back(*physical);
        to_logical_.push_back(*logical);
    }
}

Tile TileMap::partner(Tile tile) const {
    return by_physical(fields_of(tile.physical).partner.id());
}

std::expected<Tile, std::string> TileMap::find(std::string_view text, IdKind kind) const {
    const char* name = kind == IdKind::Logical ? "logical tile id" : "physical tile id";
    const auto value = parse_named(text, name);
    if (!value) return std::unexpected(value.error());
    // Checked before the cast to 16 bits, which would turn 65536 into tile 0.
    if (*value >= tile_count()) {
        return std::unexpected(named(name, text) + " is past the map: ids run from 0 to " +
                               std::to_string(tile_count() - 1));
    }
    const auto id = static_cast<std::uint16_t>(*value);
    return kind == IdKind::Logical ? by_logical(id) : by_physical(id);
}

}  // namespace talvo_info
