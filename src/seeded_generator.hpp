// The seeded pseudo-random generator that the library's randomized checks
// draw their inputs from. Library-internal: the sequence for a seed may
// change between versions, and nothing outside the checks relies on it.
//
//   SeededGenerator random(0x746F706F6C6F6779);
//   std::size_t count = random.closed<std::size_t>(1, 1472);     // 1..1472
//   std::uint16_t tile = random.half_open<std::uint16_t>(0, 1472);  // 0..1471
//
// Algorithm: xoshiro256** (Blackman and Vigna) for the 64-bit stream, its
// 256-bit state filled by four outputs of SplitMix64 run from the seed, so
// that any seed, zero included, gives a usable state. A draw from a range of
// n values uses Lemire's nearly divisionless method: the top 64 bits of a
// 64x64-bit product, redrawing the rare low halves that would make some
// values more likely than others, so there is no modulo bias.
//
// The generator's own arithmetic wraps modulo 2^64 on purpose: that is the
// algorithm, not a computation on values. The range arithmetic around it is
// checked like everything else.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>

#include "talvo_base/assert.hpp"
#include "talvo_base/checked.hpp"

namespace talvo_target::detail {

class SeededGenerator {
public:
    explicit constexpr SeededGenerator(std::uint64_t seed) {
        for (std::uint64_t& word : state_) word = splitmix64(seed);
    }

    // The next 64 bits of the stream.
    constexpr std::uint64_t next_u64() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    // Uniform in [low, high); the range must not be empty.
    template <std::unsigned_integral T>
    constexpr T half_open(T low, std::type_identity_t<T> high) {
        TALVO_ASSERT(low < high);
        return talvo_base::checked_add(low,
                                       static_cast<T>(below(talvo_base::checked_sub(high, low))));
    }

    // Uniform in [low, high], which may be the whole of T.
    template <std::unsigned_integral T>
    constexpr T closed(T low, std::type_identity_t<T> high) {
        TALVO_ASSERT(low <= high);
        const std::uint64_t span = talvo_base::checked_sub(high, low);
        if (span == std::numeric_limits<std::uint64_t>::max()) return static_cast<T>(next_u64());
        return talvo_base::checked_add(
            low, static_cast<T>(below(talvo_base::checked_add(span, std::uint64_t{1}))));
    }

private:
    __extension__ using Wide = unsigned __int128;

    static constexpr std::uint64_t rotl(std::uint64_t x, int k) {
        return (x << k) | (x >> (64 - k));
    }

    static constexpr std::uint64_t splitmix64(std::uint64_t& state) {
        state += 0x9E3779B97F4A7C15;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }

    // Uniform in [0, n), n > 0.
    constexpr std::uint64_t below(std::uint64_t n) {
        Wide product = Wide{next_u64()} * n;
        auto low_half = static_cast<std::uint64_t>(product);
        if (low_half < n) {
            // 2^64 mod n: low halves under it belong to an incomplete last lap.
            const std::uint64_t threshold = (0 - n) % n;
            while (low_half < threshold) {
                product = Wide{next_u64()} * n;
                low_half = static_cast<std::uint64_t>(product);
            }
        }
        return static_cast<std::uint64_t>(product >> 64);
    }

    std::array<std::uint64_t, 4> state_{};
};

}  // namespace talvo_target::detail
