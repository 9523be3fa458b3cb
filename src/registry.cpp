// The registry of the library's self-checks.
#include "registry.hpp"

#include <array>

#include "talvo_target/memory.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_target {
namespace {

using talvo_runner::adapt;
using talvo_runner::CheckDescriptor;
using talvo_runner::CheckSite;
using talvo_runner::describe;
namespace memory_tests = memory::tests;
namespace topology_tests = topology::tests;

// Where each check function's name stands in its source file; a test reads
// the files to prove these spans.
constexpr CheckSite MEMORY_SPANS_SITE{"src/memory.cpp", 42, 6, 42, 60};
constexpr CheckSite PAIRED_TIME_SITE{"src/topology.cpp", 95, 6, 95, 57};
constexpr CheckSite QUELT_PREFIXES_SITE{"src/topology.cpp", 70, 6, 70, 48};

constexpr CheckDescriptor MEMORY_SPANS = describe(
    "memory::tests::randomized_spans_visit_exactly_their_physical_elements",
    adapt<memory_tests::randomized_spans_visit_exactly_their_physical_elements>, MEMORY_SPANS_SITE);
constexpr CheckDescriptor PAIRED_TIME = describe(
    "topology::tests::randomized_paired_time_is_max_of_both_partner_lanes",
    adapt<topology_tests::randomized_paired_time_is_max_of_both_partner_lanes>, PAIRED_TIME_SITE);
constexpr CheckDescriptor QUELT_PREFIXES = describe(
    "topology::tests::randomized_quelt_prefixes_are_permutations",
    adapt<topology_tests::randomized_quelt_prefixes_are_permutations>, QUELT_PREFIXES_SITE);

// Sorted byte-wise by name.
constexpr std::array<const CheckDescriptor*, 3> REGISTRY = {&MEMORY_SPANS, &PAIRED_TIME,
                                                            &QUELT_PREFIXES};

}  // namespace

talvo_runner::Registry self_checks() {
    return REGISTRY;
}

}  // namespace talvo_target
