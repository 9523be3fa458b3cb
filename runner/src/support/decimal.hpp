// The one reader of decimal numbers, for the command line, the environment
// settings and the system files the runner reads.
#pragma once

#include <expected>
#include <limits>
#include <string_view>
#include <type_traits>

namespace talvo_runner {

enum class NumberError { Empty, TooLarge, InvalidDigit };

// The words a rejected number is reported with.
constexpr std::string_view number_error_text(NumberError error) {
    switch (error) {
        case NumberError::Empty:
            return "cannot parse integer from empty string";
        case NumberError::TooLarge:
            return "number too large to fit in target type";
        case NumberError::InvalidDigit:
            break;
    }
    return "invalid digit found in string";
}

// Unsigned decimal with at most one leading '+', read left to right so that
// the first problem met is the one reported.
template <typename T>
constexpr std::expected<T, NumberError> parse_unsigned(std::string_view text) {
    static_assert(std::is_unsigned_v<T>);
    if (text.empty()) return std::unexpected(NumberError::Empty);
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return std::unexpected(NumberError::InvalidDigit);
    }
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(NumberError::InvalidDigit);
        const auto digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10)
            return std::unexpected(NumberError::TooLarge);
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace talvo_runner
