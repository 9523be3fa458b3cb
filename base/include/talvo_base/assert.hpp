// Assertions that raise failures with the runner's report forms. Each
// TALVO_ASSERT* ends the check at its failure; its TALVO_EXPECT* twin writes
// the same report and lets the check go on, which then fails at its end.
//
//   TALVO_ASSERT(tile < count);          // assertion failed: tile < count
//   TALVO_ASSERT_EQ(set.size(), count);  // assertion `left == right` failed
//                                        //   left: 3
//                                        //  right: 4
//   TALVO_EXPECT_NE(a, b, "why");        // assertion `left != right` failed: why
//   TALVO_ASSERT_EQ(-1, 0xFFFFFFFFu);    // fails: integers compare by value
//   TALVO_EXPECT_LT(used, capacity);     // also _LE, _GT, _GE
//   TALVO_EXPECT_NEAR(x, 0.3, 1e-9);     // |left - right| <= tolerance
//   TALVO_EXPECT_FLOAT_EQ(0.1 + 0.2, 0.3);  // within 4 units in the last place
//   TALVO_EXPECT_THROWS(parse("}"), std::invalid_argument);
//   TALVO_EXPECT_NO_THROW(parse("{}"));
//   TALVO_EXPECT_DIES(std::abort(), "");  // in a forked child; POSIX ERE on its stderr
//   auto id = talvo_base::value_of(topology.physical(n));  // fails on an error
//
// Each takes an own message as its optional last argument. It is evaluated
// whether or not the assertion fails. C strings compare by their text.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "talvo_base/failure.hpp"
#include "talvo_base/render.hpp"

