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
//
// The same with typed ids, where a logical id given for a physical one does
// not compile:
//
//   PhysicalTile from = *quelt.physical(LogicalTile{5});
//   PhysicalTile to = *quelt.physical(LogicalTile{1000});
//   paired_time_to_mux(from, to);                               // -19
//   tile_fields(to).column_group;                               // 10
//   *quelt.logical(to);                                         // LogicalTile(1000)
#pragma once

#include <algorithm>
#include <compare>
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

// A tile's logical id and its physical id as types of their own, so that one
// cannot stand for the other. Each is made explicitly from its 16-bit id and
// gives it back with id().
class LogicalTile {
public:
    constexpr explicit LogicalTile(std::uint16_t id) : id_(id) {}
    constexpr std::uint16_t id() const { return id_; }
    friend constexpr auto operator<=>(LogicalTile, LogicalTile) = default;

private:
    std::uint16_t id_;
};

class PhysicalTile {
public:
    constexpr explicit PhysicalTile(std::uint16_t id) : id_(id) {}
    constexpr std::uint16_t id() const { return id_; }
    friend constexpr auto operator<=>(PhysicalTile, PhysicalTile) = default;

private:
    std::uint16_t id_;
};

// LogicalTile(5), PhysicalTile(130).
std::ostream& operator<<(std::ostream& os, LogicalTile tile);
std::ostream& operator<<(std::ostream& os, PhysicalTile tile);

// The fields of a physical id, as the layout above reads them. Defined for
// every id; the Quelt topology's ids have rows 0..22.
struct TileFields {
    std::uint16_t row;           // 0..31
    std::uint16_t column_group;  // 0..15
    std::uint16_t half;          // the top bit of the column group: 0 for 0-7, 1 for 8-15
    std::uint16_t side;          // 0 or 1
    std::uint16_t lane;          // 0 or 1
    PhysicalTile partner;        // the tile that differs only in the lane bit
    friend constexpr bool operator==(const TileFields&, const TileFields&) = default;
};
// TileFields { row: 5, column_group: 10, half: 1, side: 1, lane: 0, partner: PhysicalTile(363) }
std::ostream& operator<<(std::ostream& os, const TileFields& fields);

constexpr TileFields tile_fields(PhysicalTile tile) {
    const std::uint16_t id = tile.id();
    const auto field = [id](layout::Field f) { return static_cast<std::uint16_t>(f.get(id)); };
    return {field(layout::ROW),  field(layout::COLUMN_GROUP),
            field(layout::HALF), field(layout::SIDE),
            field(layout::LANE), PhysicalTile(static_cast<std::uint16_t>(layout::partner(id)))};
}

// The physical id of `logical` on the Quelt topology. Defined for every 16-bit
// value; ids from 1472 on give no new tiles (1472 gives 64).
constexpr std::uint16_t quelt_logical_to_physical(std::uint16_t logical);

namespace detail {
// The logical id of a Quelt physical id, 0..1471: the map read backwards.
// Only for those ids (a row past 22 fails a checked step); Topology::logical
// is the lookup for any id.
constexpr std::uint16_t quelt_physical_to_logical(std::uint16_t physical);
}  // namespace detail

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
    std::expected<PhysicalTile, TopologyError> physical(LogicalTile logical) const {
        const auto found = physical(logical.id());
        if (!found) return std::unexpected(found.error());
        return PhysicalTile(*found);
    }

    // The logical id whose entry is `physical`, or Tile(physical) when no
    // entry is: the inverse of `physical`, in one step and one array read.
    std::expected<std::uint16_t, TopologyError> logical(std::uint16_t physical) const {
        if (physical < logical_to_physical.size()) {
            const std::uint16_t logical = detail::quelt_physical_to_logical(physical);
            if (logical < logical_to_physical.size() && logical_to_physical[logical] == physical)
                return logical;
        }
        return std::unexpected(TopologyError{TopologyError::Kind::Tile, physical});
    }
    std::expected<LogicalTile, TopologyError> logical(PhysicalTile physical) const {
        const auto found = logical(physical.id());
        if (!found) return std::unexpected(found.error());
        return LogicalTile(*found);
    }

private:
    explicit Topology(std::vector<std::uint16_t> map) : logical_to_physical(std::move(map)) {}

    std::vector<std::uint16_t> logical_to_physical;
};

// 6 x (destination's mirrored column - source's mux position), plus 1, 2, 4 or
// 5 by the destination's lane, side and half bits. Never 0: with 6 per
// column and offsets that are never a multiple of 6, every displacement is 1,
// 2, 4 or 5 modulo 6, and the four tiles of a column group take distinct ones.
constexpr std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// Time from `source` to the mux of `destination`; negative results are ordinary.
// As the definition states it: crossing + edge(source) + turn - edge(destination)
// + 2 x (source row - destination row) + |route displacement| - 34, where
//   crossing = 8 x the source's half bit + 3 - the destination's column group
//              (once two terms of the definition that cancel are dropped);
//   edge(g)  = 4 x g's mirrored column (each column step costs 4);
//   turn     = the source's low column group bits + 1 within one half, or
//              16 (the number of column groups) - those bits across the halves;
//   each row between the tiles costs 2, and 34 is the definition's fixed offset.
// The values carry no named unit.
constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// The larger of the times to `destination` and to its partner.
constexpr std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination);

