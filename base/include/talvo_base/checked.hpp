// Checked integer arithmetic. Each operation returns the exact result or
// raises the failure that names it ("attempt to add with overflow", ...);
// the predicates beside them say, without failing, whether it would.
//
//   std::uint16_t id = checked_add(checked_mul(row, std::uint16_t{64}), column);
#pragma once

#include <concepts>
#include <limits>
#include <source_location>
#include <type_traits>

#include "talvo_base/failure.hpp"

namespace talvo_base {

template <std::integral T>
constexpr bool add_overflows(T a, std::type_identity_t<T> b) {
    T r{};
    return __builtin_add_overflow(a, b, &r);
}
template <std::integral T>
constexpr bool sub_overflows(T a, std::type_identity_t<T> b) {
    T r{};
    return __builtin_sub_overflow(a, b, &r);
}
template <std::integral T>
constexpr bool mul_overflows(T a, std::type_identity_t<T> b) {
    T r{};
    return __builtin_mul_overflow(a, b, &r);
}

// a + b; fails with "attempt to add with overflow".
template <std::integral T>
constexpr T checked_add(T a, std::type_identity_t<T> b,
                        std::source_location where = std::source_location::current()) {
    T r{};
    if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
        fail("attempt to add with overflow", where);
    return r;
}

// a - b; fails with "attempt to subtract with overflow".
template <std::integral T>
constexpr T checked_sub(T a, std::type_identity_t<T> b,
                        std::source_location where = std::source_location::current()) {
    T r{};
    if (__builtin_sub_overflow(a, b, &r)) [[unlikely]]
        fail("attempt to subtract with overflow", where);
    return r;
}

// a * b; fails with "attempt to multiply with overflow".
template <std::integral T>
constexpr T checked_mul(T a, std::type_identity_t<T> b,
                        std::source_location where = std::source_location::current()) {
    T r{};
    if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
        fail("attempt to multiply with overflow", where);
    return r;
}

// a / b, truncating; fails with "attempt to divide by zero", and for the
// one signed quotient that does not fit with "attempt to divide with overflow".
template <std::integral T>
constexpr T checked_div(T a, std::type_identity_t<T> b,
                        std::source_location where = std::source_location::current()) {
    if (b == 0) [[unlikely]]
        fail("attempt to divide by zero", where);
    if constexpr (std::is_signed_v<T>) {
        if (a == std::numeric_limits<T>::min() && b == -1) [[unlikely]]
            fail("attempt to divide with overflow", where);
    }
    return static_cast<T>(a / b);
}

// a + b and a * b clamped to the type's maximum, for unsigned types.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
    T r{};
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}
template <std::unsigned_integral T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
    T r{};
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

}  // namespace talvo_base
