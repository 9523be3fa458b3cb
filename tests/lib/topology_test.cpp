/*
 * Pins the tile id map, the bit fields, the typed ids and the mux timing to values obtained apart
 * from the library: literal tables, hand-written shifts and masks, and a step-by-step restatement
 * in the nested `definition` namespace. The cases build on each other: the map is checked against
 * a table, then `Topology` against the map, the typed overloads against the plain ones, and the
 * timing functions against the restatement. Exhaustive loops carry most of the proof, while the
 * small tables show which case broke. The tests share no mutable state, so they can run in any
 * order.
 */
#include "talvo_target/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/failure_capture.hpp"
#include "talvo_base/assert.hpp"
#include "talvo_base/render.hpp"

namespace talvo_target::topology {
namespace {

// Constexpr facts, pinned at compile time.
static_assert(quelt_logical_to_physical(0) == 0);
// Each column group takes 92 consecutive logical ids: 46 climb rows 0 to 22 on side 0, two per
// row, and 46 come back down on side 1. Logical 46 is the turn, so it stays in row 22 and changes
// side: 22 x 64 + 1 = 1409.
static_assert(quelt_logical_to_physical(46) == 1409);
// The last tile is in group 15 (1471 = 15 x 92 + 91) at the end of the way down, so row 0, lane 1,
// side 1: 15 x 4 + 2 + 1 = 63.
static_assert(quelt_logical_to_physical(1471) == 63);
static_assert(quelt_logical_to_physical(1472) == 64);
// Source 109 is row 1, group 11, side 1, and destination 714 is row 11, group 2, lane 1, side 0.
// The mirrored groups are 4 and 2, so the displacement is (2 - 4) x 6 + 2 = -10. The partner
// destination 712 gives -11, one step longer, which is why the paired time is -13 and not -14.
static_assert(route_displacement(109, 714) == -10);
static_assert(time_to_mux(109, 714) == -14);
static_assert(paired_time_to_mux(109, 714) == -13);
static_assert(layout::partner(0x5BD) == 0x5BF);

// Field values decoded with literal shifts and masks, independent of `layout`.
std::uint32_t row_of(std::uint32_t id) {
    // The mask matters as much as the shift, since it drops bits 11 and up. For 1409 the shift
    // alone already gives 22.
    return (id >> 6) & 0x1F;
}
// Column group x 4 + side: the low six bits with the lane bit clear.
std::uint32_t column_of(std::uint32_t id) {
    return id & 0x3D;
}
std::uint32_t lane_of(std::uint32_t id) {
    return (id >> 1) & 1;
}

// Each field is read from ids that set just its edge bits, just its neighbours, or everything. A
// mask one bit too wide or a shift off by one then changes at least one expected value.
TEST(Layout, FieldsReadTheirFirstAndLastBitsOnly) {
    struct Case {
        const char* field_name;
        layout::Field field;
        std::uint32_t id;
        std::uint32_t expected;
    };
    // The half bit is also the top bit of the column group, so id 1 << 5 must read as 8 through
    // one field and as 1 through the other.
    const Case cases[] = {
        {"side, its only bit", layout::SIDE, 0b1, 1},
        {"side, all other bits", layout::SIDE, 0xFFFF'FFFE, 0},
        {"lane, its only bit", layout::LANE, 0b10, 1},
        {"lane, all other bits", layout::LANE, 0xFFFF'FFFD, 0},
        {"column group, first bit", layout::COLUMN_GROUP, 1u << 2, 1},
        {"column group, last (half) bit", layout::COLUMN_GROUP, 1u << 5, 8},
        {"column group, bits 1 and 6 around it", layout::COLUMN_GROUP, 0b100'0010, 0},
        {"column group, all ones", layout::COLUMN_GROUP, 0x7FF, 15},
        {"column group low, stops below the half bit", layout::COLUMN_GROUP_LOW, 0b11'1100, 7},
        {"half, its only bit", layout::HALF, 1u << 5, 1},
        {"half, the rest of the column group", layout::HALF, 0b1'1100, 0},
        {"row, first bit", layout::ROW, 1u << 6, 1},
        {"row, last bit", layout::ROW, 1u << 10, 16},
        {"row, bits 5 and 11 around it", layout::ROW, 0b1000'0010'0000, 0},
        {"row, all ones", layout::ROW, 0xFFFF'FFFF, 31},
        {"lane and side", layout::LANE_AND_SIDE, 0b111, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field_name);
        EXPECT_EQ(c.field.get(c.id), c.expected);
    }
}

// The rows sit where the pattern turns: 45 to 46 changes side within row 22, and 91 to 92 moves on
// to the next column group at row 0. Logical 138 is 92 + 46, the same turn one group later, hence
// column 4 + 1 = 5.
TEST(QueltLogicalToPhysical, MatchesTheMappingTable) {
    struct Row {
        std::uint16_t logical;
        std::uint32_t row;
        std::uint32_t column;
        std::uint16_t physical;
    };
    // clang-format off
    const Row table[] = {
        // logical  row  column  physical
        {     0,    0,     0,   0x000},
        {     1,    0,     0,   0x002},
        {     2,    1,     0,   0x040},
        {     3,    1,     0,   0x042},
        {    44,   22,     0,   0x580},
        {    45,   22,     0,   0x582},
        {    46,   22,     1,   0x581},
        {    47,   22,     1,   0x583},
        {    48,   21,     1,   0x541},
        {    90,    0,     1,   0x001},
        {    91,    0,     1,   0x003},
        {    92,    0,     4,   0x004},
        {    93,    0,     4,   0x006},
        {   138,   22,     5,   0x585},
        {  1380,    0,    60,   0x03C},
        {  1426,   22,    61,   0x5BD},
        {  1427,   22,    61,   0x5BF},
        {  1470,    0,    61,   0x03D},
        {  1471,    0,    61,   0x03F},
    };
    // clang-format on
    for (const Row& row : table) {
        SCOPED_TRACE(testing::Message() << "logical " << row.logical);
        const std::uint16_t physical = quelt_logical_to_physical(row.logical);
        EXPECT_EQ(physical, row.physical);
        // Decoding the result again checks the table against itself: a mistyped physical id would
        // disagree with its own row and column.
        EXPECT_EQ(row_of(physical), row.row);
        EXPECT_EQ(column_of(physical), row.column);
        EXPECT_EQ(lane_of(physical), row.logical % 2u);
    }
}

// Paired timing relies on this layout: flipping bit 1 of a physical id must reach the other tile
// of the logical pair 2k and 2k + 1.
TEST(QueltLogicalToPhysical, PartnersDifferInTheLaneBitOnly) {
    for (std::uint32_t k = 0; k < QUELT_TILE_COUNT / 2; ++k) {
        const std::uint16_t even = quelt_logical_to_physical(static_cast<std::uint16_t>(2 * k));
        const std::uint16_t odd = quelt_logical_to_physical(static_cast<std::uint16_t>(2 * k + 1));
        ASSERT_EQ(even & 2u, 0u) << "logical " << 2 * k;
        ASSERT_EQ(odd, even ^ 2u) << "logical " << 2 * k + 1;
    }
}

TEST(QueltLogicalToPhysical, AcceptsEverySixteenBitInput) {
    std::uint16_t largest = 0;
    // The counter is wider than the id on purpose. A 16-bit counter would wrap from 65535 to 0 and
    // the loop would never end.
    for (std::uint32_t logical = 0; logical <= std::numeric_limits<std::uint16_t>::max();
         ++logical) {
        largest = std::max(largest, quelt_logical_to_physical(static_cast<std::uint16_t>(logical)));
    }
    // The maximum comes from logical 65459, which is group 711 at offset 47: 711 x 4 + 22 x 64 + 3
    // = 4255. Group 712 is cut short by the 16-bit limit at offset 31, row 15, and stays lower.
    // The result therefore fits 16 bits for any input.
    EXPECT_EQ(largest, 4255);
    // Past the map the column group carries into the row bits: no new tiles.
    EXPECT_EQ(quelt_logical_to_physical(1472), 64);
    // Logical 1472 opens group 16, and 16 x 4 = 64 is the same number as row 1 of group 0, where
    // logical 2 lives. The free function does not reject such ids; `Topology::physical` does, as
    // the lookup test below shows.
    EXPECT_EQ(quelt_logical_to_physical(1472), quelt_logical_to_physical(2));
}

TEST(Topology, QueltMapIsAPermutationOfAllIds) {
    const Topology topology = Topology::quelt();
    ASSERT_EQ(topology.tile_count(), 1472u);
    std::vector<std::uint16_t> ids;
    for (std::uint16_t logical = 0; logical < QUELT_TILE_COUNT; ++logical) {
        const auto physical = topology.physical(logical);
        ASSERT_TRUE(physical.has_value()) << "logical " << logical;
        ASSERT_EQ(*physical, quelt_logical_to_physical(logical)) << "logical " << logical;
        ids.push_back(*physical);
    }
    // Sorted, the ids must equal 0 to 1471 exactly. One comparison thus rules out duplicates, gaps
    // and ids beyond the last tile.
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint16_t> all(QUELT_TILE_COUNT);
    std::iota(all.begin(), all.end(), std::uint16_t{0});
    EXPECT_EQ(ids, all);
}

TEST(Topology, LookupsPastTheMapReturnTheTileError) {
    const Topology topology = Topology::quelt();
    for (std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{1473}, std::uint16_t{65535}}) {
        SCOPED_TRACE(logical);
        const auto result = topology.physical(logical);
        ASSERT_FALSE(result.has_value());
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces. The error carries the id that was asked for, not the size of the map.
        EXPECT_EQ(result.error(), (TopologyError{TopologyError::Kind::Tile, logical}));
    }
    // The map stays usable after a failed lookup.
    EXPECT_EQ(topology.physical(1471), std::uint16_t{63});
}

// Plain and typed lookups run side by side, and the ids outside the map are included so that both
// overloads must reject the same ones with the same error.
TEST(Topology, LogicalIsTheInverseOfPhysicalOnEverySixteenBitId) {
    const Topology topology = Topology::quelt();
    for (std::uint32_t id = 0; id <= std::numeric_limits<std::uint16_t>::max(); ++id) {
        const auto physical = static_cast<std::uint16_t>(id);
        const auto logical = topology.logical(physical);
        const auto typed = topology.logical(PhysicalTile(physical));
        if (physical >= QUELT_TILE_COUNT) {
            // An expected compares equal to `std::unexpected` only when it holds an error, so this
            // line checks both the failure and its contents.
            ASSERT_EQ(logical, std::unexpected(TopologyError{TopologyError::Kind::Tile, physical}));
            ASSERT_EQ(typed, std::unexpected(TopologyError{TopologyError::Kind::Tile, physical}));
            continue;
        }
        ASSERT_TRUE(logical.has_value()) << "physical " << physical;
        // The round trip goes through the free function as well as through `Topology`, so two
        // tables that were wrong in matching ways would still be caught.
        ASSERT_EQ(quelt_logical_to_physical(*logical), physical);
        ASSERT_EQ(topology.physical(*logical), physical);
        ASSERT_EQ(typed, LogicalTile(*logical));
        ASSERT_EQ(topology.physical(*typed), PhysicalTile(physical));
    }
    EXPECT_EQ(topology.logical(1409), std::uint16_t{46});
    EXPECT_EQ(topology.logical(PhysicalTile(63)), LogicalTile(1471));
}

// The fields against literal shifts and masks, and the id put back together
// from them, for every tile; the partner's fields differ in the lane alone.
TEST(TileFields, OfEveryTile) {
    static_assert(tile_fields(PhysicalTile(0x5BD)) ==
                  TileFields{22, 15, 1, 1, 0, PhysicalTile(0x5BF)});
    const Topology topology = Topology::quelt();
    for (std::uint16_t physical = 0; physical < QUELT_TILE_COUNT; ++physical) {
        SCOPED_TRACE(physical);
        const TileFields fields = tile_fields(PhysicalTile(physical));
        EXPECT_EQ(fields.row, row_of(physical));
        EXPECT_EQ(fields.column_group * 4u + fields.side, column_of(physical));
        EXPECT_EQ(fields.half, fields.column_group / 8u);
        EXPECT_EQ(fields.lane, lane_of(physical));
        // The weights put each field back at its own bit position, so no bit is lost or counted
        // twice. For 0x5BD that is 22 x 64 + 15 x 4 + 0 x 2 + 1 = 1469. Half is left out because
        // the column group already contains it.
        EXPECT_EQ(fields.row * 64u + fields.column_group * 4u + fields.lane * 2u + fields.side,
                  physical);
        const TileFields partner = tile_fields(fields.partner);
        EXPECT_EQ(partner.partner, PhysicalTile(physical));
        // Takes the partner's fields, flips the lane back and expects the original struct, so a
        // difference in any other field fails. The cast is needed because `^` yields a wider
        // integer, which the braces would refuse to narrow.
        EXPECT_EQ((TileFields{partner.row, partner.column_group, partner.half, partner.side,
                              static_cast<std::uint16_t>(partner.lane ^ 1u), fields.partner}),
                  fields);
        // Partners are the two tiles of one pair: logical 2k and 2k + 1.
        EXPECT_EQ(topology.logical(fields.partner)->id(), *topology.logical(physical) ^ 1u);
    }
}

// The loop variables stay plain integers so that the right-hand calls pick the untyped overloads,
// and the wrapped copies pick the typed ones.
TEST(TypedIds, TimingAgreesWithThePlainIdsOverAllQueltPairs) {
    static_assert(paired_time_to_mux(PhysicalTile(130), PhysicalTile(361)) == -19);
    for (std::uint16_t source = 0; source < QUELT_TILE_COUNT; ++source) {
        for (std::uint16_t destination = 0; destination < QUELT_TILE_COUNT; ++destination) {
            const PhysicalTile from(source);
            const PhysicalTile to(destination);
            ASSERT_EQ(route_displacement(from, to), route_displacement(source, destination));
            ASSERT_EQ(time_to_mux(from, to), time_to_mux(source, destination));
            ASSERT_EQ(paired_time_to_mux(from, to), paired_time_to_mux(source, destination));
        }
    }
}

TEST(TypedIds, Render) {
    EXPECT_EQ(talvo_base::rendered(LogicalTile(5)), "LogicalTile(5)");
    EXPECT_EQ(talvo_base::rendered(PhysicalTile(130)), "PhysicalTile(130)");
    EXPECT_EQ(talvo_base::rendered(tile_fields(PhysicalTile(361))),
              "TileFields { row: 5, column_group: 10, half: 1, side: 1, lane: 0, "
              "partner: PhysicalTile(363) }");
}

TEST(TopologyError, RendersInUnitAndTupleForm) {
    // A default-constructed error renders as a bare name, while the Tile kind adds the offending
    // id in parentheses.
    EXPECT_EQ(talvo_base::rendered(TopologyError{}), "InvalidMapping");
    EXPECT_EQ(talvo_base::rendered(TopologyError{TopologyError::Kind::Tile, 7}), "Tile(7)");
    EXPECT_EQ(talvo_base::rendered(TopologyError{TopologyError::Kind::Tile, 1472}), "Tile(1472)");
    EXPECT_EQ(talvo_base::rendered(TopologyError{TopologyError::Kind::Tile, 65535}), "Tile(65535)");
}

TEST(TopologyError, TakingItAsAValueFailsNamingTheError) {
    // The failing call is made in a lambda so that its failure is captured and can be inspected
    // instead of ending this test. The report must name this source file, which is where the value
    // was taken.
    const auto failure = talvo_test::capture_failure(
        [] { (void)talvo_base::value_of(Topology::quelt().physical(1472)); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "called `value()` on a result that holds an error: Tile(1472)");
    EXPECT_NE(failure->report.find(__FILE__), std::string::npos) << failure->report;
}

TEST(Timing, WorkedExamples) {
    // `time_to_partner` is the time to the destination with its lane bit flipped, and `paired` is
    // the larger of the two times. For 0 -> 0 these are -29, -28 and so -28.
    struct Example {
        std::uint32_t source;
        std::uint32_t destination;
        std::int32_t displacement;
        std::int32_t time;
        std::int32_t time_to_partner;
        std::int32_t paired;
    };
    const Example examples[] = {
        {0, 0, 1, -29, -28, -28},          {0, 2, 2, -28, -29, -28},
        {0, 1, 5, -25, -26, -25},          {0, 3, 4, -26, -25, -25},
        {0, 0x5bf, 2, -72, -73, -72},      {0x5bf, 0, 1, 31, 32, 32},
        {0x5bf, 0x5bf, 2, -28, -29, -28},  {0x5a0, 0, -47, 112, 111, 112},
        {1, 0x584, 1, -78, -77, -77},      {0x20, 0, -47, 68, 67, 68},
        {0x6d, 0x2ca, -10, -14, -13, -13}, {0x82, 0x169, 31, -20, -19, -19},
        {0xffffffff, 0, 1, 49, 50, 50},    {0x7fffffff, 0xffff, 2, -28, -29, -28},
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(testing::Message()
                     << "source " << e.source << ", destination " << e.destination);
        EXPECT_EQ(route_displacement(e.source, e.destination), e.displacement);
        EXPECT_EQ(time_to_mux(e.source, e.destination), e.time);
        EXPECT_EQ(time_to_mux(e.source, e.destination ^ 2u), e.time_to_partner);
        EXPECT_EQ(paired_time_to_mux(e.source, e.destination), e.paired);
    }
    // 130 and 361 are the physical ids of logical 5 and 1000.
    EXPECT_EQ(quelt_logical_to_physical(5), 130);
    EXPECT_EQ(quelt_logical_to_physical(1000), 361);
    // The largest displacement: group 8 mirrors to 7, and side 0 differs from its half 1, so 7 x 6
    // + 5 = 47.
    EXPECT_EQ(route_displacement(0, 32), 47);
}

// The timing functions as their definition states them, step by step, in
// plain arithmetic: the library computes the same values another way.
namespace definition {

// Folds groups 8 to 15 back onto 7 to 0, so 8 becomes 7 and 15 becomes 0.
std::int32_t mirrored(std::int32_t column_group) {
    return column_group > 7 ? column_group ^ 15 : column_group;
}

// Four times the mirrored group, reached by flipping bits after the multiplication: group 11 gives
// 44 ^ 60 = 16, which is 4 x 4.
std::int32_t edge(std::int32_t column_group) {
    return column_group > 7 ? (column_group * 4) ^ 0x3c : column_group * 4;
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
    const auto source_raw = static_cast<std::int32_t>((source >> 2) & 15u);
    const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 15u);
    // The source mux is one step further when the half and side of the source differ, so it runs
    // from 0 to 8. The source lane takes no part.
    const std::int32_t source_mux =
        mirrored(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1u));
    const std::int32_t base = (mirrored(destination_raw) - source_mux) * 6;
    const std::uint32_t destination_lane = destination & 3u;
    const std::int32_t destination_half = destination_raw >> 3;
    // These two bits hold lane and side, so a value above 1 means lane 1, and the side must then
    // be masked out for the comparison. With lane 0 the value is the side itself. The offsets are
    // 1 or 2 when side equals half and 5 or 4 when it does not, so the partner is always exactly
    // one step away.
    if (destination_lane > 1)
        return base + (destination_half == static_cast<std::int32_t>(destination & 1u) ? 2 : 4);
    return base + (destination_half == static_cast<std::int32_t>(destination_lane) ? 1 : 5);
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
    const auto source_raw = static_cast<std::int32_t>((source >> 2) & 15u);
    const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 15u);
    const auto source_low = static_cast<std::int32_t>((source >> 2) & 7u);
    const std::int32_t displacement = route_displacement(source, destination);
    const std::int32_t local =
        (static_cast<std::int32_t>((source >> 5) & 1u) << 3) | (source_low >> 1);
    // For the values 0 to 3, x + (x ^ 3) is 3, so this reduces to 8 x source half + 3 -
    // destination group. For 109 -> 714 that is 8 + 3 - 2 = 9.
    const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
    const bool same_region = ((source ^ destination) & 0x20u) == 0;
    // Gives 1 to 8 when both tiles share the half bit and 9 to 16 when they do not.
    const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
    // The rows are cast before subtracting because the difference may be negative: rows 1 and 11
    // give -20, where unsigned arithmetic would wrap.
    const std::int32_t group_delta = (static_cast<std::int32_t>((source >> 6) & 31u) -
                                      static_cast<std::int32_t>((destination >> 6) & 31u)) *
                                     2;
    const std::int32_t distance = displacement < 0 ? -displacement : displacement;
    // For 109 -> 714 the terms are 9 + 16 + 13 - 8 - 20 + 10 - 34 = -14, the value pinned at the
    // top.
    return crossing + edge(source_raw) + turn - edge(destination_raw) + group_delta + distance - 34;
}

}  // namespace definition

// Only bits 0-10 matter (IgnoresBitsElevenToThirtyOne), so this is every input.
TEST(Timing, MatchesTheDefinitionOnEveryPair) {
    for (std::uint32_t s = 0; s < 2048; ++s) {
        for (std::uint32_t d = 0; d < 2048; ++d) {
            const std::int32_t time = definition::time_to_mux(s, d);
            ASSERT_EQ(route_displacement(s, d), definition::route_displacement(s, d))
                << s << " -> " << d;
            ASSERT_EQ(time_to_mux(s, d), time) << s << " -> " << d;
            ASSERT_EQ(paired_time_to_mux(s, d), std::max(time, definition::time_to_mux(s, d ^ 2u)))
                << s << " -> " << d;
        }
    }
}

// Every pair of Quelt tiles: the ranges, and the relations between the three functions.
TEST(Timing, OverAllQueltPairs) {
    std::int32_t time_min = std::numeric_limits<std::int32_t>::max();
    std::int32_t time_max = std::numeric_limits<std::int32_t>::min();
    std::int32_t paired_min = time_min;
    std::int32_t paired_max = time_max;
    std::size_t negative = 0;
    for (std::uint32_t s = 0; s < QUELT_TILE_COUNT; ++s) {
        for (std::uint32_t d = 0; d < QUELT_TILE_COUNT; ++d) {
            const std::int32_t time = time_to_mux(s, d);
            const std::int32_t to_partner = time_to_mux(s, d ^ 2u);
            const std::int32_t paired = paired_time_to_mux(s, d);
            const std::int32_t displacement = route_displacement(s, d);
            // A displacement is never 0, so the partner's displacement, one step away, has the
            // same sign and a length that differs by exactly 1. No other term reads the
            // destination lane.
            ASSERT_EQ(std::abs(time - to_partner), 1) << s << " -> " << d;
            // Because the two times differ by one, the smaller plus one is the larger.
            ASSERT_EQ(paired, std::min(time, to_partner) + 1) << s << " -> " << d;
            ASSERT_EQ(paired, paired_time_to_mux(s, d ^ 2u)) << s << " -> " << d;
            ASSERT_EQ(time_to_mux(s ^ 2u, d), time) << s << " -> " << d;
            ASSERT_EQ(route_displacement(s ^ 2u, d), displacement) << s << " -> " << d;
            // `%` keeps the sign of the dividend, so a second step brings the remainder into 0 to
            // 5: -10 % 6 is -4, then 2. The remainders 0 and 3 cannot occur because the offsets
            // are 1, 2, 4 and 5.
            const std::int32_t remainder = ((displacement % 6) + 6) % 6;
            ASSERT_TRUE(remainder == 1 || remainder == 2 || remainder == 4 || remainder == 5)
                << s << " -> " << d << ": " << displacement;
            time_min = std::min(time_min, time);
            time_max = std::max(time_max, time);
            paired_min = std::min(paired_min, paired);
            paired_max = std::max(paired_max, paired);
            if (time < 0) ++negative;
        }
    }
    EXPECT_EQ(time_min, -78);
    EXPECT_EQ(time_max, 112);
    EXPECT_EQ(paired_min, -77);
    EXPECT_EQ(paired_max, 112);
    // About two thirds of all pairs are negative.
    const std::size_t pairs = std::size_t{QUELT_TILE_COUNT} * QUELT_TILE_COUNT;
    // Scaling both sides keeps the 60 to 70 percent bounds in whole numbers.
    EXPECT_GT(negative * 10, pairs * 6);
    EXPECT_LT(negative * 10, pairs * 7);
}

TEST(Timing, TileToItself) {
    for (std::uint32_t t = 0; t < 2048; ++t) {
        SCOPED_TRACE(t);
        // The rows and edges cancel, and crossing plus turn is always 4, which leaves 4 - 34 plus
        // the distance. That distance is 1 for lane 0 and 2 for lane 1.
        EXPECT_EQ(time_to_mux(t, t), (t & 2u) ? -28 : -29);
        const std::int32_t displacement = route_displacement(t, t);
        EXPECT_TRUE(displacement == -2 || displacement == -1 || displacement == 1 ||
                    displacement == 2)
            << displacement;
    }
}

// Only bits 0-10 matter, so 2048 x 2048 pairs cover every input.
TEST(Timing, RangesOverAllInputs) {
    // Starting from 0 is enough here, since the expected extremes lie on either side of it and
    // cannot come from the starting value.
    std::int32_t time_min = 0;
    std::int32_t time_max = 0;
    std::int32_t displacement_min = 0;
    std::int32_t displacement_max = 0;
    for (std::uint32_t s = 0; s < 2048; ++s) {
        for (std::uint32_t d = 0; d < 2048; ++d) {
            const std::int32_t time = time_to_mux(s, d);
            const std::int32_t displacement = route_displacement(s, d);
            time_min = std::min(time_min, time);
            time_max = std::max(time_max, time);
            displacement_min = std::min(displacement_min, displacement);
            displacement_max = std::max(displacement_max, displacement);
        }
    }
    // Quelt rows stop at 22, but five bits reach 31. Nine more rows at 2 each widen the Quelt
    // range of -78 to 112 by 18 at both ends.
    EXPECT_EQ(time_min, -96);
    EXPECT_EQ(time_max, 130);
    EXPECT_EQ(displacement_min, -47);
    EXPECT_EQ(displacement_max, 47);
}

TEST(Timing, IgnoresBitsElevenToThirtyOne) {
    EXPECT_EQ(time_to_mux(0xffffffff, 0), 49);
    EXPECT_EQ(time_to_mux(0x7ff, 0), 49);
    // The low eleven bits of each pattern are zero, so the OR below leaves the meaningful part of
    // an id untouched. 0x800 is the first ignored bit by itself.
    const std::uint32_t high_patterns[] = {0x800,       0x8000,      0x1'0000,
                                           0x8000'0000, 0xFFFF'F800, 0x5555'5000};
    for (std::uint32_t high : high_patterns) {
        SCOPED_TRACE(testing::Message() << "high bits " << std::hex << high);
        // The odd steps thin out the pairs while still visiting both values of each low bit.
        for (std::uint32_t s = 0; s < 2048; s += 3) {
            for (std::uint32_t d = 0; d < 2048; d += 5) {
                ASSERT_EQ(time_to_mux(s | high, d), time_to_mux(s, d)) << s << " -> " << d;
                ASSERT_EQ(time_to_mux(s, d | high), time_to_mux(s, d)) << s << " -> " << d;
                ASSERT_EQ(route_displacement(s | high, d | high), route_displacement(s, d))
                    << s << " -> " << d;
                ASSERT_EQ(paired_time_to_mux(s | high, d | high), paired_time_to_mux(s, d))
                    << s << " -> " << d;
            }
        }
    }
}

TEST(Checks, PassWithACorrectLibrary) {
    EXPECT_NO_THROW(tests::randomized_quelt_prefixes_are_permutations());
    EXPECT_NO_THROW(tests::randomized_paired_time_is_max_of_both_partner_lanes());
}

}  // namespace
}  // namespace talvo_target::topology
