#include "talvo_target/topology.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <ranges>
#include <vector>

#include "seeded_generator.hpp"
#include "talvo_base/assert.hpp"
#include "talvo_base/render.hpp"

namespace talvo_target::topology {

// The map's last tile and the first id past it, pinned where the map is built.
static_assert(quelt_logical_to_physical(QUELT_TILE_COUNT - 1) == 63);
static_assert(quelt_logical_to_physical(QUELT_TILE_COUNT) == quelt_logical_to_physical(2));
static_assert(detail::quelt_physical_to_logical(63) == QUELT_TILE_COUNT - 1);
static_assert(detail::quelt_physical_to_logical(1409) == 46);

std::ostream& operator<<(std::ostream& os, const TopologyError& error) {
    switch (error.kind) {
        case TopologyError::Kind::InvalidMapping:
            return os << "InvalidMapping";
        case TopologyError::Kind::Tile:
            talvo_base::write_tuple_form(os, "Tile", error.tile);
            return os;
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, LogicalTile tile) {
    talvo_base::write_tuple_form(os, "LogicalTile", tile.id());
    return os;
}

std::ostream& operator<<(std::ostream& os, PhysicalTile tile) {
    talvo_base::write_tuple_form(os, "PhysicalTile", tile.id());
    return os;
}

std::ostream& operator<<(std::ostream& os, const TileFields& fields) {
    talvo_base::RecordForm(os, "TileFields")
        .field("row", fields.row)
        .field("column_group", fields.column_group)
        .field("half", fields.half)
        .field("side", fields.side)
        .field("lane", fields.lane)
        .field("partner", fields.partner);
    return os;
}

Topology Topology::quelt() {
    // Sized first and then filled by index: without push_back's capacity
    // test the loop has no branch and vectorises.
    std::vector<std::uint16_t> map(QUELT_TILE_COUNT);
    for (std::uint16_t logical = 0; logical < QUELT_TILE_COUNT; ++logical) {
        map[logical] = quelt_logical_to_physical(logical);
    }
    return Topology(std::move(map));
}

}  // namespace talvo_target::topology

namespace talvo_target::topology::tests {

using talvo_target::detail::SeededGenerator;

void randomized_quelt_prefixes_are_permutations() {
    const Topology topology = Topology::quelt();
    SeededGenerator random(0x746F706F6C6F6779);  // "topology"
    // The ids of a prefix as an ordered set: sorted, each once. A sorted
    // vector, reused by every iteration, holds the same set as a tree would,
    // without a node to allocate and free per id.
    std::vector<std::uint16_t> physical;
    physical.reserve(topology.tile_count());
    for ([[maybe_unused]] int iteration : std::views::iota(0, 128)) {
        const std::size_t count = random.closed<std::size_t>(1, topology.tile_count());
        physical.clear();
        for (std::size_t logical : std::views::iota(std::size_t{0}, count)) {
            const auto narrowed = static_cast<std::uint16_t>(logical);
            physical.push_back(talvo_base::value_of(topology.physical(narrowed)));
        }
        std::ranges::sort(physical);
        physical.erase(std::ranges::unique(physical).begin(), physical.end());
        TALVO_ASSERT_EQ(physical.size(), count);
        const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
        for (std::uint16_t tile : physical) {
            TALVO_ASSERT(tile < tile_count);
        }
    }
}

void randomized_paired_time_is_max_of_both_partner_lanes() {
    SeededGenerator random(0x786368675f74696d);  // "xchg_tim"
    for ([[maybe_unused]] int iteration : std::views::iota(0, 512)) {
        const std::uint32_t source =
            quelt_logical_to_physical(random.half_open<std::uint16_t>(0, QUELT_TILE_COUNT));
        const std::uint32_t destination =
            quelt_logical_to_physical(random.half_open<std::uint16_t>(0, QUELT_TILE_COUNT));
        const std::int32_t left = paired_time_to_mux(source, destination);
        const std::int32_t to_destination = time_to_mux(source, destination);
        const std::int32_t to_partner = time_to_mux(source, destination ^ 2u);
        const std::int32_t right = std::max(to_destination, to_partner);
        TALVO_ASSERT_EQ(left, right);
    }
}

}  // namespace talvo_target::topology::tests
