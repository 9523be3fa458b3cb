/*
 * Checks which memory elements a span of 32-bit words touches, given its byte address and word
 * count. Addresses below 0x80000 fall into 32 plain elements of 0x4000 bytes, and those above into
 * interleaved elements of 0x8000 bytes, numbered from 0 again. The span's end is cut at
 * 0xFFFFFFFF, which is itself excluded. The sequence can be read through next() or a range-for,
 * and the tests compare both with fixed lists and with a byte-by-byte count.
 */
#include "talvo_target/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <set>
#include <vector>

#include "talvo_base/render.hpp"

namespace talvo_target::memory {
namespace {

static_assert(std::input_iterator<MemoryElements::Iterator>);
static_assert(std::ranges::input_range<MemoryElements>);
// The kind decides before the index: the last plain element sorts ahead of the first interleaved
// one.
static_assert(MemoryElement{false, 31} < MemoryElement{true, 0});
static_assert(MemoryElement{true, 0} < MemoryElement{true, 1});
static_assert(MemoryElement{false, 19} == MemoryElement{false, 19});
static_assert(MemoryElement{false, 19} != MemoryElement{true, 19});

// The whole sequence, element by element through next().
std::vector<MemoryElement> collect(MemoryElements elements) {
    std::vector<MemoryElement> out;
    while (std::optional<MemoryElement> element = elements.next()) out.push_back(*element);
    return out;
}

constexpr std::size_t count_elements(std::uint32_t address, std::uint32_t words) {
    std::size_t count = 0;
    // Running the range-for inside a constexpr function lets the assertions below prove that
    // iteration works at compile time.
    for ([[maybe_unused]] MemoryElement element : memory_elements_for_words(address, words)) {
        ++count;
    }
    return count;
}
// 0x4000 words are 0x10000 bytes, which is four plain elements of 0x4000 bytes.
static_assert(count_elements(0x4C000, 0x4000) == 4);
// The end is cut to 0xFFFFFFFF, the start address itself, so the span is empty although a word was
// asked for.
static_assert(count_elements(0xFFFFFFFF, 1) == 0);

// 32 plain and 131056 interleaved elements. The last index follows from the highest byte that
// counts: (0xFFFFFFFE - 0x80000) / 0x8000 = 131055.
std::vector<MemoryElement> every_element() {
    std::vector<MemoryElement> all;
    for (std::uint32_t index = 0; index <= 31; ++index) all.push_back({false, index});
    for (std::uint32_t index = 0; index <= 131055; ++index) all.push_back({true, index});
    return all;
}

TEST(MemoryElementsForWords, Examples) {
    struct Example {
        std::uint32_t address;
        std::uint32_t words;
        std::vector<MemoryElement> elements;
    };
    // Lengths are in words but addresses in bytes, and addresses need not be aligned. One word at
    // 0x3FFF covers bytes 0x3FFF to 0x4002 and so touches elements 0 and 1. At 0x80000, 0x2000
    // words fill exactly one interleaved element, and one word more reaches the next.
    const Example examples[] = {
        {0x4C000, 0, {}},
        {0x4C000, 5, {{false, 19}}},
        {0x4C000, 0x4000, {{false, 19}, {false, 20}, {false, 21}, {false, 22}}},
        {0x5, 1, {{false, 0}}},
        {0x3FFF, 1, {{false, 0}, {false, 1}}},
        {0x7C000, 0x1000, {{false, 31}}},
        {0x7FFFC, 2, {{false, 31}, {true, 0}}},
        {0x80000, 0x2000, {{true, 0}}},
        {0x80000, 0x2001, {{true, 0}, {true, 1}}},
        {0xE7FFC, 1, {{true, 12}}},
        {0xFFFFFFF0, 100, {{true, 131055}}},
        {0xFFFFFFF0, 0xFFFFFFFF, {{true, 131055}}},
        {0xFFFFFFFF, 1, {}},
        {0xFFFFFFFF, 0xFFFFFFFF, {}},
        {0, 0xFFFFFFFF, every_element()},
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "address 0x" << e.address << ", words 0x" << e.words);
        const std::vector<MemoryElement> got =
            collect(memory_elements_for_words(e.address, e.words));
        ASSERT_EQ(got.size(), e.elements.size());
        EXPECT_TRUE(got == e.elements);
    }
}

TEST(MemoryElementsForWords, RangeForYieldsWhatNextYields) {
    std::vector<MemoryElement> by_range_for;
    // The span is 0x8000 bytes long and ends at 0x84000, so it crosses from the last plain element
    // into the first interleaved one.
    for (MemoryElement element : memory_elements_for_words(0x7C000, 0x2000)) {
        by_range_for.push_back(element);
    }
    EXPECT_TRUE(by_range_for == collect(memory_elements_for_words(0x7C000, 0x2000)));
    EXPECT_EQ(by_range_for.size(), 2u);
}

TEST(MemoryElementsForWords, AUsedUpSequenceStaysUsedUp) {
    MemoryElements elements = memory_elements_for_words(0x3FFF, 1);
    EXPECT_EQ(elements.next(), (MemoryElement{false, 0}));
    EXPECT_EQ(elements.next(), (MemoryElement{false, 1}));
    // An exhausted sequence has to keep answering with no value; it must not restart or run on
    // into the next element.
    for (int again = 0; again < 3; ++again) EXPECT_EQ(elements.next(), std::nullopt);
    // A sequence that was empty from the start behaves the same.
    MemoryElements empty = memory_elements_for_words(0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(empty.next(), std::nullopt);
    EXPECT_EQ(empty.next(), std::nullopt);
}

// Unaligned spans around each kind of boundary, against the element of every byte.
TEST(MemoryElementsForWords, VisitsTheElementOfEveryByteOnce) {
    // Takes a 64-bit byte position and finds its element by plain division. Interleaved indexes
    // count from the base: 0xE7FFC is 0x67FFC past it, giving index 12.
    const auto element_of = [](std::uint64_t byte) {
        return byte < INTERLEAVED_BASE
                   ? MemoryElement{false, static_cast<std::uint32_t>(byte / ELEMENT_BYTES)}
                   : MemoryElement{true, static_cast<std::uint32_t>((byte - INTERLEAVED_BASE) /
                                                                    INTERLEAVED_ELEMENT_BYTES)};
    };
    // In order: the start of memory, a border between plain elements, the change of kind, a border
    // between interleaved elements, the start of the last element and the cut-off end.
    const std::uint32_t boundaries[] = {0, 0x4000, 0x80000, 0x88000, 0xFFFF8000, 0xFFFFFFFF};
    const std::uint32_t word_counts[] = {0, 1, 2, 3, 0x1000, 0x2000, 0x2001, 0x4000};
    for (std::uint32_t boundary : boundaries) {
        // Nine bytes either way cover each alignment within a word, and put one-word and two-word
        // spans before, across and after the border.
        for (std::int64_t offset = -9; offset <= 9; ++offset) {
            // Signed 64-bit arithmetic lets a start below 0 or past 32 bits show up as such, to be
            // skipped, instead of wrapping to a valid address.
            const std::int64_t start = std::int64_t{boundary} + offset;
            if (start < 0 || start > 0xFFFFFFFF) continue;
            const auto address = static_cast<std::uint32_t>(start);
            for (std::uint32_t words : word_counts) {
                SCOPED_TRACE(testing::Message()
                             << std::hex << "address 0x" << address << ", words 0x" << words);
                // The sum is taken in 64 bits, so a span near the top is cut at the end rather
                // than wrapping round to low addresses.
                const std::uint64_t end = std::min<std::uint64_t>(
                    std::uint64_t{address} + std::uint64_t{words} * 4, 0xFFFFFFFF);
                std::vector<MemoryElement> expected;
                for (std::uint64_t byte = address; byte < end; ++byte) {
                    // Bytes are walked upwards and an element's bytes are contiguous, so comparing
                    // with the last entry is enough to list each element once.
                    if (expected.empty() || expected.back() != element_of(byte)) {
                        expected.push_back(element_of(byte));
                    }
                }
                EXPECT_TRUE(collect(memory_elements_for_words(address, words)) == expected);
            }
        }
    }
}

TEST(MemoryElement, OrdersByKindThenIndex) {
    const std::set<MemoryElement> elements = {{true, 1}, {false, 31}, {true, 0}, {false, 0}};
    const std::vector<MemoryElement> in_order(elements.begin(), elements.end());
    const std::vector<MemoryElement> expected = {{false, 0}, {false, 31}, {true, 0}, {true, 1}};
    EXPECT_TRUE(in_order == expected);
}

TEST(MemoryElement, RendersInRecordForm) {
    EXPECT_EQ(talvo_base::rendered(MemoryElement{false, 19}),
              "MemoryElement { interleaved: false, index: 19 }");
    EXPECT_EQ(talvo_base::rendered(MemoryElement{true, 131055}),
              "MemoryElement { interleaved: true, index: 131055 }");
    // A set renders its members in sorted order, so the plain element comes first although it was
    // inserted second.
    EXPECT_EQ(talvo_base::rendered(std::set<MemoryElement>{{true, 0}, {false, 19}}),
              "{MemoryElement { interleaved: false, index: 19 }, "
              "MemoryElement { interleaved: true, index: 0 }}");
    EXPECT_EQ(talvo_base::rendered(std::set<MemoryElement>{}), "{}");
}

TEST(Checks, SpansCheckPassesWithACorrectLibrary) {
    // The library's randomized check reports a failure by throwing, so returning normally is the
    // pass.
    EXPECT_NO_THROW(tests::randomized_spans_visit_exactly_their_physical_elements());
}

}  // namespace
}  // namespace talvo_target::memory
