/*
 * Checks the table code from file header to colour scale: the .npy header, the rows of values, the
 * bins that group values, and the heat map that combines values with bins. Rows are compared with
 * the topology library's own answers in both id orders. The scale tests pin some exact results and
 * otherwise check properties that hold for each range, such as bins that meet without gaps and
 * bin_of agreeing with the edges.
 */
#include "table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "map.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_info {
namespace {

TEST(NpyHeader, IsVersionOneAndAlignsTheData) {
    for (const auto& [rows, columns] :
         {std::pair<std::size_t, std::size_t>{1472, 1472}, {1, 1}, {0, 0}, {123456, 7}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(columns));
        const std::string header = npy_header(rows, columns);
        ASSERT_EQ(header.size() % 64, 0u);
        // The length is passed explicitly because the eighth byte is zero, which would end a C
        // string early.
        EXPECT_EQ(header.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
        // The length field is two bytes, low byte first. The casts matter because char may be
        // signed, and a byte above 127 would then count as negative.
        const std::size_t length =
            static_cast<unsigned char>(header[8]) + 256u * static_cast<unsigned char>(header[9]);
        // The field leaves out the 8 bytes of magic and version and its own 2 bytes, hence 10.
        EXPECT_EQ(length + 10, header.size());
        EXPECT_EQ(header.back(), '\n');
        EXPECT_NE(header.find("{'descr': '<i4', 'fortran_order': False, 'shape': (" +
                              std::to_string(rows) + ", " + std::to_string(columns) + "), }"),
                  std::string::npos);
    }
}

// Every block boundary of the writers lands somewhere in these rows.
TEST(FillRows, GivesTheLibrarysValuesInRowOrder) {
    const TileMap map;
    for (const IdKind order : {IdKind::Logical, IdKind::Physical}) {
        const std::vector<std::uint32_t> ids = table_ids(map, order);
        const std::size_t n = ids.size();
        std::vector<std::int32_t> rows(3 * n);
        // Three rows are taken at the start, across rows 31 to 33, and at the very end, where
        // first + 3 equals n.
        for (const std::size_t first : {std::size_t{0}, std::size_t{31}, n - 3}) {
            fill_rows(TableKind::Paired, ids, ids, first, 3, rows.data());
            for (std::size_t row = 0; row < 3; ++row) {
                // The library call below takes physical ids, so in logical order both row and
                // column have to be translated before comparing.
                const std::uint32_t source =
                    order == IdKind::Logical ? talvo_target::topology::quelt_logical_to_physical(
                                                   static_cast<std::uint16_t>(first + row))
                                             : static_cast<std::uint32_t>(first + row);
                for (const std::size_t column : {std::size_t{0}, std::size_t{777}, n - 1}) {
                    const std::uint32_t destination =
                        order == IdKind::Logical
                            ? talvo_target::topology::quelt_logical_to_physical(
                                  static_cast<std::uint16_t>(column))
                            : static_cast<std::uint32_t>(column);
                    ASSERT_EQ(rows[row * n + column],
                              talvo_target::topology::paired_time_to_mux(source, destination));
                }
            }
        }
    }
}

TEST(Scale, CoversTheRangeInAtMostTenRoundBins) {
    // The bounds are whole and inclusive. From -7 to 2 there are ten values, so ten bins of width
    // 1 fit. From -7 to 3 there are eleven, so the step becomes 2 and the start moves down to its
    // multiple -8, giving six bins that end at 3.
    const struct {
        std::int32_t low;
        std::int32_t high;
        std::int32_t first;
        std::int32_t step;
        std::size_t count;
    } cases[] = {
        {-29, -29, -29, 1, 1},  // a single value
        {-70, 9, -70, 10, 8},  {-78, 112, -80, 20, 10}, {-1, 0, -1, 1, 2},
        {-7, 2, -7, 1, 10},    {-7, 3, -8, 2, 6},       {0, 999, 0, 100, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
        const std::vector<Bin> bins = scale_for(c.low, c.high);
        ASSERT_EQ(bins.size(), c.count);
        EXPECT_EQ(bins.front().min, c.first);
        EXPECT_GE(bins.back().max, c.high);
        for (std::size_t i = 0; i < bins.size(); ++i) {
            // Both ends belong to the bin, so the width is max - min + 1 and the next bin starts
            // at max + 1.
            EXPECT_EQ(bins[i].max - bins[i].min + 1, c.step);
            if (i > 0) {
                EXPECT_EQ(bins[i].min, bins[i - 1].max + 1);
                EXPECT_NE(bins[i].colour, bins[i - 1].colour);
            }
            EXPECT_EQ(bin_of(bins, bins[i].min), i);
            EXPECT_EQ(bin_of(bins, bins[i].max), i);
        }
    }
}

// Fractional bins: round edges, equal widths, the range covered, and neither
// end bin holding less than half its width of the range.
TEST(Scale, FractionalBinsCoverTheRangeWithoutANearlyEmptyEnd) {
    // A count of 0 marks a range whose exact scale is not pinned; only the general properties
    // below are checked for it.
    const struct {
        double low;
        double high;
        double first;  // the expected scale, where one is pinned
        double step;
        std::size_t count;
    } cases[] = {
        {0.013, 0.465, 0, 0.1, 5},  {0, 1, 0, 0.1, 10},         {0.5, 0.5, 0.5, 0, 1},
        {-0.3, 0.7, -0.3, 0.1, 10}, {0.001, 0.0019, 0, 0, 0},   {12.5, 2000.25, 0, 0, 0},
        {-1e6, -999999.5, 0, 0, 0}, {0.0468, 0.468, 0, 0.1, 5}, {0.2, 0.451, 0.2, 0.1, 3},
        {0.01, 0.49, 0, 0.05, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
        const std::vector<Bin> bins = fractional_scale_for(c.low, c.high);
        ASSERT_GE(bins.size(), 1u);
        ASSERT_LE(bins.size(), 10u);
        if (c.count != 0) {
            EXPECT_EQ(bins.size(), c.count);
            EXPECT_DOUBLE_EQ(bins.front().min, c.first);
            if (c.count > 1) {
                EXPECT_DOUBLE_EQ(bins.front().max - bins.front().min, c.step);
            }
        }
        EXPECT_LE(bins.front().min, c.low);
        EXPECT_GE(bins.back().max, c.high);
        EXPECT_EQ(bin_of(bins, c.low), 0u);
        // The top bin includes its upper edge: for 0 to 1 in ten bins, the value 1 belongs to bin
        // 9.
        EXPECT_EQ(bin_of(bins, c.high), bins.size() - 1);
        // A range of a single value gives one bin of width zero, and the divisions at the end of
        // the loop need a real width.
        if (bins.size() == 1) continue;
        const double width = bins.front().max - bins.front().min;
        for (std::size_t i = 0; i < bins.size(); ++i) {
            EXPECT_FALSE(bins[i].whole);
            // Equal to the last bits that edges of this size carry.
            EXPECT_NEAR(bins[i].max - bins[i].min, width, 1e-9 * std::max(1.0, std::abs(c.low)));
            if (i > 0) {
                // Neighbours share an edge exactly, unlike the whole bins above. The bin_of check
                // below puts that shared value in the upper of the two.
                EXPECT_EQ(bins[i].min, bins[i - 1].max);
            }
            EXPECT_EQ(bin_of(bins, bins[i].min), i);
            // The edge a label shows is the decimal itself.
            EXPECT_EQ(std::stod(value_text(bins[i].min)), bins[i].min);
        }
        // For 0.2 to 0.451 the last bin starts at 0.4 and holds 0.051 of its 0.1 width, just over
        // half.
        EXPECT_GE((bins.front().max - c.low) / width, 0.5);
        EXPECT_GE((c.high - bins.back().min) / width, 0.5);
    }
    // Plain multiplication gives 3 * 0.05 = 0.15000000000000002 in doubles, so the edge has to be
    // rounded to its decimal to print as 0.15.
    EXPECT_EQ(value_text(fractional_scale_for(0.01, 0.49)[3].min), "0.15");
}

TEST(Heat, HoldsEveryTilesTimeFromTheSource) {
    const TileMap map;
    const Tile from = map.by_logical(5);
    const Heat heat = heat_from(map, from, TableKind::Time);
    ASSERT_EQ(heat.by_physical.size(), 1472u);
    // The vector is indexed by physical id, while the source was chosen by logical id, so the two
    // numberings must not be mixed.
    EXPECT_EQ(heat.by_physical[361], -20);  // logical 1000
    EXPECT_EQ(heat.by_physical[130], -28);  // itself, lane 1
    for (const std::optional<double> value : heat.by_physical) {
        // Fatal, because the lines below dereference the optional.
        ASSERT_TRUE(value.has_value());
        EXPECT_GE(*value, heat.scale.front().min);
        EXPECT_LE(*value, heat.scale.back().max);
    }
}

}  // namespace
}  // namespace talvo_info
