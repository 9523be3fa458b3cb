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

struct Point {
    std::int32_t x;
    bool visible;
    friend bool operator<(const Point& a, const Point& b) { return a.x < b.x; }
};
std::ostream& operator<<(std::ostream& os, const Point& point) {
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
    EXPECT_EQ(rendered(std::set<Point>{{2, false}, {1, true}}),
              "{Point { x: 1, visible: true }, Point { x: 2, visible: false }}");
    EXPECT_EQ(rendered(Wrapped{1472}), "Wrapped(1472)");
}

TEST(AssertionReports, EqualityOfSizesThreeAndFour) {
    std::source_location where;
    const auto failure = talvo_test::capture_failure([&] {
        where = std::source_location::current();
        TALVO_ASSERT_EQ(std::size_t{3}, std::size_t{4});
    });
    ASSERT_TRUE(failure.has_value());
    const std::string message = "assertion `left == right` failed\n  left: 3\n right: 4";
    EXPECT_EQ(failure->message, message);
    // "\nthread 'NAME' (TID) panicked at FILE:LINE:COL:\nMESSAGE\n", then an optional note.
    const std::string& report = failure->report;
    EXPECT_EQ(report.rfind("\nthread '", 0), 0u) << report;
    const std::string location = std::string(") panicked at ") + where.file_name() + ":" +
                                 std::to_string(where.line() + 1) + ":";
    EXPECT_NE(report.find(location), std::string::npos) << report;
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
