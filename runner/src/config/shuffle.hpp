// Shuffled run order: a seed-driven reordering that a printed seed replays.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "talvo_runner/check.hpp"

namespace talvo_runner {

// SipHash with `compression_rounds` and `finalization_rounds` rounds and the
// 128-bit key (k0, k1), little-endian as published.
std::uint64_t siphash(std::span<const std::uint8_t> bytes, int compression_rounds,
                      int finalization_rounds, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The hash of the names in their current order, which every draw mixes in.
std::uint64_t names_hash(std::span<const CheckDescriptor* const> checks);

// Reorders `checks` by `seed`: swap i with i + (state mod (n - i)), each
// state drawn from the previous one and the names hash.
void shuffle_checks(std::span<const CheckDescriptor*> checks, std::uint64_t seed);

// The clock seed: nanoseconds since 1970, low 64 bits. Before 1970 is a failure.
std::uint64_t clock_seed();

}  // namespace talvo_runner