// The same three with typed ids: a LogicalTile, or a plain integer, given
// for either tile does not compile.
constexpr std::int32_t route_displacement(PhysicalTile source, PhysicalTile destination);
constexpr std::int32_t time_to_mux(PhysicalTile source, PhysicalTile destination);
constexpr std::int32_t paired_time_to_mux(PhysicalTile source, PhysicalTile destination);

// ---------------------------------------------------------------------------
// Definitions. Every +, - and x is checked, and none of the checks can fire:
// every operand is a masked field or is computed from such fields, and the
// code keeps that visible to the compiler (selects rather than branches, no
// step whose range it cannot follow). With GCC 12 at -O3, the Release flags
// the project builds with, the compiler proves each check false and drops
// it, and a loop over any of the three timing functions is free of branches
// and vectorises (-fopt-info-vec reports it). At -O2 it does neither:
// time_less_distance stays out of line with its checks, and the loop stays
// scalar. The comments give each value's range.
//
// The reference for the timing is its step-by-step definition in plain
// arithmetic, with the branches it was stated with: `definition` in
// tests/lib/topology_test.cpp, which the tests hold these functions to on
// every input (bits 0-10 of both ids). bench/topology_baseline.hpp is a
// third copy, the shortest branch-free form, kept as the benchmarks' floor
// and held to these functions on every input by its own test; it is not a
// reference. Where the two forms differ below, the comments say how the
// definition's terms were rearranged.

constexpr std::uint16_t quelt_logical_to_physical(std::uint16_t logical) {
    using talvo_base::checked_add;
    using talvo_base::checked_mul;
    using talvo_base::checked_sub;
    using U = std::uint16_t;  // 16-bit values: twice as many to a vector as 32-bit ones
    // 23 pairs make a block; block b fills side b % 2 of column group b / 2,
    // climbing the rows in even blocks and descending in odd ones.
    constexpr U PAIRS_PER_BLOCK = layout::QUELT_ROWS;

    const auto pair = static_cast<U>(logical / 2);                // 0..32767
    const auto lane = static_cast<U>(logical % 2);                // 0..1
    const auto block = static_cast<U>(pair / PAIRS_PER_BLOCK);    // 0..1424
    const auto odd = static_cast<U>(block % 2);                   // 0..1
    const auto climbed = static_cast<U>(pair % PAIRS_PER_BLOCK);  // 0..22
    const U row = odd != 0 ? checked_sub(U{PAIRS_PER_BLOCK - 1}, climbed) : climbed;
    const U column =
        checked_add(checked_mul(static_cast<U>(block / 2), layout::COLUMN_GROUP.weight()), odd);
    const U row_and_column = checked_add(checked_mul(row, layout::ROW.weight()), column);
    return checked_add(row_and_column, checked_mul(lane, layout::LANE.weight()));  // 0..4255
}

