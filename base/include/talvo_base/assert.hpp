// Assertions that raise failures with the runner's report forms:
//
//   TALVO_ASSERT(tile < count);          // assertion failed: tile < count
//   TALVO_ASSERT_EQ(set.size(), count);  // assertion `left == right` failed
//                                        //   left: 3
//                                        //  right: 4
//   TALVO_ASSERT_NE(a, b, "why");        // assertion `left != right` failed: why
//   TALVO_ASSERT_EQ(-1, 0xFFFFFFFFu);    // fails: integers compare by value
//   auto id = talvo_base::value_of(topology.physical(n));  // fails on an error
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "talvo_base/failure.hpp"
#include "talvo_base/render.hpp"

namespace talvo_base {

namespace detail {
[[noreturn]] void fail_comparison(std::string_view op, std::string_view message,
                                  const std::string& left, const std::string& right,
                                  std::source_location where);

// Integers other than bool and the character types. Such pairs compare by
// value, so that -1 never equals 4294967295u as the usual conversions make it.
template <class T>
concept plain_integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <class L, class R>
bool operands_equal(const L& left, const R& right) {
    if constexpr (plain_integer<L> && plain_integer<R>) {
        return std::cmp_equal(left, right);
    } else {
        return left == right;
    }
}

template <class L, class R>
void assert_compare(bool equal_wanted, const L& left, const R& right, std::source_location where,
                    std::string_view message = {}) {
    if (operands_equal(left, right) != equal_wanted) [[unlikely]]
        fail_comparison(equal_wanted ? "==" : "!=", message, rendered(left), rendered(right),
                        where);
}
}  // namespace detail

// The value of a result that must hold one; an error is a failure naming it.
template <class T, class E>
T value_of(std::expected<T, E> result,
           std::source_location where = std::source_location::current()) {
    if (!result) [[unlikely]]
        fail("called `value()` on a result that holds an error: " + rendered(result.error()),
             where);
    return std::move(*result);
}

}  // namespace talvo_base

#define TALVO_ASSERT(condition) \
    ((condition)                \
         ? static_cast<void>(0) \
         : ::talvo_base::fail("assertion failed: " #condition, ::std::source_location::current()))

#define TALVO_ASSERT_EQ(left, right, ...) \
    ::talvo_base::detail::assert_compare( \
        true, (left), (right), ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__)

#define TALVO_ASSERT_NE(left, right, ...) \
    ::talvo_base::detail::assert_compare( \
        false, (left), (right), ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__)
