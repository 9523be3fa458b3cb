// The Quelt tile topology: the bit layout of a physical tile id, the map from
// logical tile ids (0..1471) to physical ids, and the exchange timing between
// two physical tiles. Everything here is a plain value or a pure function;
// the timing functions are defined inline because callers run them in tight
// loops.
//
//   using namespace talvo_target::topology;
//   Topology quelt = Topology::quelt();
//   std::uint16_t source = *quelt.physical(5);                 // 130
//   std::uint16_t destination = quelt_logical_to_physical(1000);  // 361
//   std::int32_t time = paired_time_to_mux(source, destination);  // -19
//   quelt.physical(1472).error();                              // Tile(1472)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <utility>
#include <vector>

#include "talvo_base/checked.hpp"

namespace talvo_target::topology {

inline constexpr std::uint16_t QUELT_TILE_COUNT = 1472;

// Fields of a physical tile id. The map gives 16-bit ids; the timing functions
// take them widened to 32 bits and ignore bits 11-31.
//
//    15     11 10            6   5   4   3   2   1   0
//   +---------+----------------+---+-----------+---+---+
//   | unused  |      row       | H |    low    | L | S |
//   +---------+----------------+---+-----------+---+---+
//                              |  column group |
//
//   S side, L lane, H half bit; `low` is the column group without H.
//
// The half bit is the top bit of the column group: 0 for groups 0-7, 1 for
// 8-15. The two tiles of a pair (partners) differ only in the lane bit.
namespace layout {

// A field of an id: its lowest bit and its largest value (all ones).
struct Field {
    std::uint16_t shift;
    std::uint16_t max;

    constexpr std::uint32_t get(std::uint32_t id) const {
        return (id >> shift) & std::uint32_t{max};
    }
    constexpr std::uint32_t mask() const { return std::uint32_t{max} << shift; }
    // The id difference that one step of the field makes.
    constexpr std::uint16_t weight() const { return static_cast<std::uint16_t>(1u << shift); }
};

inline constexpr Field SIDE{0, 0x1};
inline constexpr Field LANE{1, 0x1};
inline constexpr Field LANE_AND_SIDE{0, 0x3};
inline constexpr Field COLUMN_GROUP{2, 0xF};
inline constexpr Field COLUMN_GROUP_LOW{2, 0x7};  // the column group without its half bit
inline constexpr Field HALF{5, 0x1};
inline constexpr Field ROW{6, 0x1F};

// Rows that the Quelt topology uses; each holds all 64 combinations of bits 0-5.
inline constexpr std::uint16_t QUELT_ROWS = 23;

static_assert((SIDE.mask() | LANE.mask() | COLUMN_GROUP.mask() | ROW.mask()) == 0x7FF,
              "side, lane, column group and row cover bits 0-10");
static_assert((SIDE.mask() ^ LANE.mask() ^ COLUMN_GROUP.mask() ^ ROW.mask()) == 0x7FF,
              "no two fields overlap");
static_assert(LANE_AND_SIDE.mask() == (SIDE.mask() | LANE.mask()));
static_assert(HALF.mask() == (COLUMN_GROUP.mask() & ~COLUMN_GROUP_LOW.mask()),
              "the half bit is the top bit of the column group");
static_assert(COLUMN_GROUP_LOW.shift == COLUMN_GROUP.shift);
static_assert(ROW.weight() == 64, "a row holds every combination of bits 0-5");
static_assert(QUELT_ROWS * ROW.weight() == QUELT_TILE_COUNT, "Quelt ids are exactly 0..1471");
static_assert(QUELT_ROWS - 1 <= ROW.max);

// The tile that differs from `id` only in the lane bit.
constexpr std::uint32_t partner(std::uint32_t id) {
    return id ^ LANE.mask();
}

}  // namespace layout

// The module's error value. No operation returns InvalidMapping.
struct TopologyError {
    enum class Kind : std::uint8_t { InvalidMapping, Tile };
    Kind kind = Kind::InvalidMapping;
    std::uint16_t tile = 0;  // the id whose lookup failed (Kind::Tile); 0 otherwise
    friend bool operator==(const TopologyError&, const TopologyError&) = default;
};
// Writes InvalidMapping, or Tile(1472) for the error of id 1472.
std::ostream& operator<<(std::ostream& os, const TopologyError& error);

// The physical id of `logical` on the Quelt topology. Defined for every 16-bit
// value; ids from 1472 on give no new tiles (1472 gives 64).
constexpr std::uint16_t quelt_logical_to_physical(std::uint16_t logical);

// The logical-to-physical map of a topology, filled once and only read after.
class Topology {
public:
    // A fresh map of the Quelt topology's 1472 tiles.
    static Topology quelt();

    std::size_t tile_count() const { return logical_to_physical.size(); }

    // The physical id of `logical`, or Tile(logical) past the end of the map.
    std::expected<std::uint16_t, TopologyError> physical(std::uint16_t logical) const {
        if (logical < logical_to_physical.size()) return logical_to_physical[logical];
        return std::unexpected(TopologyError{TopologyError::Kind::Tile, logical});
    }

private:
    explicit Topology(std::vector<std::uint16_t> map) : logical_to_physical(std::move(map)) {}

    std::vector<std::uint16_t> logical_to_physical;
};

// 6 x (destination's mirrored column - source's mux position), plus 1, 2, 4 or
// 5 by the destination's lane, side and half bits. Never 0.
constexpr std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// Time from `source` to the mux of `destination`; negative results are ordinary.
constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// The larger of the times to `destination` and to its partner.
constexpr std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination);

