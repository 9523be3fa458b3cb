// The runner's environment settings. One reader validates each setting when
// the behaviour that needs it starts; nothing else in the runner reads the
// environment. A bad value comes back as the message of the failure the
// caller raises on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "model/result.hpp"
#include "talvo_base/failure.hpp"

namespace talvo_runner {

// Where checks run: on threads of the runner's process, or each in a child process.
enum class Isolation { Thread, Process };

// What a run that starts its executable again as a worker hands it: the
// descriptor of the worker's channel and the nonce the runner sends on it.
struct WorkerMarker {
    int fd = -1;
    std::string nonce;
};

// How many rounds a run makes of its checks: `rounds`, or up to `rounds`
// until one has a failure.
struct Repeat {
    std::size_t rounds = 1;
    bool until_fail = false;
};

// One shard of a run split over `total` runs: the shard numbered `index`,
// counting from zero.
struct Shard {
    std::size_t index = 0;
    std::size_t total = 1;
};

// How a setting's bytes are taken: as they are, or only when they are valid
// UTF-8 (other bytes count as unset).
enum class Bytes { Any, Utf8 };

// One environment setting: everything the runner knows of it but its consumer.
template <class T>
struct Setting {
    std::string_view name;
    T unset;  // the value when the setting is absent
    // The value of the setting's bytes, or the message a bad value fails with.
    std::expected<T, std::string> (*parse)(std::string_view name, std::string_view raw);
    Bytes bytes = Bytes::Any;
    // The long option that wins over the setting (option_else); empty: none.
    std::string_view option = {};
};

// The kinds of value settings share; each message names the setting.
namespace parse {
// Present at all.
std::expected<bool, std::string> present(std::string_view name, std::string_view raw);
// Any value but "0".
std::expected<bool, std::string> not_zero(std::string_view name, std::string_view raw);
std::expected<std::optional<std::uint64_t>, std::string> seed(std::string_view name,
                                                              std::string_view raw);
// A number above zero.
std::expected<std::optional<std::size_t>, std::string> positive_count(std::string_view name,
                                                                      std::string_view raw);
// "WARN,CRITICAL" in milliseconds, WARN at most CRITICAL.
std::expected<std::optional<TimeThreshold>, std::string> threshold(std::string_view name,
                                                                   std::string_view raw);
// A number, zero or more.
std::expected<std::size_t, std::string> count(std::string_view name, std::string_view raw);
// A number, at least the system's minimum; anything else is the default.
std::expected<std::size_t, std::string> stack_bytes(std::string_view name, std::string_view raw);
// A directory; empty is /tmp.
std::expected<std::string, std::string> directory(std::string_view name, std::string_view raw);
std::expected<talvo_base::BacktraceStyle, std::string> backtrace(std::string_view name,
                                                                 std::string_view raw);
std::expected<Isolation, std::string> isolation(std::string_view name, std::string_view raw);
// Seconds above zero; beyond what an int holds is that many.
std::expected<std::optional<std::chrono::seconds>, std::string> seconds(std::string_view name,
                                                                        std::string_view raw);
// "N" or "until-fail:N".
std::expected<Repeat, std::string> repeat(std::string_view name, std::string_view raw);
// An exit status other than 0 and the failure's: 1 to 255 but 101.
std::expected<std::optional<int>, std::string> exit_status(std::string_view name,
                                                           std::string_view raw);
// "FD:NONCE" as a run writes it for the worker it starts.
std::expected<std::optional<WorkerMarker>, std::string> worker(std::string_view name,
                                                               std::string_view raw);
// A file path: bytes, used as given; empty is an error.
std::expected<std::optional<std::string>, std::string> path(std::string_view name,
                                                            std::string_view raw);
// Bytes, used as given; empty is none.
std::expected<std::optional<std::string>, std::string> text(std::string_view name,
                                                            std::string_view raw);
}  // namespace parse

// Every setting the runner reads, one declaration each. Adding one is a row
// here and its consumer reading `settings.get(ROW)`.
inline constexpr Setting<std::optional<std::size_t>> THREADS_SETTING{
    "TALVO_TEST_THREADS", std::nullopt, parse::positive_count, Bytes::Utf8, "test-threads"};
inline constexpr Setting<bool> NOCAPTURE_SETTING{"TALVO_TEST_NOCAPTURE", false, parse::not_zero,
                                                 Bytes::Utf8, "no-capture"};
// The permit of the experimental options.
inline constexpr Setting<bool> EXPERIMENTAL_SETTING{"TALVO_TEST_EXPERIMENTAL", false,
                                                    parse::present, Bytes::Utf8};
// Any bytes but "0", valid UTF-8 or not, ask for shuffling.
inline constexpr Setting<bool> SHUFFLE_SETTING{"TALVO_TEST_SHUFFLE", false, parse::not_zero,
                                               Bytes::Any, "shuffle"};
inline constexpr Setting<std::optional<std::uint64_t>> SHUFFLE_SEED_SETTING{
    "TALVO_TEST_SHUFFLE_SEED", std::nullopt, parse::seed, Bytes::Any, "shuffle-seed"};
inline constexpr Setting<std::optional<TimeThreshold>> TIME_UNIT_SETTING{
    "TALVO_TEST_TIME_UNIT", std::nullopt, parse::threshold, Bytes::Utf8};
inline constexpr Setting<std::optional<TimeThreshold>> TIME_INTEGRATION_SETTING{
    "TALVO_TEST_TIME_INTEGRATION", std::nullopt, parse::threshold, Bytes::Utf8};
inline constexpr Setting<std::optional<TimeThreshold>> TIME_DOCTEST_SETTING{
    "TALVO_TEST_TIME_DOCTEST", std::nullopt, parse::threshold, Bytes::Utf8};
// The stack size of a check's thread.
inline constexpr Setting<std::size_t> MIN_STACK_SETTING{
    "TALVO_MIN_STACK", std::size_t{2} * 1024 * 1024, parse::stack_bytes};
// What follows a failure report: the note, or a short or full stack trace.
inline constexpr Setting<talvo_base::BacktraceStyle> BACKTRACE_SETTING{
    talvo_base::BACKTRACE_SETTING, talvo_base::BacktraceStyle::Off, parse::backtrace};
inline constexpr Setting<Isolation> ISOLATION_SETTING{"TALVO_TEST_ISOLATION", Isolation::Thread,
                                                      parse::isolation};
// The hard time limit of each check.
inline constexpr Setting<std::optional<std::chrono::seconds>> TIMEOUT_SETTING{
    "TALVO_TEST_TIMEOUT", std::nullopt, parse::seconds};
inline constexpr Setting<Repeat> REPEAT_SETTING{"TALVO_TEST_REPEAT", Repeat{}, parse::repeat};
// How many more times a failed check runs, each attempt fresh; and whether
// one that passed only on a later attempt fails the run.
inline constexpr Setting<std::size_t> RETRIES_SETTING{"TALVO_TEST_RETRIES", 0, parse::count};
inline constexpr Setting<bool> FLAKY_FAILS_SETTING{"TALVO_TEST_FLAKY_FAILS", false,
                                                   parse::not_zero};
// The status of a run whose checks were all skipped (TALVO_SKIP or ignored),
// with at least one skipped inside, so that an engine can tell it from a pass.
inline constexpr Setting<std::optional<int>> SKIP_STATUS_SETTING{"TALVO_TEST_SKIP_STATUS",
                                                                 std::nullopt, parse::exit_status};
// Where captured output past its memory bound goes. Not constexpr: a
// std::string is not a constant to every compiler that reads this header.
// NOLINTNEXTLINE(readability-identifier-naming)
inline const Setting<std::string> TEMPORARY_DIRECTORY_SETTING{"TMPDIR", "/tmp", parse::directory};
// Where checks' own temporary directories go, before TMPDIR: Bazel sets it.
inline constexpr Setting<std::optional<std::string>> TEST_TEMPORARY_DIRECTORY_SETTING{
    "TEST_TMPDIR", std::nullopt, parse::text};
// Set by a run for the worker processes it starts, and by nothing else.
inline constexpr Setting<std::optional<WorkerMarker>> WORKER_SETTING{"TALVO_WORKER_CHANNEL",
                                                                     std::nullopt, parse::worker};
// Set by test engines (Bazel and others). The shard is the two counts
// together (Settings::shard); the files are one to create as the sign that
// the run shards, a JUnit document to write, a marker of a run that ended early.
inline constexpr Setting<std::optional<std::size_t>> TOTAL_SHARDS_SETTING{
    "TEST_TOTAL_SHARDS", std::nullopt, parse::positive_count};
inline constexpr std::string_view SHARD_INDEX_SETTING = "TEST_SHARD_INDEX";
inline constexpr Setting<std::optional<std::string>> SHARD_STATUS_FILE_SETTING{
    "TEST_SHARD_STATUS_FILE", std::nullopt, parse::path};
inline constexpr Setting<std::optional<std::string>> XML_OUTPUT_FILE_SETTING{
    "XML_OUTPUT_FILE", std::nullopt, parse::path};
inline constexpr Setting<std::optional<std::string>> PREMATURE_EXIT_FILE_SETTING{
    "TEST_PREMATURE_EXIT_FILE", std::nullopt, parse::path};
// Set by Bazel from its `--test_filter` (one more filter, which every
// selected check must match too) and `--test_runner_fail_fast`.
inline constexpr Setting<std::optional<std::string>> TEST_FILTER_SETTING{"TESTBRIDGE_TEST_ONLY",
                                                                         std::nullopt, parse::text};
inline constexpr Setting<bool> TEST_FAIL_FAST_SETTING{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", false,
                                                      parse::not_zero};

// Looks up an environment setting by name: its raw bytes, or nothing when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Environment process_environment();

// A setting's value, or a failure on the main thread when it is bad, raised
// where the caller asked for the setting.
template <class T>
T or_fail(std::expected<T, std::string> setting,
          std::source_location where = std::source_location::current()) {
    if (!setting) talvo_base::fail(setting.error(), where);
    return std::move(*setting);
}

class Settings {
public:
    explicit Settings(Environment environment) : environment_(std::move(environment)) {}

