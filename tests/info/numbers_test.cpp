/*
 * Pins how ids and numbers given as text are read, how text is quoted inside error messages, and
 * how a tile is found from such text. Parsing separates malformed text from numbers that are
 * merely too large, and the tile lookup accepts the same decimal and 0x-hex forms. Refusals quote
 * the offending text as it was typed.
 */
#include "numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tile_map.hpp"

namespace talvo_info {
namespace {

// No value means malformed text only. A well-formed number past 64 bits saturates to MAX instead,
// so a caller with a smaller limit can still report it as too large rather than as not a number.
TEST(ParseNumber, AcceptsDecimalAndHexOnly) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", 0},
        {"1471", 1471},
        {"007", 7},  // leading zeros are decimal, not octal
        {"0x5bf", 0x5BF},
        {"0X5BF", 0x5BF},
        {"0xffffffff", 0xFFFFFFFF},
        {"18446744073709551615", MAX},
        {"18446744073709551616", MAX},  // past 64 bits: as large as it gets
        {"0x10000000000000000", MAX},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"0x-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12abc", std::nullopt},
        {"1e3", std::nullopt},
        {"0b101", std::nullopt},
        {"5bf", std::nullopt},  // hex needs its prefix
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_number(c.text), c.expected);
    }
}

TEST(ParseU32, RefusesPast32BitsNamingTheValue) {
    EXPECT_EQ(parse_u32("0xffffffff", "address"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_u32("4294967295", "address"), 0xFFFFFFFFu);
    // One past the largest 32-bit value: the text is a good number, so the message states the
    // limit, unlike the malformed text below.
    EXPECT_EQ(parse_u32("4294967296", "word count").error(),
              "word count '4294967296' is not a 32-bit number: the largest is 4294967295 "
              "(0xffffffff)");
    EXPECT_EQ(parse_u32("0x1_0", "address").error(),
              "address '0x1_0' is not a number: give it in decimal or 0x-hex");
}

TEST(InQuotes, KeepsAMessageOnOneLine) {
    EXPECT_EQ(in_quotes("abc"), "'abc'");
    // Control bytes turn into a backslash, x and two hex digits: newline is 10, so \x0a, and DEL
    // is 127, so \x7f.
    EXPECT_EQ(in_quotes("1\n2\t\x7f"), "'1\\x0a2\\x09\\x7f'");
    EXPECT_EQ(in_quotes(""), "''");
}

TEST(TileMap, FindsBothKindsOfIdAndRefusesPastTheMap) {
    const TileMap map;
    ASSERT_EQ(map.tile_count(), 1472);
    const struct {
        const char* text;
        IdKind kind;
        // A refused id has -1 in both columns. 65536 is among them because cutting it to 16 bits
        // would give 0, a valid tile.
        int logical;  // -1: refused
        int physical;
    } cases[] = {
        {"0", IdKind::Logical, 0, 0},       {"5", IdKind::Logical, 5, 130},
        {"46", IdKind::Logical, 46, 1409},  {"0x5bf", IdKind::Logical, 1471, 63},
        {"130", IdKind::Physical, 5, 130},  {"63", IdKind::Physical, 1471, 63},
        {"1472", IdKind::Logical, -1, -1},  {"0x5c0", IdKind::Physical, -1, -1},
        {"65536", IdKind::Logical, -1, -1}, {"x", IdKind::Physical, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto tile = map.find(c.text, c.kind);
        if (c.logical < 0) {
            ASSERT_FALSE(tile.has_value());
            EXPECT_NE(tile.error().find(std::string("'") + c.text + "'"), std::string::npos);
            // A refused lookup holds no tile, so the comparisons below must not be reached.
            continue;
        }
        ASSERT_TRUE(tile.has_value()) << tile.error();
        EXPECT_EQ(tile->logical, c.logical);
        EXPECT_EQ(tile->physical, c.physical);
    }
}

// Partners are neighbours in both numberings: logical 4 and 5 are physical 128 and 130. The last
// assertion also shows that by_physical undoes by_logical for each tile.
TEST(TileMap, PartnersDifferInTheLaneBitOnly) {
    const TileMap map;
    for (std::uint16_t logical = 0; logical < map.tile_count(); ++logical) {
        const Tile tile = map.by_logical(logical);
        const Tile partner = map.partner(tile);
        ASSERT_EQ(partner.physical, tile.physical ^ 2u) << logical;
        ASSERT_EQ(partner.logical, logical ^ 1u) << logical;
        ASSERT_EQ(map.by_physical(tile.physical).logical, logical);
    }
}

}  // namespace
}  // namespace talvo_info
