/*
 * Turns environment strings into checked values for the runner. Settings caches nothing: a getter
 * asks the stored lookup function again on each call. Bad input ends in one of two ways, an error
 * message that names the setting or a quiet fallback, so check which one a getter uses before
 * relying on it. Getters built on `text` take invalid UTF-8 for unset; those that call
 * `environment_` directly see the raw bytes, and repair a rejected value before quoting it.
 * Numbers go through `parse_unsigned`, which accepts one leading '+' but no spaces, '-' or
 * trailing characters.
 */
#include "settings.hpp"

#include <limits.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "decimal.hpp"
#include "utf8.hpp"

namespace talvo_runner {
namespace {

constexpr std::size_t DEFAULT_STACK_BYTES = std::size_t{2} * 1024 * 1024;

// Milliseconds beyond what nanoseconds can hold are a threshold no check reaches.
std::chrono::nanoseconds saturating_millis(std::uint64_t millis) {
    using Rep = std::chrono::nanoseconds::rep;
    // With a 64-bit Rep this is 9,223,372,036,854 ms, about 292 years. One millisecond more,
    // multiplied by 1,000,000 in the conversion below, would overflow the signed count.
    constexpr auto LIMIT = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1'000'000);
    if (millis > LIMIT) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<Rep>(millis));
}

}  // namespace

// The returned function captures nothing and reads the environment at each lookup, so a variable
// changed later is seen. A variable set to nothing comes back as an empty string, distinct from
// nullopt.
Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // A string_view need not end in a NUL, which getenv requires, hence the temporary string.
        // The result is copied below because getenv's pointer may not survive a later change to
        // the environment.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

