// A consumer's check executable, written only with the public headers and
// markers. The add_subdirectory and find_package projects both build it and
// hand its checks to CTest with talvo_discover_checks.
// Its main is talvo_target::runner_main.
#include <cstddef>

#include "talvo_base/assert.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_runner/check.hpp"
#include "talvo_target/talvo_target.hpp"

namespace consumer {

TALVO_CHECK_MODULE("consumer");

TALVO_CHECK(quelt_maps_every_tile) {
    const auto topology = talvo_target::topology::Topology::quelt();
    TALVO_ASSERT_EQ(topology.tile_count(), std::size_t{talvo_target::topology::QUELT_TILE_COUNT});
}

TALVO_CHECK_MUST_FAIL(lookup_past_the_map_fails, "Tile(1472)") {
    (void)talvo_base::value_of(talvo_target::topology::Topology::quelt().physical(1472));
}

TALVO_CHECK_IGNORED(not_run_by_default, "shows that ignored checks stay out of CTest runs") {
    talvo_base::fail("an ignored check ran");
}

// CTest must carry this name through unchanged: quotes, a backslash, a tab,
// a semicolon and brackets.
TALVO_CHECK_FN(odd_name) {}
const talvo_runner::Registration odd_name_check{talvo_runner::describe(
    "consumer::odd \"name\" \\ \t; [x]]=]", talvo_runner::adapt<odd_name>, odd_name_site)};

}  // namespace consumer
