/*
 * Checks the seeded generator from its raw 64-bit stream up to the bounded draws built on it. The
 * stream is compared with reference values; the draws are checked for staying in range, reaching
 * their ends, coping with very wide ranges and being roughly even. Seeds are fixed, so each test
 * sees the same draws on each run, and the statistical bounds either hold or fail for good until
 * the generator changes.
 */
#include "seeded_generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>

#include "base/failure_capture.hpp"

namespace talvo_target::detail {
namespace {

// The stream for a seed, worked out apart from this code from the published
// SplitMix64 and xoshiro256** algorithms. It fixes what the checks draw.
TEST(SeededGenerator, StreamMatchesTheReferenceAlgorithm) {
    // A seed and the first three raw draws it must give. Any change to the seeding or to the step
    // shows up here, and would also change the inputs of checks that draw from a fixed seed.
    struct Case {
        std::uint64_t seed;
        std::array<std::uint64_t, 3> first;
    };
    const Case cases[] = {
        {0, {0x99ec5f36cb75f2b4, 0xbf6e1f784956452a, 0x1a5f849d4933e6e0}},
        {0x746F706F6C6F6779, {0x3915879e04eaf033, 0xd263363627c24164, 0xf01b0d850454ace0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        SeededGenerator random(c.seed);
        for (std::uint64_t expected : c.first) EXPECT_EQ(random.next_u64(), expected);
    }
    // Drawing in a constant expression keeps both the constructor and next_u64 usable at compile
    // time.
    static_assert(SeededGenerator(0).next_u64() == 0x99ec5f36cb75f2b4);
}

TEST(SeededGenerator, HalfOpenDrawsStayBelowTheEndAndReachEveryValue) {
    SeededGenerator random(1);
    std::set<std::uint16_t> seen;
    // With four possible values, 1000 draws leave practically no chance of missing one, so the set
    // comparison tests that 5 and 8 are both reachable.
    for (int i = 0; i < 1000; ++i) {
        const std::uint16_t value = random.half_open<std::uint16_t>(5, 9);
        ASSERT_GE(value, 5);
        ASSERT_LT(value, 9);
        seen.insert(value);
    }
    EXPECT_EQ(seen, (std::set<std::uint16_t>{5, 6, 7, 8}));
    for (int i = 0; i < 1000; ++i) ASSERT_LT(random.half_open<std::uint16_t>(0, 1472), 1472);
    for (int i = 0; i < 1000; ++i) ASSERT_LT(random.half_open<std::uint32_t>(0, 0x27000), 0x27000u);
    // The narrowest range allowed here: 8 is excluded, which leaves 7 as the one possible result.
    EXPECT_EQ(random.half_open<std::uint32_t>(7, 8), 7u);
}

TEST(SeededGenerator, ClosedDrawsReachBothEnds) {
    SeededGenerator random(2);
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t value = random.closed<std::uint32_t>(10, 13);
        ASSERT_GE(value, 10u);
        ASSERT_LE(value, 13u);
        seen.insert(value);
    }
    EXPECT_EQ(seen, (std::set<std::uint32_t>{10, 11, 12, 13}));
    for (int i = 0; i < 1000; ++i) {
        const std::size_t value = random.closed<std::size_t>(1, 1472);
        ASSERT_GE(value, 1u);
        ASSERT_LE(value, 1472u);
    }
    // Equal ends are valid for a closed range and give that single value, whereas a half-open
    // range with equal ends is empty and fails.
    EXPECT_EQ(random.closed<std::size_t>(1, 1), 1u);
    EXPECT_EQ(random.closed<std::uint32_t>(0, 0), 0u);
}

// Ranges as wide as the type: no overflow of the range size, and the draws vary.
TEST(SeededGenerator, WholeTypeRanges) {
    SeededGenerator random(3);
    std::set<std::uint64_t> seen16;
    std::set<std::uint64_t> seen32;
    std::set<std::uint64_t> seen64;
    std::set<std::uint64_t> seen_upper;
    for (int i = 0; i < 64; ++i) {
        seen16.insert(random.closed<std::uint16_t>(0, std::numeric_limits<std::uint16_t>::max()));
        seen32.insert(random.closed<std::uint32_t>(0, std::numeric_limits<std::uint32_t>::max()));
        // This range holds 2^64 values, one more than 64 bits can count, so computing high - low +
        // 1 would wrap to 0.
        seen64.insert(random.closed<std::size_t>(0, std::numeric_limits<std::size_t>::max()));
        const std::uint64_t upper = random.half_open<std::uint64_t>(
            std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max());
        ASSERT_GE(upper, std::uint64_t{1} << 63);
        ASSERT_LT(upper, std::numeric_limits<std::uint64_t>::max());
        seen_upper.insert(upper);
    }
    // Among 65536 values, 64 draws may well repeat one, so this bound leaves slack. In the wider
    // ranges below a repeat is so unlikely that all 64 must differ.
    EXPECT_GT(seen16.size(), 50u);
    EXPECT_EQ(seen32.size(), 64u);
    EXPECT_EQ(seen64.size(), 64u);
    EXPECT_EQ(seen_upper.size(), 64u);
}

// A range just over half of 2^64 rejects about half of all raw draws; what is
// kept must still land in range, about half of it in the lower half.
TEST(SeededGenerator, LargeRangesUseTheirWholeSpan) {
    SeededGenerator random(4);
    // Only one whole copy of 2^63 + 1 values fits into 2^64. The remaining 2^63 - 1 raw values
    // can't be shared out evenly, which is why they are rejected.
    const std::uint64_t end = (std::uint64_t{1} << 63) + 1;
    int low_half = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t value = random.half_open<std::uint64_t>(0, end);
        ASSERT_LT(value, end);
        // 2^62 is the middle of the range, so about 500 of the 1000 draws should fall below it;
        // the bounds allow 100 either way.
        low_half += value < (std::uint64_t{1} << 62) ? 1 : 0;
    }
    EXPECT_GT(low_half, 400);
    EXPECT_LT(low_half, 600);
}

// A loose bucket count; the seed is fixed, so the outcome is too.
TEST(SeededGenerator, SmallRangeIsRoughlyUniform) {
    SeededGenerator random(5);
    std::array<int, 6> counts{};
    // 60000 draws over six values average 10000 each, and the bounds below allow a tenth either
    // way.
    for (int i = 0; i < 60000; ++i) ++counts[random.half_open<std::uint32_t>(0, 6)];
    for (int count : counts) {
        EXPECT_GT(count, 9000);
        EXPECT_LT(count, 11000);
    }
}

// The two preconditions differ: half_open needs low < high, so 5, 5 already fails, while closed
// accepts equal ends and needs 6, 5 to fail. The messages contain the condition's source text, so
// renaming a parameter there changes them.
TEST(SeededGenerator, EmptyRangesFail) {
    const auto half_open = talvo_test::capture_failure([] {
        SeededGenerator random(6);
        (void)random.half_open<std::uint32_t>(5, 5);
    });
    // A capture without a value means nothing failed, so this has to stop the test before the
    // message is read.
    ASSERT_TRUE(half_open.has_value());
    EXPECT_EQ(half_open->message, "assertion failed: low < high");
    const auto closed = talvo_test::capture_failure([] {
        SeededGenerator random(6);
        (void)random.closed<std::uint32_t>(6, 5);
    });
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->message, "assertion failed: low <= high");
}

}  // namespace
}  // namespace talvo_target::detail