    // The setting's value: its unset value when absent (or, for a UTF-8
    // one, not valid UTF-8), else what its bytes parse to.
    template <class T>
    std::expected<T, std::string> get(const Setting<T>& setting) const {
        std::optional<std::string> raw = bytes(setting.name, setting.bytes);
        if (!raw) return setting.unset;
        return setting.parse(setting.name, *raw);
    }

    // The time thresholds, each kind from its setting or its default.
    std::expected<TimeOptions, std::string> time_options(bool enforce) const;
    // Where checks' temporary directories go: TEST_TMPDIR, else TMPDIR.
    std::expected<std::string, std::string> temp_root() const;
    // The run's shard, when both the shard count and the index are set.
    std::expected<std::optional<Shard>, std::string> shard() const;

private:
    std::optional<std::string> bytes(std::string_view name, Bytes bytes) const;

    Environment environment_;
};

// The option's value when it was given, else the setting it stands in for; a
// bad setting fails where the caller asked. A flag passes true or nothing.
template <class T, class O>
T option_else(const std::optional<O>& option, const Settings& settings, const Setting<T>& setting,
              std::source_location where = std::source_location::current()) {
    if (!option) return or_fail(settings.get(setting), where);
    if constexpr (std::is_same_v<T, std::optional<O>>) {
        return option;
    } else {
        return T(*option);
    }
}

}  // namespace talvo_runner