namespace talvo_base {

namespace detail {

enum class Relation : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// The report of a failed comparison; `left_text` and `right_text` are the
// operands' texts when both are strings, for the line that says where they
// first differ.
void fail_relation(bool fatal, Relation relation, std::string_view message, const std::string& left,
                   const std::string& right, std::optional<std::string_view> left_text,
                   std::optional<std::string_view> right_text, std::source_location where);

[[noreturn]] void assertion_failed(std::string_view condition, std::source_location where,
                                   std::string_view message = {});
void expectation_failed(std::string_view condition, std::source_location where,
                        std::string_view message = {});

void fail_near(bool fatal, const std::string& left, const std::string& right,
               const std::string& tolerance, std::source_location where, std::string_view message);
void fail_float_eq(bool fatal, const std::string& left, const std::string& right,
                   std::source_location where, std::string_view message);

// What a statement threw, for the throw assertions.
struct Thrown {
    bool expected = false;  // the type asked for
    bool other = false;     // anything else, named below
    std::string type;
    std::string what;
};
// Called in a catch-all handler: what it handles, unless that is a failure
// (or a thread's cancellation), which goes on unwinding.
Thrown thrown_other();
void fail_throws(bool fatal, std::string_view statement, std::string_view type,
                 const Thrown& thrown, std::source_location where, std::string_view message = {});
void fail_no_throw(bool fatal, std::string_view statement, const Thrown& thrown,
                   std::source_location where, std::string_view message = {});

void check_dies(bool fatal, void (*run)(void*), void* statement_context, std::string_view statement,
                std::string_view pattern, std::source_location where, std::string_view message);

template <class F>
void dies(bool fatal, F&& statement, std::string_view statement_text, std::string_view pattern,
          std::source_location where, std::string_view message = {}) {
    check_dies(
        fatal, [](void* context) { (*static_cast<std::remove_reference_t<F>*>(context))(); },
        std::addressof(statement), statement_text, pattern, where, message);
}

// Integers other than bool and the character types. Such pairs compare by
// value, so that -1 never equals 4294967295u as the usual conversions make it.
template <class T>
concept plain_integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <class T>
concept text_operand = text_type<T> || c_string<T>;

template <class T>
std::optional<std::string_view> operand_text(const T& value) {
    if constexpr (c_string<T>) {
        return text_of(value);
    } else if constexpr (text_type<T>) {
        return std::string_view(value);
    } else {
        return std::nullopt;
    }
}

template <Relation R, class A, class B>
constexpr bool ordered(const A& left, const B& right) {
    if constexpr (R == Relation::Eq) return left == right;
    if constexpr (R == Relation::Ne) return left != right;
    if constexpr (R == Relation::Lt) return left < right;
    if constexpr (R == Relation::Le) return left <= right;
    if constexpr (R == Relation::Gt) return left > right;
    if constexpr (R == Relation::Ge) return left >= right;
}

template <Relation R, class L, class Rt>
constexpr bool relation_holds(const L& left, const Rt& right) {
    if constexpr (plain_integer<L> && plain_integer<Rt>) {
        if constexpr (R == Relation::Eq) return std::cmp_equal(left, right);
        if constexpr (R == Relation::Ne) return std::cmp_not_equal(left, right);
        if constexpr (R == Relation::Lt) return std::cmp_less(left, right);
        if constexpr (R == Relation::Le) return std::cmp_less_equal(left, right);
        if constexpr (R == Relation::Gt) return std::cmp_greater(left, right);
        if constexpr (R == Relation::Ge) return std::cmp_greater_equal(left, right);
    } else if constexpr (c_string<L> && c_string<Rt>) {
        // By their text; a null pointer has none and comes first.
        return ordered<R>(text_of(left), text_of(right));
    } else {
        return ordered<R>(left, right);
    }
}

// Scalars go to the cold path by value, so that the passing path keeps them
// in registers: it is the comparison and a branch, nothing more.
template <class T>
using Passed = std::conditional_t<std::is_scalar_v<T>, T, const T&>;

template <class L, class Rt>
[[gnu::cold, gnu::noinline]] void report_relation(bool fatal, Relation relation, Passed<L> left,
                                                  Passed<Rt> right, std::source_location where,
                                                  std::string_view message) {
    std::optional<std::string_view> left_text;
    std::optional<std::string_view> right_text;
    if constexpr (text_operand<L> && text_operand<Rt>) {
        left_text = operand_text(left);
        right_text = operand_text(right);
    }
    fail_relation(fatal, relation, message, rendered(left), rendered(right), left_text, right_text,
                  where);
}

// A fatal report never returns: saying so lets the passing path keep what it
// loaded across the check, as it would for a bare comparison.
// Whether it is fatal comes as a value of its own type, so that the macros'
// expansions hold no comma outside parentheses (they nest in other macros).
template <Relation R, bool Fatal, class L, class Rt>
inline void check_relation(std::bool_constant<Fatal> /*fatal*/, const L& left, const Rt& right,
                           std::source_location where, std::string_view message = {}) {
    if (!relation_holds<R>(left, right)) [[unlikely]] {
        report_relation<L, Rt>(Fatal, R, left, right, where, message);
        if constexpr (Fatal) std::unreachable();
    }
}

template <class L, class R, class T>
[[gnu::cold, gnu::noinline]] void report_near(bool fatal, Passed<L> left, Passed<R> right,
                                              Passed<T> tolerance, std::source_location where,
                                              std::string_view message) {
    fail_near(fatal, rendered(left), rendered(right), rendered(tolerance), where, message);
}

template <bool Fatal, class L, class R, class T>
inline void check_near(std::bool_constant<Fatal> /*fatal*/, const L& left, const R& right,
                       const T& tolerance, std::source_location where,
                       std::string_view message = {}) {
    static_assert(std::is_arithmetic_v<L> && std::is_arithmetic_v<R> && std::is_arithmetic_v<T>,
                  "the operands of a near comparison are numbers");
    using Common = std::common_type_t<double, L, R, T>;
    const auto a = static_cast<Common>(left);
    const auto b = static_cast<Common>(right);
    // Equal infinities are near, though their difference is not a number.
    if (!(a == b || std::fabs(a - b) <= static_cast<Common>(tolerance))) [[unlikely]] {
        report_near<L, R, T>(Fatal, left, right, tolerance, where, message);
        if constexpr (Fatal) std::unreachable();
    }
}

// Apart by at most `ulps` representable values; never for a NaN.
template <class F>
constexpr bool within_ulps(F a, F b, unsigned ulps) {
    using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
    if (a != a || b != b) return false;
    // Sign and magnitude onto one unsigned scale, so that -0 and +0 meet.
    constexpr Bits SIGN = Bits{1} << (sizeof(Bits) * 8 - 1);
    auto biased = [](F value) {
        const Bits bits = std::bit_cast<Bits>(value);
        return (bits & SIGN) != 0 ? static_cast<Bits>(~bits + 1) : static_cast<Bits>(bits | SIGN);
    };
    const Bits x = biased(a);
    const Bits y = biased(b);
    return (x > y ? x - y : y - x) <= ulps;
}

template <class L, class R>
[[gnu::cold, gnu::noinline]] void report_float_eq(bool fatal, Passed<L> left, Passed<R> right,
                                                  std::source_location where,
                                                  std::string_view message) {
    fail_float_eq(fatal, rendered(left), rendered(right), where, message);
}

template <bool Fatal, class L, class R>
inline void check_float_eq(std::bool_constant<Fatal> /*fatal*/, const L& left, const R& right,
                           std::source_location where, std::string_view message = {}) {
    static_assert(std::is_arithmetic_v<L> && std::is_arithmetic_v<R>,
                  "the operands of a floating-point comparison are numbers");
    // Single precision when both are; double otherwise.
    using F =
        std::conditional_t<std::is_same_v<L, float> && std::is_same_v<R, float>, float, double>;
    if (!within_ulps(static_cast<F>(left), static_cast<F>(right), 4)) [[unlikely]] {
        report_float_eq<L, R>(Fatal, left, right, where, message);
        if constexpr (Fatal) std::unreachable();
    }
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

#define TALVO_ASSERT(condition, ...)                                                        \
    ((condition) ? static_cast<void>(0)                                                     \
                 : ::talvo_base::detail::assertion_failed("assertion failed: " #condition,  \
                                                          ::std::source_location::current() \
                                                              __VA_OPT__(, ) __VA_ARGS__))
#define TALVO_EXPECT(condition, ...)                                                          \
    ((condition) ? static_cast<void>(0)                                                       \
                 : ::talvo_base::detail::expectation_failed("assertion failed: " #condition,  \
                                                            ::std::source_location::current() \
                                                                __VA_OPT__(, ) __VA_ARGS__))

#define TALVO_RELATION_(fatal, relation, left, right, ...)                          \
    ::talvo_base::detail::check_relation<::talvo_base::detail::Relation::relation>( \
        ::std::bool_constant<fatal>{}, (left), (right),                             \
        ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__)

#define TALVO_ASSERT_EQ(left, right, ...) TALVO_RELATION_(true, Eq, left, right, __VA_ARGS__)
#define TALVO_ASSERT_NE(left, right, ...) TALVO_RELATION_(true, Ne, left, right, __VA_ARGS__)
#define TALVO_ASSERT_LT(left, right, ...) TALVO_RELATION_(true, Lt, left, right, __VA_ARGS__)
#define TALVO_ASSERT_LE(left, right, ...) TALVO_RELATION_(true, Le, left, right, __VA_ARGS__)
#define TALVO_ASSERT_GT(left, right, ...) TALVO_RELATION_(true, Gt, left, right, __VA_ARGS__)
#define TALVO_ASSERT_GE(left, right, ...) TALVO_RELATION_(true, Ge, left, right, __VA_ARGS__)
#define TALVO_EXPECT_EQ(left, right, ...) TALVO_RELATION_(false, Eq, left, right, __VA_ARGS__)
#define TALVO_EXPECT_NE(left, right, ...) TALVO_RELATION_(false, Ne, left, right, __VA_ARGS__)
#define TALVO_EXPECT_LT(left, right, ...) TALVO_RELATION_(false, Lt, left, right, __VA_ARGS__)
#define TALVO_EXPECT_LE(left, right, ...) TALVO_RELATION_(false, Le, left, right, __VA_ARGS__)
#define TALVO_EXPECT_GT(left, right, ...) TALVO_RELATION_(false, Gt, left, right, __VA_ARGS__)
#define TALVO_EXPECT_GE(left, right, ...) TALVO_RELATION_(false, Ge, left, right, __VA_ARGS__)

#define TALVO_ASSERT_NEAR(left, right, tolerance, ...)                                           \
    ::talvo_base::detail::check_near(::std::bool_constant<true>{}, (left), (right), (tolerance), \
                                     ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__)
#define TALVO_EXPECT_NEAR(left, right, tolerance, ...)                                            \
    ::talvo_base::detail::check_near(::std::bool_constant<false>{}, (left), (right), (tolerance), \
                                     ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__)
#define TALVO_ASSERT_FLOAT_EQ(left, right, ...)                                           \
    ::talvo_base::detail::check_float_eq(::std::bool_constant<true>{}, (left), (right),   \
                                         ::std::source_location::current() __VA_OPT__(, ) \
                                             __VA_ARGS__)
#define TALVO_EXPECT_FLOAT_EQ(left, right, ...)                                           \
    ::talvo_base::detail::check_float_eq(::std::bool_constant<false>{}, (left), (right),  \
                                         ::std::source_location::current() __VA_OPT__(, ) \
                                             __VA_ARGS__)

#define TALVO_THROWS_(fatal, statement, Type, ...)                                             \
    do {                                                                                       \
        ::talvo_base::detail::Thrown talvo_thrown_;                                            \
        try {                                                                                  \
            statement;                                                                         \
        } catch (const Type&) {                                                                \
            talvo_thrown_.expected = true;                                                     \
        } catch (...) {                                                                        \
            talvo_thrown_ = ::talvo_base::detail::thrown_other();                              \
        }                                                                                      \
        if (!talvo_thrown_.expected) [[unlikely]]                                              \
            ::talvo_base::detail::fail_throws(fatal, #statement, #Type, talvo_thrown_,         \
                                              ::std::source_location::current() __VA_OPT__(, ) \
                                                  __VA_ARGS__);                                \
    } while (false)
#define TALVO_ASSERT_THROWS(statement, Type, ...) \
    TALVO_THROWS_(true, statement, Type __VA_OPT__(, ) __VA_ARGS__)
#define TALVO_EXPECT_THROWS(statement, Type, ...) \
    TALVO_THROWS_(false, statement, Type __VA_OPT__(, ) __VA_ARGS__)

#define TALVO_NO_THROW_(fatal, statement, ...)                                 \
    do {                                                                       \
        try {                                                                  \
            statement;                                                         \
        } catch (...) {                                                        \
            ::talvo_base::detail::fail_no_throw(                               \
                fatal, #statement, ::talvo_base::detail::thrown_other(),       \
                ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                      \
    } while (false)
#define TALVO_ASSERT_NO_THROW(statement, ...) \
    TALVO_NO_THROW_(true, statement __VA_OPT__(, ) __VA_ARGS__)
#define TALVO_EXPECT_NO_THROW(statement, ...) \
    TALVO_NO_THROW_(false, statement __VA_OPT__(, ) __VA_ARGS__)

#define TALVO_ASSERT_DIES(statement, pattern, ...)                 \
    ::talvo_base::detail::dies(                                    \
        true, [&]() -> void { statement; }, #statement, (pattern), \
        ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__)
#define TALVO_EXPECT_DIES(statement, pattern, ...)                  \
    ::talvo_base::detail::dies(                                     \
        false, [&]() -> void { statement; }, #statement, (pattern), \
        ::std::source_location::current() __VA_OPT__(, ) __VA_ARGS__)
