// The floor that the library's map and timing functions are measured
// against: the same results from the shortest branch-free formulas we could
// write, in plain unchecked arithmetic on 16-bit values (a vector holds twice
// as many as of ints), with selects where the library's definition has
// branches, so that GCC vectorises a loop over them.
// tests/lib/topology_baseline_test.cpp proves them equal to the library on
// every input.
//
//   talvo_bench::baseline::time_to_mux(0x6d, 0x2ca);  // -14, as the library
#pragma once

#include <cstdint>

namespace talvo_bench::baseline {

using Small = std::int16_t;

// Logical id -> physical id. block = pair / 23; block b fills column group
// b / 2 on side b % 2, so (b / 2) * 4 + b % 2 is 2b - b % 2, and odd blocks
// count their rows down from 22.
constexpr std::uint16_t logical_to_physical(std::uint16_t logical) {
    using U = std::uint16_t;
    const auto pair = static_cast<U>(logical >> 1);
    const auto block = static_cast<U>(pair / 23);
    const auto odd = static_cast<U>(block & 1);
    const auto step = static_cast<U>(pair - block * 23);
    const auto row = static_cast<U>(odd != 0 ? 22 - step : step);
    return static_cast<U>(row * 64 + block * 2 - odd + (logical & 1) * 2);
}

// What a destination and its partner share: the time less |displacement|,
// and the smaller of their two displacements (the offsets are 1 and 2 when
// the destination's side and half bits agree, 5 and 4 when they differ).
// Bits 11-31 of the ids are ignored, so they are narrowed first.
struct Shared {
    Small rest;
    Small nearer;
    Small flip;  // side XOR half of the destination
    Small lane;  // the destination's
};

constexpr Shared shared(std::uint32_t source, std::uint32_t destination) {
    const auto s = static_cast<std::uint16_t>(source);
    const auto d = static_cast<std::uint16_t>(destination);
    const auto s_side = static_cast<Small>(s & 1);
    const auto s_low = static_cast<Small>((s >> 2) & 7);
    const auto s_half = static_cast<Small>((s >> 5) & 1);
    const auto s_row = static_cast<Small>((s >> 6) & 31);
    const auto d_side = static_cast<Small>(d & 1);
    const auto d_group = static_cast<Small>((d >> 2) & 15);
    const auto d_half = static_cast<Small>((d >> 5) & 1);
    const auto d_row = static_cast<Small>((d >> 6) & 31);
    // Mirrored columns: the low bits of the group, inverted in the upper half.
    const auto s_column = static_cast<Small>(s_low ^ (s_half * 7));
    const auto d_column = static_cast<Small>((d_group & 7) ^ (d_half * 7));
    const auto s_mux = static_cast<Small>(s_column + (s_half ^ s_side));
    const auto turn = static_cast<Small>(s_half == d_half ? s_low + 1 : 16 - s_low);
    const auto flip = static_cast<Small>(d_side ^ d_half);
    // crossing (8 x source half + 3 - destination group) + the edges, the
    // turn and the rows, less 34.
    const auto rest = static_cast<Small>(8 * s_half + 3 - d_group + 4 * (s_column - d_column) +
                                         turn + 2 * (s_row - d_row) - 34);
    const auto nearer = static_cast<Small>(6 * (d_column - s_mux) + 1 + 3 * flip);
    return {rest, nearer, flip, static_cast<Small>((d >> 1) & 1)};
}

constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
    const Shared c = shared(source, destination);
    // Lane 1 takes the upper offset where side and half agree, the lower one
    // where they differ.
    const auto displacement = static_cast<Small>(c.nearer + (c.lane ^ c.flip));
    return c.rest + (displacement < 0 ? -displacement : displacement);
}

// The partners' displacements are nearer and nearer + 1, so the larger of
// their magnitudes is the larger of nearer + 1 and -nearer.
constexpr std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination) {
    const Shared c = shared(source, destination);
    const auto up = static_cast<Small>(c.nearer + 1);
    const auto down = static_cast<Small>(-c.nearer);
    return c.rest + (up > down ? up : down);
}

}  // namespace talvo_bench::baseline
