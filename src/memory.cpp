#include "talvo_target/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <ranges>
#include <set>

#include "seeded_generator.hpp"
#include "talvo_base/assert.hpp"
#include "talvo_base/checked.hpp"
#include "talvo_base/render.hpp"

namespace talvo_target::memory {

static_assert(INTERLEAVED_BASE % ELEMENT_BYTES == 0, "element 31 ends exactly at the base");
static_assert(INTERLEAVED_BASE / ELEMENT_BYTES == 32);
static_assert((0xFFFF'FFFF - INTERLEAVED_BASE) / INTERLEAVED_ELEMENT_BYTES == 131055,
              "the last interleaved element");

std::ostream& operator<<(std::ostream& os, const MemoryElement& element) {
    talvo_base::RecordForm(os, "MemoryElement")
        .field("interleaved", element.interleaved)
        .field("index", element.index);
    return os;
}

}  // namespace talvo_target::memory

namespace talvo_target::memory::tests {
namespace {

// The element that holds byte `address`, computed directly.
MemoryElement element_at(std::uint32_t address) {
    if (address < INTERLEAVED_BASE) return MemoryElement{false, address / ELEMENT_BYTES};
    return MemoryElement{
        true, talvo_base::checked_sub(address, INTERLEAVED_BASE) / INTERLEAVED_ELEMENT_BYTES};
}

}  // namespace

void randomized_spans_visit_exactly_their_physical_elements() {
    talvo_target::detail::SeededGenerator random(0x6D656D6F72795F65);  // "memory_e"
    for ([[maybe_unused]] int iteration : std::views::iota(0, 512)) {
        const std::uint32_t address = talvo_base::checked_add(
            0x4C000u, talvo_base::checked_mul(4u, random.half_open<std::uint32_t>(0, 0x27000)));
        const std::uint32_t available_words = talvo_base::checked_sub(0xE8000u, address) / 4;
        const std::uint32_t words =
            random.closed<std::uint32_t>(0, std::min(available_words, std::uint32_t{0x4000}));

        std::set<MemoryElement> actual;
        for (MemoryElement element : memory_elements_for_words(address, words)) {
            actual.insert(element);
        }
        // Every word's element, computed directly. Neighbouring words mostly
        // share one, and addresses ascend: each element goes in once, at the
        // end, and the words after it that share it add nothing. The inner
        // loop calls nothing, so a word costs a few instructions.
        const auto element_of_word = [address](std::uint32_t word) {
            return element_at(talvo_base::checked_add(address, talvo_base::checked_mul(word, 4u)));
        };
        std::set<MemoryElement> expected;
        for (std::uint32_t word = 0; word < words;) {
            const MemoryElement element = element_of_word(word);
            expected.insert(expected.end(), element);
            do {
                ++word;
            } while (word < words && element_of_word(word) == element);
        }
        TALVO_ASSERT_EQ(actual, expected);
    }
}

}  // namespace talvo_target::memory::tests
