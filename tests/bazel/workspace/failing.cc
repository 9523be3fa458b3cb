// A check that fails, in its own file so that only one target carries it.
#include <cstddef>

#include "talvo_base/assert.hpp"
#include "talvo_runner/check.hpp"
#include "talvo_target/talvo_target.hpp"

namespace quelt {

TALVO_CHECK_MODULE("quelt");

TALVO_CHECK(counts_one_tile_too_many) {
    TALVO_ASSERT_EQ(talvo_target::topology::Topology::quelt().tile_count(), std::size_t{1473});
}

}  // namespace quelt