namespace detail {

constexpr std::uint16_t quelt_physical_to_logical(std::uint16_t physical) {
    using talvo_base::checked_add;
    using talvo_base::checked_mul;
    using talvo_base::checked_sub;
    using U = std::uint16_t;
    constexpr U PAIRS_PER_BLOCK = layout::QUELT_ROWS;
    // Block b is side b % 2 of column group b / 2; odd blocks count their
    // pairs from row 22 down.
    const auto block =
        checked_add(checked_mul(static_cast<U>(layout::COLUMN_GROUP.get(physical)), U{2}),
                    static_cast<U>(layout::SIDE.get(physical)));  // 0..31
    const auto row = static_cast<U>(layout::ROW.get(physical));
    const U climbed = block % 2 != 0 ? checked_sub(U{PAIRS_PER_BLOCK - 1}, row) : row;
    const U pair = checked_add(checked_mul(block, PAIRS_PER_BLOCK), climbed);
    return checked_add(checked_mul(pair, U{2}), static_cast<U>(layout::LANE.get(physical)));
}

// The timing arithmetic's type. Every value it computes lies within
// -128..130, so 16 bits hold each one exactly, and a vector holds twice as
// many of them as of 32-bit values; the results widen to the int32 that the
// functions return. Bits 11-31 of an id are ignored, so the functions narrow
// ids to their low 16 bits first.
using Small = std::int16_t;

// A field of a narrowed id; fields are at most five bits wide. The field is
// a template argument so that its shift is a constant wherever the compiler
// looks: a loop over ids then shifts and masks 16-bit values directly.
template <layout::Field FIELD>
constexpr Small small_field(std::uint16_t id) {
    return static_cast<Small>((id >> FIELD.shift) & FIELD.max);
}

// The column group with groups 8..15 mirrored onto columns 7..0, that is its
// low bits inverted when the half bit is set: 0..7.
constexpr Small mirrored_column(std::uint16_t id) {
    using namespace layout;
    return small_field<COLUMN_GROUP_LOW>(id) ^ talvo_base::checked_mul(small_field<HALF>(id), 7);
}

// |value| for -47..47, where the negation is exact.
constexpr Small magnitude(Small value) {
    return std::max(value, talvo_base::checked_sub(Small{0}, value));
}

// The displacement less its offset, -48..42: 6 x (destination's mirrored
// column - source's mux position). The mux position is one past the source's
// column when the source's half and side bits differ.
constexpr Small route_base(std::uint16_t source, std::uint16_t destination) {
    using namespace layout;
    const Small source_mux = talvo_base::checked_add(
        mirrored_column(source), small_field<HALF>(source) ^ small_field<SIDE>(source));
    return talvo_base::checked_mul(
        talvo_base::checked_sub(mirrored_column(destination), source_mux), 6);
}

// When the destination's side and half bits are equal, its route offset is 1
// (lane 0) or 2 (lane 1); otherwise 5 or 4. Either way a destination and its
// partner take `lower_offset` and one more.
constexpr bool side_matches_half(std::uint16_t destination) {
    return small_field<layout::SIDE>(destination) == small_field<layout::HALF>(destination);
}
constexpr Small lower_offset(std::uint16_t destination) {
    return side_matches_half(destination) ? Small{1} : Small{4};
}

constexpr Small route_displacement(std::uint16_t source, std::uint16_t destination) {
    using talvo_base::checked_add;
    const Small lane = small_field<layout::LANE>(destination);
    const Small offset = side_matches_half(destination) ? checked_add(Small{1}, lane)
                                                        : talvo_base::checked_sub(Small{5}, lane);
    return checked_add(route_base(source, destination), offset);  // -47..47
}

// The time to the mux less |displacement|, -127..83. The lane bit of neither
// tile enters it, so a destination and its partner share it.
constexpr Small time_less_distance(std::uint16_t source, std::uint16_t destination) {
    using talvo_base::checked_add;
    using talvo_base::checked_mul;
    using talvo_base::checked_sub;
    using namespace layout;

    const Small source_low = small_field<COLUMN_GROUP_LOW>(source);
    // 4 x the mirrored columns: 0, 4, ..., 28.
    const Small source_edge = checked_mul(mirrored_column(source), 4);
    const Small destination_edge = checked_mul(mirrored_column(destination), 4);
    // 8 x the source's half bit + 3 - the destination's column group: -12..11.
    // (The definition adds bits 3-4 of the source id, which are bits 1-2 of
    // its column group, once as themselves and once as 3 minus themselves;
    // they cancel, leaving the 3.)
    const Small crossing = checked_sub(checked_add(checked_mul(small_field<HALF>(source), 8), 3),
                                       small_field<COLUMN_GROUP>(destination));
    // 1..8 within one half of the column groups, 9..16 across the halves.
    const bool same_region = small_field<HALF>(source) == small_field<HALF>(destination);
    const Small turn =
        same_region ? checked_add(source_low, 1) : checked_sub(Small{16}, source_low);
    const Small group_delta = checked_mul(
        checked_sub(small_field<ROW>(source), small_field<ROW>(destination)), 2);  // -62..62

    Small result = checked_add(crossing, source_edge);
    result = checked_add(result, turn);
    result = checked_sub(result, destination_edge);
    result = checked_add(result, group_delta);
    return checked_sub(result, 34);
}

// The ids as the timing reads them.
constexpr std::uint16_t narrowed(std::uint32_t id) {
    return static_cast<std::uint16_t>(id);
}

}  // namespace detail

constexpr std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
    return detail::route_displacement(detail::narrowed(source), detail::narrowed(destination));
}

constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
    using namespace detail;
    const std::uint16_t from = narrowed(source);
    const std::uint16_t to = narrowed(destination);
    return talvo_base::checked_add(time_less_distance(from, to),
                                   magnitude(detail::route_displacement(from, to)));  // -96..130
}

constexpr std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination) {
    using namespace detail;
    using talvo_base::checked_add;
    const std::uint16_t from = narrowed(source);
    const std::uint16_t to = narrowed(destination);
    // Partners differ only in the lane bit, so only in their offsets: their
    // displacements are `nearer` and `nearer` + 1, and the larger distance is
    // the larger of `nearer` + 1 and -`nearer`.
    const Small nearer = checked_add(route_base(from, to), lower_offset(to));
    const Small distance =
        std::max(checked_add(nearer, 1), talvo_base::checked_sub(Small{0}, nearer));
    return checked_add(time_less_distance(from, to), distance);
}

constexpr std::int32_t route_displacement(PhysicalTile source, PhysicalTile destination) {
    return route_displacement(std::uint32_t{source.id()}, std::uint32_t{destination.id()});
}

constexpr std::int32_t time_to_mux(PhysicalTile source, PhysicalTile destination) {
    return time_to_mux(std::uint32_t{source.id()}, std::uint32_t{destination.id()});
}

constexpr std::int32_t paired_time_to_mux(PhysicalTile source, PhysicalTile destination) {
    return paired_time_to_mux(std::uint32_t{source.id()}, std::uint32_t{destination.id()});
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