// Callers cannot tell an unset setting from one with invalid UTF-8: `thread_count`, for instance,
// reports no error for the latter. In return, they can quote the value in a message without
// repairing it.
std::optional<std::string> Settings::text(std::string_view name) const {
    std::optional<std::string> value = environment_(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// Only presence counts, so an empty value or "0" grants the permit too.
bool Settings::experimental() const {
    return text(EXPERIMENTAL_SETTING).has_value();
}

// An empty value turns capture off as well; unset or invalid UTF-8 leaves it on.
bool Settings::capture_off() const {
    const std::optional<std::string> value = text(NOCAPTURE_SETTING);
    return value.has_value() && *value != "0";
}

bool Settings::shuffle() const {
    // Any bytes but "0", valid UTF-8 or not, ask for it.
    const std::optional<std::string> value = environment_(SHUFFLE_SETTING);
    return value.has_value() && *value != "0";
}

// Three outcomes: nullopt when unset, a number, or an error. Zero is a valid seed, and
// 18446744073709551616, one past the 64-bit maximum, is an error rather than wrapping round.
std::expected<std::optional<std::uint64_t>, std::string> Settings::shuffle_seed() const {
    const std::optional<std::string> value = environment_(SHUFFLE_SEED_SETTING);
    if (!value) return std::nullopt;
    auto seed = parse_unsigned<std::uint64_t>(*value);
    if (!seed) {
        return std::unexpected(std::string(SHUFFLE_SEED_SETTING) + " is `" +
                               replace_invalid_utf8(*value) + "`, should be a number.");
    }
    return *seed;
}

// `threshold` is assigned only after every check has passed, so an unset or rejected setting
// leaves the caller's default whole, never half replaced.
std::expected<void, std::string> Settings::read_threshold(std::string_view name,
                                                          TimeThreshold& threshold) const {
    const std::optional<std::string> value = text(name);
    if (!value) return {};
    // Only the first comma splits. "100,200,300" gives "100" and "200,300", and the second part
    // then fails to parse at its comma.
    const std::size_t comma = value->find(',');
    if (comma == std::string::npos) {
        return std::unexpected("Duration variable " + std::string(name) +
                               " expected to have 2 numbers separated by comma, but got " + *value);
    }
    const std::string_view warn_text = std::string_view(*value).substr(0, comma);
    const std::string_view critical_text = std::string_view(*value).substr(comma + 1);
    std::uint64_t millis[2] = {};
    for (std::size_t side = 0; side < 2; ++side) {
        const std::string_view part = side == 0 ? warn_text : critical_text;
        auto parsed = parse_unsigned<std::uint64_t>(part);
        if (!parsed) {
            return std::unexpected("Duration value in variable " + std::string(name) +
                                   " is expected to be a number, but got " + std::string(part));
        }
        millis[side] = *parsed;
    }
    // Compared before saturation: two values past the limit would both become the maximum, and
    // their wrong order would go unnoticed. Equal values pass.
    if (millis[0] > millis[1])
        return std::unexpected(
            std::string("Test execution warn time should be less or equal to the critical time"));
    threshold = {saturating_millis(millis[0]), saturating_millis(millis[1])};
    return {};
}

std::expected<TimeOptions, std::string> Settings::time_options(bool enforce) const {
    TimeOptions time;
    time.enforce = enforce;
    // The pairs point into the local `time`, so `read_threshold` fills its fields in place and an
    // unset kind keeps the default from TimeOptions. The first bad setting in this order ends the
    // loop and is the only one reported.
    for (auto [name, threshold] : {std::pair{TIME_UNIT_SETTING, &time.unit},
                                   std::pair{TIME_INTEGRATION_SETTING, &time.integration},
                                   std::pair{TIME_DOCTEST_SETTING, &time.doc_example}}) {
        if (auto read = read_threshold(name, *threshold); !read)
            return std::unexpected(std::move(read.error()));
    }
    return time;
}

std::expected<std::optional<std::size_t>, std::string> Settings::thread_count() const {
    const std::optional<std::string> value = text(THREADS_SETTING);
    if (!value) return std::nullopt;
    auto count = parse_unsigned<std::size_t>(*value);
    // Zero parses as a number but is refused here, so a caller that gets a count may rely on at
    // least one thread.
    if (!count || *count == 0) {
        return std::unexpected(std::string(THREADS_SETTING) + " is `" + *value +
                               "`, should be a positive integer.");
    }
    return *count;
}

// No error is reported from here: text that is not a number, or one too large for size_t, gives
// the default. "0" is a number, so it is raised to the system's minimum instead.
std::size_t Settings::stack_bytes() const {
    const std::optional<std::string> value = environment_(MIN_STACK_SETTING);
    if (!value) return DEFAULT_STACK_BYTES;
    auto bytes = parse_unsigned<std::size_t>(*value);
    if (!bytes) return DEFAULT_STACK_BYTES;
    // std::max needs both arguments of one type, hence the cast.
    return std::max(*bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
}

std::string Settings::temporary_directory() const {
    // A path is bytes: used as given, as the C library's own temporary files do.
    std::optional<std::string> value = environment_(TEMPORARY_DIRECTORY_SETTING);
    // A TMPDIR that is set but empty counts as unset. Whether the directory exists is not checked
    // here.
    return value && !value->empty() ? std::move(*value) : std::string("/tmp");
}

talvo_base::BacktraceStyle Settings::backtrace() const {
    const std::optional<std::string> value = environment_(talvo_base::BACKTRACE_SETTING);
    // The view points into `value`, which therefore has to stay alive until the call returns.
    return talvo_base::backtrace_style_from_setting(value ? std::optional<std::string_view>(*value)
                                                          : std::nullopt);
}

// The match is exact: "Process" or an empty value is an error, not the default.
std::expected<Isolation, std::string> Settings::isolation() const {
    const std::optional<std::string> value = environment_(ISOLATION_SETTING);
    if (!value || *value == "thread") return Isolation::Thread;
    if (*value == "process") return Isolation::Process;
    return std::unexpected(std::string(ISOLATION_SETTING) + " is `" + replace_invalid_utf8(*value) +
                           "`, should be `thread` or `process`.");
}

std::expected<std::optional<std::chrono::seconds>, std::string> Settings::timeout() const {
    const std::optional<std::string> value = environment_(TIMEOUT_SETTING);
    if (!value) return std::nullopt;
    auto seconds = parse_unsigned<std::uint32_t>(*value);
    if (!seconds || *seconds == 0) {
        return std::unexpected(std::string(TIMEOUT_SETTING) + " is `" +
                               replace_invalid_utf8(*value) + "`, should be a positive integer.");
    }
    // Beyond 68 years is no limit that will ever pass; the note's number stays an int.
    constexpr std::uint32_t LONGEST = std::numeric_limits<int>::max();
    // 3000000000 fits the 32-bit parse and is cut to 2147483647, while 4294967296 does not fit and
    // has already been rejected above.
    return std::chrono::seconds(std::min(*seconds, LONGEST));
}

std::expected<Repeat, std::string> Settings::repeat() const {
    const std::optional<std::string> value = environment_(REPEAT_SETTING);
    if (!value) return Repeat{};
    constexpr std::string_view UNTIL_FAIL = "until-fail:";
    std::string_view count_text(*value);
    const bool until_fail = count_text.starts_with(UNTIL_FAIL);
    // "until-fail:5" leaves "5" and gives Repeat{5, true}. A bare "until-fail:" leaves an empty
    // text, which fails to parse; the message still quotes the whole value.
    if (until_fail) count_text.remove_prefix(UNTIL_FAIL.size());
    auto rounds = parse_unsigned<std::size_t>(count_text);
    if (!rounds || *rounds == 0) {
        return std::unexpected(
            std::string(REPEAT_SETTING) + " is `" + replace_invalid_utf8(*value) +
            "`, should be a positive integer or `until-fail:` and a positive integer.");
    }
    return Repeat{*rounds, until_fail};
}

std::expected<std::optional<WorkerMarker>, std::string> Settings::worker() const {
    const std::optional<std::string> value = environment_(WORKER_SETTING);
    if (!value) return std::nullopt;
    // "FD:NONCE", NONCE 32 lowercase hex digits; only the runner knows one
    // that its channel repeats.
    const std::string_view text(*value);
    const std::size_t colon = text.find(':');
    const std::string_view nonce = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    // Without a colon this parses the whole text, which may well succeed, so the condition below
    // tests for the colon as well.
    auto fd = parse_unsigned<std::uint32_t>(text.substr(0, colon));
    const bool hex = nonce.size() == 32 && std::ranges::all_of(nonce, [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    // Descriptors 0 to 2 are the standard streams and cannot be the channel. `!fd` has to come
    // before the range tests, which read the parsed number.
    if (colon == std::string_view::npos || !fd || *fd < 3 || *fd > 1023 || !hex)
        return std::unexpected(std::string(WORKER_SETTING) +
                               " is set, but this process was not started by the runner.");
    return WorkerMarker{static_cast<int>(*fd), std::string(nonce)};
}

std::expected<std::optional<Shard>, std::string> Settings::shard() const {
    const std::optional<std::string> total_text = environment_(TOTAL_SHARDS_SETTING);
    const std::optional<std::string> index_text = environment_(SHARD_INDEX_SETTING);
    // One setting without the other means no sharding, and the one present is not even checked.
    if (!total_text || !index_text) return std::nullopt;
    auto total = parse_unsigned<std::size_t>(*total_text);
    if (!total || *total == 0) {
        return std::unexpected(std::string(TOTAL_SHARDS_SETTING) + " is `" +
                               replace_invalid_utf8(*total_text) +
                               "`, should be a positive integer.");
    }
    auto index = parse_unsigned<std::size_t>(*index_text);
    // The total is parsed first because it bounds the index: with a total of 4, indexes 0 to 3
    // pass. The message can quote `total_text` unrepaired, as it has parsed as a number and so is
    // plain ASCII.
    if (!index || *index >= *total) {
        return std::unexpected(std::string(SHARD_INDEX_SETTING) + " is `" +
                               replace_invalid_utf8(*index_text) + "`, should be a number below " +
                               std::string(TOTAL_SHARDS_SETTING) + " (" + *total_text + ").");
    }
    return Shard{*index, *total};
}

// Only emptiness is checked; whether the file can be opened shows when it is used.
std::expected<std::optional<std::string>, std::string> Settings::path(std::string_view name) const {
    std::optional<std::string> value = environment_(name);
    if (value && value->empty())
        return std::unexpected(std::string(name) + " is empty, should be a file path.");
    return value;
}

std::expected<std::optional<std::string>, std::string> Settings::shard_status_file() const {
    return path(SHARD_STATUS_FILE_SETTING);
}

std::expected<std::optional<std::string>, std::string> Settings::xml_output_file() const {
    return path(XML_OUTPUT_FILE_SETTING);
}

std::expected<std::optional<std::string>, std::string> Settings::premature_exit_file() const {
    return path(PREMATURE_EXIT_FILE_SETTING);
}

}  // namespace talvo_runner
