/*
 * Checks the ranking of tiles by nearness, and the stated ranges of the quantities, against values
 * taken straight from the topology library. The first test picks candidates, sorts them with a
 * stable sort keyed on value_of, and expects nearest to give the same tiles in the same order,
 * ties included. The second fills the whole table for each quantity and compares its extremes with
 * the numbers and the text that describe it.
 */
#include "near.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "table.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_info {
namespace {

namespace topology = talvo_target::topology;

// The reference for nearest: it asks the library directly and does not go through the table code
// under test. Displacement keeps its sign here.
std::int32_t value_of(TableKind kind, Tile from, Tile to) {
    switch (kind) {
        case TableKind::Time:
            return topology::time_to_mux(from.physical, to.physical);
        case TableKind::Paired:
            return topology::paired_time_to_mux(from.physical, to.physical);
        case TableKind::Displacement:
            return topology::route_displacement(from.physical, to.physical);
        case TableKind::Position: {
            // Steps on the grid, from the library's record of each tile.
            const auto a = topology::tile_fields(topology::PhysicalTile(from.physical));
            const auto b = topology::tile_fields(topology::PhysicalTile(to.physical));
            // Each column group holds two sides, so 2 * group + side numbers the columns in one
            // line. Group 3 side 1 is 7 and group 5 side 0 is 10, three steps apart; the row
            // difference is added to that.
            return std::abs(a.row - b.row) +
                   std::abs((2 * a.column_group + a.side) - (2 * b.column_group + b.side));
        }
    }
    return 0;
}

// The counting sort splits the candidates in parts; every size around the
// part boundaries, and every top, gives what a stable sort gives.
TEST(Nearest, AgreesWithAStableSortForEverySizeAndTop) {
    const TileMap map;
    const std::vector<Tile> all = all_tiles(map, IdKind::Logical);
    for (const TableKind kind :
         {TableKind::Time, TableKind::Paired, TableKind::Displacement, TableKind::Position}) {
        const Tile from = map.by_logical(700);
        for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 63u, 1471u}) {
            // Candidates spread over the map, in id order.
            std::vector<Tile> candidates;
            // The stride is a whole division: with 1472 tiles and n = 63 it is 23, so the last
            // index is 62 * 23 = 1426 and stays in range.
            for (std::size_t i = 0; i < n; ++i) candidates.push_back(all[i * (all.size() / n)]);
            std::vector<Tile> expected = candidates;
            const auto key = [&](Tile tile) {
                const std::int32_t value = value_of(kind, from, tile);
                // Displacements rank by magnitude, so -3 and 3 tie and keep their candidate order.
                // The reported value is still the signed one, as the check on value below expects.
                return kind == TableKind::Displacement ? std::abs(value) : value;
            };
            std::ranges::stable_sort(expected, {}, key);
            // The last choice asks for more than there are; the result is then all n candidates,
            // not an error.
            for (std::size_t top : {std::size_t{1}, n / 2 + 1, n, n + 5}) {
                SCOPED_TRACE(std::string(name_of(kind)) + ", " + std::to_string(n) +
                             " candidates, top " + std::to_string(top));
                const Nearest ranked = nearest(kind, from, candidates, top);
                ASSERT_EQ(ranked.tiles().size(), std::min(top, n));
                for (std::size_t i = 0; i < ranked.tiles().size(); ++i) {
                    EXPECT_EQ(ranked.tiles()[i].tile.logical, expected[i].logical) << i;
                    EXPECT_EQ(ranked.tiles()[i].value, value_of(kind, from, expected[i])) << i;
                }
            }
        }
    }
}

// The ranges that the descriptions state are those of the library's tables.
TEST(Quantities, RangesHoldOverAllQueltPairs) {
    const TileMap map;
    const std::vector<std::uint32_t> ids = table_ids(map, IdKind::Physical);
    for (const Quantity& quantity : QUANTITIES) {
        SCOPED_TRACE(std::string(quantity.name));
        std::vector<std::int32_t> rows(ids.size() * ids.size());
        fill_rows(quantity.kind, ids, ids, 0, ids.size(), rows.data());
        const auto [low, high] = std::ranges::minmax(rows);
        EXPECT_EQ(low, quantity.min);
        EXPECT_EQ(high, quantity.max);
        const std::string range = std::to_string(quantity.min) + " to " +
                                  std::to_string(quantity.max) + " over the Quelt tiles";
        // The bounds also appear in the prose of the description, so changing min or max means
        // changing that text too.
        EXPECT_NE(quantity.description.find(range), std::string_view::npos);
    }
}

}  // namespace
}  // namespace talvo_info
