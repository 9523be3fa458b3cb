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
#include <utility>

#include "result.hpp"
#include "talvo_base/failure.hpp"

namespace talvo_runner {

inline constexpr std::string_view THREADS_SETTING = "TALVO_TEST_THREADS";
inline constexpr std::string_view NOCAPTURE_SETTING = "TALVO_TEST_NOCAPTURE";
inline constexpr std::string_view EXPERIMENTAL_SETTING = "TALVO_TEST_EXPERIMENTAL";
inline constexpr std::string_view SHUFFLE_SETTING = "TALVO_TEST_SHUFFLE";
inline constexpr std::string_view SHUFFLE_SEED_SETTING = "TALVO_TEST_SHUFFLE_SEED";
inline constexpr std::string_view TIME_UNIT_SETTING = "TALVO_TEST_TIME_UNIT";
inline constexpr std::string_view TIME_INTEGRATION_SETTING = "TALVO_TEST_TIME_INTEGRATION";
inline constexpr std::string_view TIME_DOCTEST_SETTING = "TALVO_TEST_TIME_DOCTEST";
inline constexpr std::string_view MIN_STACK_SETTING = "TALVO_MIN_STACK";
inline constexpr std::string_view ISOLATION_SETTING = "TALVO_TEST_ISOLATION";
inline constexpr std::string_view TIMEOUT_SETTING = "TALVO_TEST_TIMEOUT";
inline constexpr std::string_view REPEAT_SETTING = "TALVO_TEST_REPEAT";
// Set by a run for the worker processes it starts, and by nothing else.
inline constexpr std::string_view TEMPORARY_DIRECTORY_SETTING = "TMPDIR";
inline constexpr std::string_view WORKER_SETTING = "TALVO_WORKER_CHANNEL";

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

// Set by test engines (Bazel and others).
inline constexpr std::string_view TOTAL_SHARDS_SETTING = "TEST_TOTAL_SHARDS";
inline constexpr std::string_view SHARD_INDEX_SETTING = "TEST_SHARD_INDEX";
inline constexpr std::string_view SHARD_STATUS_FILE_SETTING = "TEST_SHARD_STATUS_FILE";
inline constexpr std::string_view XML_OUTPUT_FILE_SETTING = "XML_OUTPUT_FILE";
inline constexpr std::string_view PREMATURE_EXIT_FILE_SETTING = "TEST_PREMATURE_EXIT_FILE";

// One shard of a run split over `total` runs: the shard numbered `index`,
// counting from zero.
struct Shard {
    std::size_t index = 0;
    std::size_t total = 1;
};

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

    // The experimental permit is present.
    bool experimental() const;
    // Capture is turned off: any value but "0".
    bool capture_off() const;
    // Shuffling is asked for: any value but "0".
    bool shuffle() const;
    // The shuffle seed, when set.
    std::expected<std::optional<std::uint64_t>, std::string> shuffle_seed() const;
    // The time thresholds, each kind from its "WARN,CRITICAL" setting or its default.
    std::expected<TimeOptions, std::string> time_options(bool enforce) const;
    // The thread count, when set.
    std::expected<std::optional<std::size_t>, std::string> thread_count() const;
    // The stack size of a check's thread: the setting when it is a number, at
    // least the system's minimum; otherwise 2 MiB.
    std::size_t stack_bytes() const;
    // What follows a failure report: the note, or a short or full stack trace.
    talvo_base::BacktraceStyle backtrace() const;
    // Where captured output past its memory bound goes: TMPDIR, else /tmp.
    std::string temporary_directory() const;
    // Where checks run; unset is `thread`.
    std::expected<Isolation, std::string> isolation() const;
    // The hard time limit of each check, when set.
    std::expected<std::optional<std::chrono::seconds>, std::string> timeout() const;
    // The rounds of the run: "N" or "until-fail:N"; unset is one round.
    std::expected<Repeat, std::string> repeat() const;
    // The worker marker, when this process was started as a worker; a
    // malformed one is an error.
    std::expected<std::optional<WorkerMarker>, std::string> worker() const;
    // The run's shard, when both the shard count and the index are set.
    std::expected<std::optional<Shard>, std::string> shard() const;
    // The files an engine names: one to create as the sign that the run
    // shards, a JUnit document to write, a marker of a run that ended early.
    // Paths are bytes, used as given; an empty one is an error.
    std::expected<std::optional<std::string>, std::string> shard_status_file() const;
    std::expected<std::optional<std::string>, std::string> xml_output_file() const;
    std::expected<std::optional<std::string>, std::string> premature_exit_file() const;

private:
    // The value when it is set and valid UTF-8.
    std::optional<std::string> text(std::string_view name) const;
    std::expected<std::optional<std::string>, std::string> path(std::string_view name) const;
    std::expected<void, std::string> read_threshold(std::string_view name,
                                                    TimeThreshold& threshold) const;

    Environment environment_;
};

}  // namespace talvo_runner
