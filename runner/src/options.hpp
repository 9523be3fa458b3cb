// The run options: the command line and the runner's environment settings,
// parsed and checked once, read-only afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvo_runner {

// Names of the environment settings the runner reads.
inline constexpr std::string_view THREADS_SETTING = "TALVO_TEST_THREADS";
inline constexpr std::string_view NOCAPTURE_SETTING = "TALVO_TEST_NOCAPTURE";
inline constexpr std::string_view EXPERIMENTAL_SETTING = "TALVO_TEST_EXPERIMENTAL";
inline constexpr std::string_view SHUFFLE_SETTING = "TALVO_TEST_SHUFFLE";
inline constexpr std::string_view SHUFFLE_SEED_SETTING = "TALVO_TEST_SHUFFLE_SEED";
inline constexpr std::string_view TIME_UNIT_SETTING = "TALVO_TEST_TIME_UNIT";
inline constexpr std::string_view TIME_INTEGRATION_SETTING = "TALVO_TEST_TIME_INTEGRATION";
inline constexpr std::string_view TIME_DOCTEST_SETTING = "TALVO_TEST_TIME_DOCTEST";
inline constexpr std::string_view MIN_STACK_SETTING = "TALVO_MIN_STACK";

enum class IgnoredMode { Normal, Include, Only };
enum class ColorChoice { Auto, Always, Never };
enum class Format { Pretty, Terse, Json, Junit };

// Warn and critical durations of one check kind; warn <= critical.
struct TimeThreshold {
    std::chrono::nanoseconds warn;
    std::chrono::nanoseconds critical;
};

// Present while time reporting is on.
struct TimeOptions {
    bool enforce = false;  // --ensure-time
    TimeThreshold unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    TimeThreshold integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeThreshold doc_example{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeThreshold unknown{std::chrono::seconds(60), std::chrono::seconds(120)};
};

struct RunOptions {
    bool list = false;
    std::vector<std::string> filters;
    bool exact = false;
    bool force_run_in_process = false;
    bool exclude_must_fail = false;
    IgnoredMode ignored = IgnoredMode::Normal;
    bool run_checks = true;
    bool run_benchmarks = false;
    std::optional<std::string> logfile;
    bool capture_off = false;
    ColorChoice color = ColorChoice::Auto;
    Format format = Format::Pretty;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    std::optional<std::size_t> thread_count;
    std::vector<std::string> skip;
    std::optional<TimeOptions> time;
    bool fail_fast = false;
    bool show_output = false;
};

// The help text was asked for; `text` is what to write to standard output.
struct HelpRequest {
    std::string text;
};

// Looks up an environment setting by name: its raw bytes, or nothing when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Environment process_environment();

// Parses `args` (args[0] is the program name; all valid UTF-8). Returns the
// options, a help request, or the message of the first rejected setting
// (without "error: "). A rejected environment setting that is not part of the
// command line raises a failure instead, as the runner's main thread does.
std::expected<std::variant<RunOptions, HelpRequest>, std::string> parse_options(
    std::span<const std::string> args, const Environment& environment);

// The help text; `program` is the first process argument, or "..." when there is none.
std::string help_text(std::string_view program);

}  // namespace talvo_runner
