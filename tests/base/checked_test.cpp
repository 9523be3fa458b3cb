/*
 * Pins how the overflow predicates and the checked and saturating integer operations behave at the
 * limits of their types. Whatever can be settled in a constant expression is a static_assert, so a
 * regression there stops the build. Failing operations are run through capture_failure instead,
 * which turns the raised failure into a message and a report that can be compared. The last test
 * makes successful calls near the limits inside ordinary test code.
 */
#include "talvo_base/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "base/failure_capture.hpp"

namespace talvo_base {
namespace {

template <class T>
constexpr T MAX = std::numeric_limits<T>::max();
template <class T>
constexpr T MIN = std::numeric_limits<T>::min();

// The predicates at the edges of each type: the last value that fits and the first that does not.
static_assert(!add_overflows(MAX<std::int32_t> - 1, 1) && add_overflows(MAX<std::int32_t>, 1));
static_assert(!add_overflows(MIN<std::int32_t> + 1, -1) && add_overflows(MIN<std::int32_t>, -1));
static_assert(!add_overflows(MAX<std::uint32_t>, 0u) && add_overflows(MAX<std::uint32_t>, 1u));
// The explicit template argument keeps both operands 16 bits wide. The sum 0xFFFF + 1 = 65536 fits
// easily in the promoted int, so the predicate has to judge the result against the operand type.
static_assert(!add_overflows<std::uint16_t>(0xFFFE, 1) && add_overflows<std::uint16_t>(0xFFFF, 1));
static_assert(!sub_overflows(0u, 0u) && sub_overflows(0u, 1u));
static_assert(!sub_overflows(MIN<std::int32_t>, 0) && sub_overflows(MIN<std::int32_t>, 1));
// -1 - 2147483647 is exactly the minimum, -2147483648; starting from -2 lands one below it.
static_assert(!sub_overflows(-1, MAX<std::int32_t>) && sub_overflows(-2, MAX<std::int32_t>));
static_assert(sub_overflows(0, MIN<std::int32_t>), "negating the most negative value");
static_assert(!sub_overflows<std::uint16_t>(22, 22) && sub_overflows<std::uint16_t>(22, 23));
// 0xFFFF * 0x10001 = (2^16 - 1)(2^16 + 1) = 2^32 - 1, the largest value that fits, while 0x10000
// squared is 2^32.
static_assert(!mul_overflows(0xFFFFu, 0x10001u) && mul_overflows(0x10000u, 0x10000u));
static_assert(!mul_overflows(MAX<std::int32_t>, -1) && mul_overflows(MIN<std::int32_t>, -1));
static_assert(!mul_overflows(MIN<std::int32_t>, 1) && mul_overflows(MIN<std::int32_t>, 2));
static_assert(!mul_overflows<std::uint16_t>(4095, 16) && mul_overflows<std::uint16_t>(4096, 16));
static_assert(!mul_overflows(MAX<std::uint64_t>, std::uint64_t{1}));
static_assert(mul_overflows(MAX<std::uint64_t>, std::uint64_t{2}));

// The operations themselves are constexpr when they do not fail.
static_assert(checked_add(MAX<std::int32_t> - 1, 1) == MAX<std::int32_t>);
static_assert(checked_sub(MIN<std::int32_t> + 1, 1) == MIN<std::int32_t>);
static_assert(checked_mul(-1, MAX<std::int32_t>) == -MAX<std::int32_t>);
// Rounding towards negative infinity would give -4 here.
static_assert(checked_div(-7, 2) == -3, "division truncates");
static_assert(checked_div(MIN<std::int32_t>, 1) == MIN<std::int32_t>);

static_assert(saturating_add(MAX<std::uint32_t> - 1, 1u) == MAX<std::uint32_t>);
static_assert(saturating_add(MAX<std::uint32_t>, MAX<std::uint32_t>) == MAX<std::uint32_t>);
// This sum reaches the maximum exactly, without any clamping.
static_assert(saturating_add(0xFFFF'FFF0u, 0xFu) == 0xFFFF'FFFFu);
static_assert(saturating_mul(0xFFFF'FFFFu, 4u) == MAX<std::uint32_t>);
// The product is three below the maximum and still fits, so it must come back unclamped.
static_assert(saturating_mul(0x3FFF'FFFFu, 4u) == 0xFFFF'FFFCu);
static_assert(saturating_mul(0u, MAX<std::uint32_t>) == 0u);

TEST(Checked, OverflowsFailWithTheirMessageAtTheCallersLocation) {
    struct Case {
        const char* name;
        std::function<void()> operation;
        const char* message;
    };
    // Division has two distinct failures: a zero divisor, and the minimum divided by -1, whose
    // quotient 2^31 does not fit in 32 signed bits.
    const Case cases[] = {
        {"u32 add", [] { (void)checked_add(MAX<std::uint32_t>, 1u); },
         "attempt to add with overflow"},
        {"i32 add", [] { (void)checked_add(MIN<std::int32_t>, -1); },
         "attempt to add with overflow"},
        {"u16 add", [] { (void)checked_add<std::uint16_t>(0xFFFF, 1); },
         "attempt to add with overflow"},
        {"u32 sub", [] { (void)checked_sub(0u, 1u); }, "attempt to subtract with overflow"},
        {"i32 sub", [] { (void)checked_sub(0, MIN<std::int32_t>); },
         "attempt to subtract with overflow"},
        {"u32 mul", [] { (void)checked_mul(0x10000u, 0x10000u); },
         "attempt to multiply with overflow"},
        {"i32 mul", [] { (void)checked_mul(MIN<std::int32_t>, -1); },
         "attempt to multiply with overflow"},
        {"u32 div", [] { (void)checked_div(1u, 0u); }, "attempt to divide by zero"},
        {"i32 div", [] { (void)checked_div(MIN<std::int32_t>, -1); },
         "attempt to divide with overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = talvo_test::capture_failure(c.operation);
        // Stops the test here when nothing was raised, since the lines below dereference the
        // optional.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->message, c.message);
        // The leading colon and newline tie the message to the end of the location line, and the
        // trailing newline rules out a longer message. A search is used because a backtrace note
        // may follow.
        const std::string expected_tail = std::string(":\n") + c.message + "\n";
        EXPECT_NE(failure->report.find(expected_tail), std::string::npos) << failure->report;
        // The location is the caller's (this file), not the header's.
        EXPECT_NE(failure->report.find(std::string(" panicked at ") + __FILE__ + ":"),
                  std::string::npos)
            << failure->report;
    }
}

TEST(Checked, ResultsAtTheEdgesDoNotFail) {
    EXPECT_EQ(checked_add(MAX<std::uint32_t> - 1, 1u), MAX<std::uint32_t>);
    EXPECT_EQ(checked_sub(0u, 0u), 0u);
    EXPECT_EQ(checked_mul(0xFFFFu, 0x10001u), MAX<std::uint32_t>);
    // (2^32 - 1) / 2^15 truncates to 2^17 - 1 = 0x1FFFF.
    EXPECT_EQ(checked_div(MAX<std::uint32_t>, 0x8000u), 0x1FFFFu);
    EXPECT_EQ(checked_div(MIN<std::int32_t>, 2), MIN<std::int32_t> / 2);
}

}  // namespace
}  // namespace talvo_base
