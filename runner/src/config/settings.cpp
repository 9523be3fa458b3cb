/*
 * Turns the raw bytes of environment variables into typed values, or into the message of the
 * failure a bad value causes. Settings::bytes looks a name up through the injected environment
 * function, and the get template in the header hands the result to the setting's function from the
 * parse namespace. Those functions keep no state and are reached through pointers in the Setting
 * rows, so they take the same two parameters even where the name goes unused. The methods at the
 * end combine several settings into one result and pass on the first error they meet.
 */
#include "config/settings.hpp"

#include <limits.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "support/decimal.hpp"
#include "support/utf8.hpp"

namespace talvo_runner {
namespace {

// Milliseconds beyond what nanoseconds can hold are a threshold no check reaches.
std::chrono::nanoseconds saturating_millis(std::uint64_t millis) {
    using Rep = std::chrono::nanoseconds::rep;
    // The division rounds down, so LIMIT is the largest count that still fits once multiplied by
    // 1'000'000: with a 64-bit Rep, 9'223'372'036'854 ms, about 292 years. One more would overflow
    // the signed conversion to nanoseconds in the last return.
    constexpr auto LIMIT = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1'000'000);
    if (millis > LIMIT) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<Rep>(millis));
}

// "NAME is `VALUE`, should be WANTED."
std::string should_be(std::string_view name, std::string_view raw, std::string_view wanted) {
    // A setting read as Bytes::Any reaches its parser unchecked, so the value can hold bytes that
    // are not UTF-8; they are replaced before they enter the message.
    return std::string(name) + " is `" + replace_invalid_utf8(raw) + "`, should be " +
           std::string(wanted) + ".";
}

}  // namespace

