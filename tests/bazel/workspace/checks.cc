// Checks of the Quelt map, registered with the project's markers.
#include <cstddef>
#include <cstdint>

#include "talvo_base/assert.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_runner/check.hpp"
#include "talvo_target/talvo_target.hpp"

namespace quelt {

using talvo_target::topology::Topology;

// Exercises the logical-to-physical map of Quelt at its size, both ends, one id past the end and
// one id in between, with a full sweep kept aside. Lookups go through value_of, so one that holds
// an error fails its check.
TALVO_CHECK_MODULE("quelt");

TALVO_CHECK(maps_every_tile) {
    TALVO_ASSERT_EQ(Topology::quelt().tile_count(),
                    std::size_t{talvo_target::topology::QUELT_TILE_COUNT});
}

// Ids end at 1471; the error has to name the id that was asked for.
TALVO_CHECK_MUST_FAIL(lookup_past_the_map_fails, "Tile(1472)") {
    (void)talvo_base::value_of(Topology::quelt().physical(1472));
}

TALVO_CHECK(first_tile_maps) {
    (void)talvo_base::value_of(Topology::quelt().physical(0));
}

TALVO_CHECK(last_tile_maps) {
    (void)talvo_base::value_of(Topology::quelt().physical(1471));
}

// Ids come in lane pairs: 5 is lane 1 of pair 2, in row 2 of the first column, so 2 * 64 + 2 =
// 130.
TALVO_CHECK(logical_5_is_physical_130) {
    TALVO_ASSERT_EQ(talvo_base::value_of(Topology::quelt().physical(5)), std::uint16_t{130});
}

TALVO_CHECK_IGNORED(slow_sweep, "runs only when asked for") {
    for (std::uint16_t tile = 0; tile < talvo_target::topology::QUELT_TILE_COUNT; ++tile)
        (void)talvo_base::value_of(Topology::quelt().physical(tile));
}

}  // namespace quelt
