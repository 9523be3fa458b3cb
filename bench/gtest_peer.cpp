// The peer that bench/run.sh times beside our runner: Google Test running
// the very same three self-check functions (same seeds, iterations,
// generator and library calls) as three tests, and 200 empty tests beside
// check_fixture's fixture::many checks.
//
//   gtest_peer --gtest_filter='SelfChecks.*'   # against talvo_checks
//   gtest_peer --gtest_filter='Many.*'         # against check_fixture fixture::many
#include <gtest/gtest.h>

#include "talvo_target/memory.hpp"
#include "talvo_target/topology.hpp"

namespace {

// A check fails by throwing talvo_base::Failure after writing its report;
// Google Test counts an escaping exception as a failed test.
TEST(SelfChecks, RandomizedSpansVisitExactlyTheirPhysicalElements) {
    talvo_target::memory::tests::randomized_spans_visit_exactly_their_physical_elements();
}

TEST(SelfChecks, RandomizedPairedTimeIsMaxOfBothPartnerLanes) {
    talvo_target::topology::tests::randomized_paired_time_is_max_of_both_partner_lanes();
}

TEST(SelfChecks, RandomizedQueltPrefixesArePermutations) {
    talvo_target::topology::tests::randomized_quelt_prefixes_are_permutations();
}

// Many.Check000 to Many.Check199: tests that pass at once.
// clang-format off
#define PEER_EMPTY_TEST(n) TEST(Many, Check##n) {}
#define PEER_TEN_EMPTY_TESTS(n) \
    PEER_EMPTY_TEST(n##0) PEER_EMPTY_TEST(n##1) PEER_EMPTY_TEST(n##2) PEER_EMPTY_TEST(n##3) \
    PEER_EMPTY_TEST(n##4) PEER_EMPTY_TEST(n##5) PEER_EMPTY_TEST(n##6) PEER_EMPTY_TEST(n##7) \
    PEER_EMPTY_TEST(n##8) PEER_EMPTY_TEST(n##9)
#define PEER_HUNDRED_EMPTY_TESTS(n) \
    PEER_TEN_EMPTY_TESTS(n##0) PEER_TEN_EMPTY_TESTS(n##1) PEER_TEN_EMPTY_TESTS(n##2) \
    PEER_TEN_EMPTY_TESTS(n##3) PEER_TEN_EMPTY_TESTS(n##4) PEER_TEN_EMPTY_TESTS(n##5) \
    PEER_TEN_EMPTY_TESTS(n##6) PEER_TEN_EMPTY_TESTS(n##7) PEER_TEN_EMPTY_TESTS(n##8) \
    PEER_TEN_EMPTY_TESTS(n##9)
// clang-format on

PEER_HUNDRED_EMPTY_TESTS(0)
PEER_HUNDRED_EMPTY_TESTS(1)

}  // namespace
