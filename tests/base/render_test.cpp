/*
 * Checks the text that `rendered` gives for integers, booleans, sets, records and tuple forms,
 * then the failure messages and reports of the assertion macros that print operands through the
 * same renderings. Two small local types supply stream operators built on the record and tuple
 * helpers, so they also show how a user type joins in. The assertion tests run a macro inside
 * `capture_failure`, which hands back an optional failure carrying a message and a full report,
 * and compare that text exactly. A templated helper runs the equality and inequality macros on one
 * operand pair and demands that exactly one fails, which pins down comparison across signedness.
 */
#include "talvo_base/render.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <source_location>
#include <string>

#include "base/failure_capture.hpp"
#include "talvo_base/assert.hpp"

namespace talvo_base {
namespace {

// Ordering looks at `x` alone, which is enough for `std::set`. Two points with the same `x` count
// as duplicates there, whatever their `visible` says.
struct Point {
    std::int32_t x;
    bool visible;
    friend bool operator<(const Point& a, const Point& b) { return a.x < b.x; }
};
std::ostream& operator<<(std::ostream& os, const Point& point) {
    // No call closes the record here. The closing ` }` expected by the tests has to come from the
    // temporary itself, at the latest when it is destroyed at the end of this statement.
    RecordForm(os, "Point").field("x", point.x).field("visible", point.visible);
    return os;
}

struct Wrapped {
    std::uint16_t payload;
};
std::ostream& operator<<(std::ostream& os, const Wrapped& wrapped) {
    write_tuple_form(os, "Wrapped", wrapped.payload);
    return os;
}

TEST(Render, IntegersAndBooleans) {
    EXPECT_EQ(rendered(0), "0");
    EXPECT_EQ(rendered(1472), "1472");
    EXPECT_EQ(rendered(-29), "-29");
    // The minimum of a signed type has no positive counterpart, so a renderer that negated first
    // and then printed digits would overflow here.
    EXPECT_EQ(rendered(std::numeric_limits<std::int32_t>::min()), "-2147483648");
    EXPECT_EQ(rendered(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(rendered(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(rendered(std::uint16_t{65535}), "65535");
    EXPECT_EQ(rendered(std::size_t{3}), "3");
    EXPECT_EQ(rendered(true), "true");
    EXPECT_EQ(rendered(false), "false");
}

TEST(Render, SetsRecordsAndTuples) {
    EXPECT_EQ(rendered(std::set<int>{}), "{}");
    EXPECT_EQ(rendered(std::set<int>{3, -1, 2}), "{-1, 2, 3}");
    EXPECT_EQ(rendered(std::set<std::uint16_t>{7}), "{7}");
    EXPECT_EQ(rendered(Point{-3, true}), "Point { x: -3, visible: true }");
    // The points are given out of order. The set sorts them by `x`, so the one with `x` 1 must be
    // printed first.
    EXPECT_EQ(rendered(std::set<Point>{{2, false}, {1, true}}),
              "{Point { x: 1, visible: true }, Point { x: 2, visible: false }}");
    EXPECT_EQ(rendered(Wrapped{1472}), "Wrapped(1472)");
}

TEST(AssertionReports, EqualityOfSizesThreeAndFour) {
    // Declared outside the lambda so that the location recorded inside it can still be read once
    // the assertion has ended the lambda.
    std::source_location where;
    const auto failure = talvo_test::capture_failure([&] {
        where = std::source_location::current();
        // Must stay on the line directly below the one that sets `where`, because the expected
        // line number is computed as that line plus one.
        TALVO_ASSERT_EQ(std::size_t{3}, std::size_t{4});
    });
    ASSERT_TRUE(failure.has_value());
    const std::string message = "assertion `left == right` failed\n  left: 3\n right: 4";
    EXPECT_EQ(failure->message, message);
    // "\nthread 'NAME' (TID) panicked at FILE:LINE:COL:\nMESSAGE\n", then an optional note.
    const std::string& report = failure->report;
    // Searching backwards from position 0 can only match at index 0, so this is a prefix test.
    EXPECT_EQ(report.rfind("\nthread '", 0), 0u) << report;
    // Stops after the colon that follows the line number, leaving the column unchecked.
    const std::string location = std::string(") panicked at ") + where.file_name() + ":" +
                                 std::to_string(where.line() + 1) + ":";
    EXPECT_NE(report.find(location), std::string::npos) << report;
    // The surrounding newlines prove that the message stands on lines of its own, straight after
    // the location's final colon.
    EXPECT_NE(report.find(":\n" + message + "\n"), std::string::npos) << report;
}

TEST(AssertionReports, OtherForms) {
    struct Case {
        const char* name;
        std::function<void()> assertion;
        const char* message;
    };
    const Case cases[] = {
        {"not equal", [] { TALVO_ASSERT_NE(5, 5); },
         "assertion `left != right` failed\n  left: 5\n right: 5"},
        {"own message", [] { TALVO_ASSERT_EQ(1, 2, "values differ"); },
         "assertion `left == right` failed: values differ\n  left: 1\n right: 2"},
        {"signed operands", [] { TALVO_ASSERT_EQ(-13, -14); },
         "assertion `left == right` failed\n  left: -13\n right: -14"},
        {"sets", [] { TALVO_ASSERT_EQ(std::set<int>{19}, std::set<int>{}); },
         "assertion `left == right` failed\n  left: {19}\n right: {}"},
        {"boolean", [] { TALVO_ASSERT(1 + 1 == 3); }, "assertion failed: 1 + 1 == 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = talvo_test::capture_failure(c.assertion);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->message, c.message);
    }
}

// Runs TALVO_ASSERT_EQ and TALVO_ASSERT_NE on one pair: exactly one of them
// fails, and its report renders both operands as written.
template <class L, class R>
void expect_compared_by_value(const char* name, L left, R right, bool equal,
                              const std::string& left_text, const std::string& right_text) {
    SCOPED_TRACE(name);
    const auto eq = talvo_test::capture_failure([&] { TALVO_ASSERT_EQ(left, right); });
    const auto ne = talvo_test::capture_failure([&] { TALVO_ASSERT_NE(left, right); });
    // Picks the macro that ought to have failed: for an equal pair that is the inequality
    // assertion, for an unequal pair the equality one.
    const auto& failed = equal ? ne : eq;
    EXPECT_EQ(eq.has_value(), !equal);
    EXPECT_EQ(ne.has_value(), equal);
    // Guards the dereference below. It returns from this helper only, so the caller still goes on
    // to its next pair.
    ASSERT_TRUE(failed.has_value());
    // The operator shown is the one that did not hold. For 0 and 0u, `equal` is true and the text
    // starts with "assertion `left != right` failed".
    EXPECT_EQ(failed->message, std::string("assertion `left ") + (equal ? "!=" : "==") +
                                   " right` failed\n  left: " + left_text +
                                   "\n right: " + right_text);
}

TEST(AssertionReports, IntegersOfDifferentSignednessCompareByValue) {
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    // Each of these unequal pairs is equal after the usual arithmetic conversions.
    expect_compared_by_value("-1, 0xFFFFFFFFu", -1, 0xFFFFFFFFu, false, "-1", "4294967295");
    expect_compared_by_value("-1, u32 max", std::int32_t{-1},
                             std::numeric_limits<std::uint32_t>::max(), false, "-1", "4294967295");
    expect_compared_by_value("-1, u64 max", -1, u64_max, false, "-1", "18446744073709551615");
    expect_compared_by_value("i64 -1, u64 max", std::int64_t{-1}, u64_max, false, "-1",
                             "18446744073709551615");
    expect_compared_by_value("u64 max, i64 -1", u64_max, std::int64_t{-1}, false,
                             "18446744073709551615", "-1");
    // Both values have the same 64 bits, with just the top one set, so comparing after conversion
    // to unsigned would call them equal.
    expect_compared_by_value("i64 min, 2^63", i64_min, std::uint64_t{1} << 63, false,
                             "-9223372036854775808", "9223372036854775808");
    expect_compared_by_value("size_t max, -1", std::numeric_limits<std::size_t>::max(),
                             std::ptrdiff_t{-1}, false, "18446744073709551615", "-1");
    // Promoted to int, these were already unequal; they stay so.
    expect_compared_by_value("-1, u8 max", std::int8_t{-1}, std::uint8_t{255}, false, "-1", "255");
    expect_compared_by_value("-1, u16 max", std::int16_t{-1}, std::uint16_t{65535}, false, "-1",
                             "65535");
    // Plainly unequal, and equal.
    expect_compared_by_value("i64 min, u64 max", i64_min, u64_max, false, "-9223372036854775808",
                             "18446744073709551615");
    expect_compared_by_value("0, 0u", 0, 0u, true, "0", "0");
    expect_compared_by_value("0u, i64 0", 0u, std::int64_t{0}, true, "0", "0");
    // Brace initialisation from a signed value compiles because `i64_max` is a constant expression
    // whose value fits the unsigned type.
    expect_compared_by_value("i64 max, u64", i64_max, std::uint64_t{i64_max}, true,
                             "9223372036854775807", "9223372036854775807");
    expect_compared_by_value("1472, size_t", 1472, std::size_t{1472}, true, "1472", "1472");
    expect_compared_by_value("u8 max, int", std::uint8_t{255}, 255, true, "255", "255");
    // Booleans and characters keep their own comparison.
    expect_compared_by_value("true, true", true, true, true, "true", "true");
    expect_compared_by_value("true, false", true, false, false, "true", "false");
    expect_compared_by_value("'a', 'a'", 'a', 'a', true, "'a'", "'a'");
}

TEST(AssertionReports, PassingAssertionsRaiseNothing) {
    const auto failure = talvo_test::capture_failure([] {
        TALVO_ASSERT_EQ(std::size_t{4}, std::size_t{4});
        TALVO_ASSERT_NE(4, 5);
        TALVO_ASSERT(2 < 3);
    });
    EXPECT_FALSE(failure.has_value());
}

}  // namespace
}  // namespace talvo_base