// ---------------------------------------------------------------------------
// Definitions. Every +, - and x is checked; none of the checks can fire, since
// every operand is a masked field or is computed from such fields.

constexpr std::uint16_t quelt_logical_to_physical(std::uint16_t logical) {
    using talvo_base::checked_add;
    using talvo_base::checked_mul;
    using talvo_base::checked_sub;
    using U = std::uint16_t;
    // 23 pairs make a block; block b fills side b % 2 of column group b / 2,
    // climbing the rows in even blocks and descending in odd ones.
    constexpr U PAIRS_PER_BLOCK = layout::QUELT_ROWS;

    const auto pair = static_cast<U>(logical / 2);
    const auto lane = static_cast<U>(logical % 2);
    const auto block = static_cast<U>(pair / PAIRS_PER_BLOCK);
    auto row = static_cast<U>(pair % PAIRS_PER_BLOCK);
    if (block % 2 == 1) row = checked_sub(U{PAIRS_PER_BLOCK - 1}, row);
    const U column =
        checked_add(checked_mul(static_cast<U>(block / 2), layout::COLUMN_GROUP.weight()),
                    static_cast<U>(block % 2));
    const U row_and_column = checked_add(checked_mul(row, layout::ROW.weight()), column);
    return checked_add(row_and_column, checked_mul(lane, layout::LANE.weight()));
}

namespace detail {

// A field widened to the signed type of the timing arithmetic; fields are at
// most five bits wide, so the value is unchanged.
constexpr std::int32_t signed_field(layout::Field field, std::uint32_t id) {
    return static_cast<std::int32_t>(field.get(id));
}

// Column groups 8..15 mirror onto columns 7..0.
constexpr std::int32_t mirrored_column(std::int32_t column_group) {
    return column_group > 7 ? column_group ^ 15 : column_group;
}

// 4 x the mirrored column: 0, 4, ..., 28.
constexpr std::int32_t edge(std::int32_t column_group) {
    const std::int32_t scaled = talvo_base::checked_mul(column_group, 4);
    return column_group > 7 ? scaled ^ 0x3c : scaled;
}

}  // namespace detail

constexpr std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
    using talvo_base::checked_add;
    using talvo_base::checked_mul;
    using talvo_base::checked_sub;
    using namespace layout;

    const std::int32_t source_raw = detail::signed_field(COLUMN_GROUP, source);
    const std::int32_t destination_raw = detail::signed_field(COLUMN_GROUP, destination);
    const std::int32_t source_column = detail::mirrored_column(source_raw);
    const std::int32_t destination_column = detail::mirrored_column(destination_raw);
    // One further when the source's half and side bits differ.
    const std::int32_t source_mux =
        checked_add(source_column, (source_raw >> 3) ^ detail::signed_field(SIDE, source));
    const std::int32_t base = checked_mul(checked_sub(destination_column, source_mux), 6);
    const std::uint32_t destination_lane = LANE_AND_SIDE.get(destination);
    const std::int32_t destination_half = destination_raw >> 3;
    if (destination_lane > 1) {
        return checked_add(base,
                           destination_half == detail::signed_field(SIDE, destination) ? 2 : 4);
    }
    return checked_add(base,
                       destination_half == static_cast<std::int32_t>(destination_lane) ? 1 : 5);
}

constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
    using talvo_base::checked_add;
    using talvo_base::checked_mul;
    using talvo_base::checked_sub;
    using namespace layout;

    const std::int32_t source_raw = detail::signed_field(COLUMN_GROUP, source);
    const std::int32_t destination_raw = detail::signed_field(COLUMN_GROUP, destination);
    const std::int32_t source_low = detail::signed_field(COLUMN_GROUP_LOW, source);
    const std::int32_t displacement = route_displacement(source, destination);
    const std::int32_t source_edge = detail::edge(source_raw);
    const std::int32_t destination_edge = detail::edge(destination_raw);
    // The half bit with weight 8, plus bits 3-4 of the source.
    const std::int32_t local = (detail::signed_field(HALF, source) << 3) | (source_low >> 1);
    const std::int32_t crossing =
        checked_add(checked_sub(local, destination_raw), (source_low >> 1) ^ 3);
    const bool same_region = ((source ^ destination) & HALF.mask()) == 0;
    const std::int32_t turn =
        same_region ? checked_add(source_low, 1) : checked_sub(16, source_low);
    const std::int32_t group_delta = checked_mul(
        checked_sub(detail::signed_field(ROW, source), detail::signed_field(ROW, destination)), 2);
    // |displacement|: displacement lies in -47..47, so the negation is exact.
    const std::int32_t distance = displacement < 0 ? checked_sub(0, displacement) : displacement;

    std::int32_t result = checked_add(crossing, source_edge);
    result = checked_add(result, turn);
    result = checked_sub(result, destination_edge);
    result = checked_add(result, group_delta);
    result = checked_add(result, distance);
    return checked_sub(result, 34);
}

constexpr std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination) {
    const std::int32_t to_destination = time_to_mux(source, destination);
    const std::int32_t to_partner = time_to_mux(source, layout::partner(destination));
    return std::max(to_destination, to_partner);
}

}  // namespace talvo_target::topology

// The module's randomized self-checks. Each returns when its property holds
// and raises a talvo_base failure at the first input where it does not.
namespace talvo_target::topology::tests {

// Every prefix of the Quelt map holds distinct ids below the tile count.
void randomized_quelt_prefixes_are_permutations();

// paired_time_to_mux is the larger of time_to_mux to both partner lanes.
void randomized_paired_time_is_max_of_both_partner_lanes();

}  // namespace talvo_target::topology::tests