namespace parse {

// An empty value or `0` counts as present too: get calls this only when the variable exists and
// otherwise returns the unset value.
std::expected<bool, std::string> present(std::string_view /*name*/, std::string_view /*raw*/) {
    return true;
}

// Compares text, not a number: `00`, `false` and an empty value all give true.
std::expected<bool, std::string> not_zero(std::string_view /*name*/, std::string_view raw) {
    return raw != "0";
}

std::expected<std::optional<std::uint64_t>, std::string> seed(std::string_view name,
                                                              std::string_view raw) {
    auto seed = parse_unsigned<std::uint64_t>(raw);
    if (!seed) return std::unexpected(should_be(name, raw, "a number"));
    // Zero is a valid seed, so the optional is what tells a given seed of 0 from no seed.
    return *seed;
}

std::expected<std::optional<std::size_t>, std::string> positive_count(std::string_view name,
                                                                      std::string_view raw) {
    auto count = parse_unsigned<std::size_t>(raw);
    // The test for a failed parse has to come first, because reading *count without a value is
    // undefined.
    if (!count || *count == 0) return std::unexpected(should_be(name, raw, "a positive integer"));
    return *count;
}

std::expected<std::size_t, std::string> count(std::string_view name, std::string_view raw) {
    auto count = parse_unsigned<std::size_t>(raw);
    if (!count) return std::unexpected(should_be(name, raw, "a number"));
    return *count;
}

std::expected<std::optional<TimeThreshold>, std::string> threshold(std::string_view name,
                                                                   std::string_view raw) {
    // The first comma splits: `1,2,3` gives `1` and `2,3`, and the second part is then parsed
    // whole as one number.
    const std::size_t comma = raw.find(',');
    if (comma == std::string_view::npos) {
        return std::unexpected("Duration variable " + std::string(name) +
                               " expected to have 2 numbers separated by comma, but got " +
                               std::string(raw));
    }
    const std::string_view warn_text = raw.substr(0, comma);
    const std::string_view critical_text = raw.substr(comma + 1);
    std::uint64_t millis[2] = {};
    // The warn part is read first, so when both parts are bad the message quotes that one.
    for (std::size_t side = 0; side < 2; ++side) {
        const std::string_view part = side == 0 ? warn_text : critical_text;
        auto parsed = parse_unsigned<std::uint64_t>(part);
        if (!parsed) {
            return std::unexpected("Duration value in variable " + std::string(name) +
                                   " is expected to be a number, but got " + std::string(part));
        }
        millis[side] = *parsed;
    }
    // Compared as plain milliseconds, before saturating_millis can turn two different huge values
    // into the same maximum. `500,500` passes and `600,500` fails.
    if (millis[0] > millis[1])
        return std::unexpected(
            std::string("Test execution warn time should be less or equal to the critical time"));
    return TimeThreshold{saturating_millis(millis[0]), saturating_millis(millis[1])};
}

std::expected<std::size_t, std::string> stack_bytes(std::string_view /*name*/,
                                                    std::string_view raw) {
    auto bytes = parse_unsigned<std::size_t>(raw);
    // A bad value is no failure here: it gives the same size as an absent setting.
    if (!bytes) return MIN_STACK_SETTING.unset;
    // POSIX thread creation refuses a stack size below PTHREAD_STACK_MIN, so a value such as 0 or
    // 1 is raised to it. The cast gives std::max two arguments of one type.
    return std::max(*bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
}

std::expected<std::string, std::string> directory(std::string_view /*name*/, std::string_view raw) {
    // A path is bytes: used as given, as the C library's own temporary files do.
    return raw.empty() ? TEMPORARY_DIRECTORY_SETTING.unset : std::string(raw);
}

std::expected<talvo_base::BacktraceStyle, std::string> backtrace(std::string_view /*name*/,
                                                                 std::string_view raw) {
    return talvo_base::backtrace_style_from_setting(raw);
}

// The match is exact and case-sensitive; `Thread` or an empty value is an error, not the default.
std::expected<Isolation, std::string> isolation(std::string_view name, std::string_view raw) {
    if (raw == "thread") return Isolation::Thread;
    if (raw == "process") return Isolation::Process;
    return std::unexpected(should_be(name, raw, "`thread` or `process`"));
}

std::expected<std::optional<std::chrono::seconds>, std::string> seconds(std::string_view name,
                                                                        std::string_view raw) {
    auto seconds = parse_unsigned<std::uint32_t>(raw);
    if (!seconds || *seconds == 0)
        return std::unexpected(should_be(name, raw, "a positive integer"));
    // Beyond 68 years is no limit that will ever pass; the note's number stays an int.
    constexpr std::uint32_t LONGEST = std::numeric_limits<int>::max();
    // With a 32-bit int LONGEST is 2'147'483'647, so 3'000'000'000 fits the unsigned type it is
    // parsed into and is then cut to LONGEST.
    return std::chrono::seconds(std::min(*seconds, LONGEST));
}

std::expected<Repeat, std::string> repeat(std::string_view name, std::string_view raw) {
    constexpr std::string_view UNTIL_FAIL = "until-fail:";
    std::string_view count_text = raw;
    const bool until_fail = count_text.starts_with(UNTIL_FAIL);
    // `until-fail:5` leaves `5` and ends as Repeat{5, true}, while a plain `5` ends as Repeat{5,
    // false}. Only count_text is shortened, so the error message still quotes the value as given.
    if (until_fail) count_text.remove_prefix(UNTIL_FAIL.size());
    auto rounds = parse_unsigned<std::size_t>(count_text);
    if (!rounds || *rounds == 0) {
        return std::unexpected(
            should_be(name, raw, "a positive integer or `until-fail:` and a positive integer"));
    }
    return Repeat{*rounds, until_fail};
}

std::expected<std::optional<WorkerMarker>, std::string> worker(std::string_view name,
                                                               std::string_view raw) {
    // "FD:NONCE", NONCE 32 lowercase hex digits; only the runner knows one
    // that its channel repeats.
    const std::size_t colon = raw.find(':');
    // Without a colon the nonce is empty and fails the length test below. The substr for the
    // descriptor then takes the whole text, which is valid for npos.
    const std::string_view nonce = colon == std::string_view::npos ? "" : raw.substr(colon + 1);
    auto fd = parse_unsigned<std::uint32_t>(raw.substr(0, colon));
    const bool hex = nonce.size() == 32 && std::ranges::all_of(nonce, [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    // The test of fd itself precedes the comparisons that read it. Descriptors 0 to 2 are the
    // standard streams and are refused, and the upper bound keeps the later cast to int lossless.
    // The message names the variable but does not quote its value.
    if (colon == std::string_view::npos || !fd || *fd < 3 || *fd > 1023 || !hex)
        return std::unexpected(std::string(name) +
                               " is set, but this process was not started by the runner.");
    return WorkerMarker{static_cast<int>(*fd), std::string(nonce)};
}

std::expected<std::optional<std::string>, std::string> path(std::string_view name,
                                                            std::string_view raw) {
    if (raw.empty())
        return std::unexpected(std::string(name) + " is empty, should be a file path.");
    return std::string(raw);
}

std::expected<std::optional<int>, std::string> exit_status(std::string_view name,
                                                           std::string_view raw) {
    auto status = parse_unsigned<unsigned>(raw);
    // A parent process sees the low 8 bits of an exit status, so 256 would arrive as 0 and look
    // like a pass.
    if (!status || *status == 0 || *status > 255 || *status == 101)
        return std::unexpected(should_be(name, raw, "a number from 1 to 255 other than 101"));
    return static_cast<int>(*status);
}

std::expected<std::optional<std::string>, std::string> text(std::string_view /*name*/,
                                                            std::string_view raw) {
    // Treating empty as absent lets temp_root move on to TMPDIR when TEST_TMPDIR is set to
    // nothing.
    if (raw.empty()) return std::nullopt;
    return std::string(raw);
}

}  // namespace parse

Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminating null, which a string_view does not promise; the temporary
        // string lives until the call has returned.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        // Copied out at once, because a later change to the environment may overwrite or
        // invalidate what getenv points to.
        return std::string(value);
    };
}

std::optional<std::string> Settings::bytes(std::string_view name, Bytes bytes) const {
    std::optional<std::string> value = environment_(name);
    // Runs before any parsing, so the parser of a Bytes::Utf8 setting sees valid text only.
    // threshold relies on this when it puts the raw value into its messages without replacing
    // bytes.
    if (value && bytes == Bytes::Utf8 && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::expected<TimeOptions, std::string> Settings::time_options(bool enforce) const {
    TimeOptions time;
    time.enforce = enforce;
    // The pairs hold pointers, so the loop writes straight into the fields of `time`.
    for (auto [setting, threshold] : {std::pair{&TIME_UNIT_SETTING, &time.unit},
                                      std::pair{&TIME_INTEGRATION_SETTING, &time.integration},
                                      std::pair{&TIME_DOCTEST_SETTING, &time.doc_example}}) {
        auto read = get(*setting);
        if (!read) return std::unexpected(std::move(read.error()));
        // get returns an expected around an optional: the first star reaches the optional, the
        // second the threshold. An absent setting leaves the default that TimeOptions gave the
        // field.
        if (*read) *threshold = **read;
    }
    return time;
}

std::expected<std::string, std::string> Settings::temp_root() const {
    auto own = get(TEST_TEMPORARY_DIRECTORY_SETTING);
    if (!own) return std::unexpected(std::move(own.error()));
    if (*own) return std::move(**own);
    return get(TEMPORARY_DIRECTORY_SETTING);
}

std::expected<std::optional<Shard>, std::string> Settings::shard() const {
    const std::optional<std::string> total_text = environment_(TOTAL_SHARDS_SETTING.name);
    const std::optional<std::string> index_text = environment_(SHARD_INDEX_SETTING);
    // Presence is decided before either value is validated, so a malformed shard count without an
    // index is ignored rather than reported.
    if (!total_text || !index_text) return std::nullopt;
    auto total = get(TOTAL_SHARDS_SETTING);
    if (!total) return std::unexpected(std::move(total.error()));
    auto index = parse_unsigned<std::size_t>(*index_text);
    // The total is at least 1 here, as positive_count gives either such a number or the error
    // handled above. With a total of 4, the indexes 0 to 3 pass and 4 fails.
    if (!index || *index >= **total) {
        return std::unexpected(should_be(
            SHARD_INDEX_SETTING, *index_text,
            "a number below " + std::string(TOTAL_SHARDS_SETTING.name) + " (" + *total_text + ")"));
    }
    return Shard{*index, **total};
}

}  // namespace talvo_runner
