// Memory elements of the 32-bit byte address space: 16 KiB non-interleaved
// elements below 0x80000, 32 KiB interleaved elements (numbered afresh from 0)
// from there on, and the elements that a span of 32-bit words touches, each
// once, in address order, computed one at a time.
//
//   using namespace talvo_target::memory;
//   for (MemoryElement element : memory_elements_for_words(0x7FFFC, 2)) {
//       std::cout << element << '\n';
//   }
//   // MemoryElement { interleaved: false, index: 31 }
//   // MemoryElement { interleaved: true, index: 0 }
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <optional>

#include "talvo_base/checked.hpp"

namespace talvo_target::memory {

inline constexpr std::uint32_t INTERLEAVED_BASE = 0x80000;
inline constexpr std::uint32_t ELEMENT_BYTES = 0x4000;
inline constexpr std::uint32_t INTERLEAVED_ELEMENT_BYTES = 0x8000;

// Orders by `interleaved` first, so the order of elements is that of their addresses.
struct MemoryElement {
    bool interleaved;
    std::uint32_t index;
    friend auto operator<=>(const MemoryElement&, const MemoryElement&) = default;
};
// Writes MemoryElement { interleaved: false, index: 19 }.
std::ostream& operator<<(std::ostream& os, const MemoryElement& element);

// The elements of one span, produced on request. Once used up it stays used up.
class MemoryElements {
public:
    // Input iterator for range-for; each step asks the sequence for its next element.
    class Iterator {
    public:
        using value_type = MemoryElement;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        explicit constexpr Iterator(MemoryElements& elements)
            : elements_(&elements), current_(elements.next()) {}

        constexpr MemoryElement operator*() const { return *current_; }
        constexpr Iterator& operator++() {
            current_ = elements_->next();
            return *this;
        }
        constexpr void operator++(int) { ++*this; }
        friend constexpr bool operator==(const Iterator& it, std::default_sentinel_t) {
            return !it.current_;
        }

    private:
        MemoryElements* elements_ = nullptr;
        std::optional<MemoryElement> current_;
    };

    // The next element of the span, or none once the span is used up.
    constexpr std::optional<MemoryElement> next();

    constexpr Iterator begin() { return Iterator(*this); }
    constexpr std::default_sentinel_t end() const { return {}; }

private:
    friend constexpr MemoryElements memory_elements_for_words(std::uint32_t address,
                                                              std::uint32_t words);
    constexpr MemoryElements(std::uint32_t cursor, std::uint32_t end)
        : cursor_(cursor), end_(end) {}

    // Yields the element at `cursor_`, of the kind whose elements start at
    // `base` and are `size` bytes long, and moves past it.
    constexpr MemoryElement take(bool interleaved, std::uint32_t base, std::uint32_t size);

    std::uint32_t cursor_;  // lowest byte of the span not yet visited; never past end_
    std::uint32_t end_;     // just past the span
};

// The elements touched by the `words` x 4 bytes from `address`. A span never
// wraps: its end saturates at 0xFFFFFFFF, so that byte is never part of one.
constexpr MemoryElements memory_elements_for_words(std::uint32_t address, std::uint32_t words);

// ---------------------------------------------------------------------------
// Definitions, inline because callers walk long spans element by element.

constexpr MemoryElements memory_elements_for_words(std::uint32_t address, std::uint32_t words) {
    const std::uint32_t length = talvo_base::saturating_mul(words, std::uint32_t{4});
    const std::uint32_t end = talvo_base::saturating_add(address, length);
    return MemoryElements(address, end);
}

constexpr std::optional<MemoryElement> MemoryElements::next() {
    if (cursor_ >= end_) return std::nullopt;
    const bool interleaved = cursor_ >= INTERLEAVED_BASE;
    // One call per kind, so that each division is by a constant.
    if (interleaved) return take(true, INTERLEAVED_BASE, INTERLEAVED_ELEMENT_BYTES);
    return take(false, 0, ELEMENT_BYTES);
}

constexpr MemoryElement MemoryElements::take(bool interleaved, std::uint32_t base,
                                             std::uint32_t size) {
    const std::uint32_t index =
        talvo_base::checked_div(talvo_base::checked_sub(cursor_, base), size);
    // Only the last interleaved element's boundary, 2^32, saturates.
    const std::uint32_t boundary = talvo_base::saturating_add(
        base, talvo_base::saturating_mul(talvo_base::checked_add(index, 1u), size));
    cursor_ = std::min(boundary, end_);
    return MemoryElement{interleaved, index};
}

}  // namespace talvo_target::memory

// The module's randomized self-check: returns when its property holds and
// raises a talvo_base failure at the first span where it does not.
namespace talvo_target::memory::tests {

// A span yields exactly the elements of its words' byte addresses.
void randomized_spans_visit_exactly_their_physical_elements();

}  // namespace talvo_target::memory::tests
