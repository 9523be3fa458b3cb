// Settings of one check, given at its registration after its name (and after
// an ignore reason, a must-fail text or a table's label function), on every
// marker; a table's rows and a list's types each have them:
//
//   TALVO_CHECK(opens_the_port, talvo_runner::timeout(std::chrono::seconds(5)),
//               talvo_runner::retries(2), talvo_runner::group("serial-port")) { ... }
//   TALVO_CHECK_EACH(reads, DEVICES, row, device_name, talvo_runner::group("bus")) { ... }
//   TALVO_CHECK_TYPES_WITH(fits, T, (talvo_runner::retries(1)), std::uint8_t) { ... }
//
// Each wins over the run's own for this check: the hard time limit over
// TALVO_TEST_TIMEOUT, the retries over TALVO_TEST_RETRIES. Checks of one
// group never run more of them at once than the group's limit (1 unless
// given), and a check that occupies k threads counts k against the run's
// thread count (at most all of them). The JSON listing shows them, and
// talvo_discover_checks hands them to CTest.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string_view>

#include "talvo_runner/descriptor.hpp"

namespace talvo_runner {

namespace detail {

constexpr std::uint32_t clamp_count(std::int64_t value, std::int64_t least) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, least, UINT32_MAX));
}

}  // namespace detail

// The check's hard time limit, in whole seconds; below one second is one.
struct TimeoutSetting {
    std::chrono::seconds limit;
    constexpr void apply(CheckDescriptor& check) const {
        check.timeout_seconds = detail::clamp_count(limit.count(), 1);
    }
};
constexpr TimeoutSetting timeout(std::chrono::seconds limit) {
    return {limit};
}

// How many more times the check runs after a failure; 0: never.
struct RetriesSetting {
    std::uint32_t count;
    constexpr void apply(CheckDescriptor& check) const { check.retries = count; }
};
constexpr RetriesSetting retries(std::uint32_t count) {
    return {count};
}

// The exclusion group `name`, with at most `limit` of its checks running at
// once (at least one). `name` must outlive the run: a literal.
struct GroupSetting {
    std::string_view name;
    std::uint32_t limit;
    constexpr void apply(CheckDescriptor& check) const {
        check.group = name;
        check.group_limit = std::max<std::uint32_t>(limit, 1);
    }
};
constexpr GroupSetting group(std::string_view name, std::uint32_t limit = 1) {
    return {name, limit};
}

// The threads the check occupies while it runs (at least one).
struct ThreadsSetting {
    std::uint32_t count;
    constexpr void apply(CheckDescriptor& check) const {
        check.threads = std::max<std::uint32_t>(count, 1);
    }
};
constexpr ThreadsSetting threads(std::uint32_t count) {
    return {count};
}

// What a marker takes as a setting.
template <class S>
concept CheckSetting = requires(const S& setting, CheckDescriptor& check) {
    { setting.apply(check) } -> std::same_as<void>;
};

// `check` with each of `settings` applied, in order.
template <CheckSetting... Settings>
constexpr CheckDescriptor with_settings(CheckDescriptor check, const Settings&... settings) {
    (settings.apply(check), ...);
    return check;
}

}  // namespace talvo_runner
