// The run options: the command line, with the environment settings that
// stand in for absent options, parsed and checked once, read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "model/result.hpp"

namespace talvo_runner {

enum class IgnoredMode { Normal, Include, Only };
enum class ColorChoice { Auto, Always, Never };
enum class Format { Pretty, Terse, Json, Junit };

struct RunOptions {
    bool list = false;
    std::vector<std::string> filters;
    // A filter a test engine set, which a selected check matches as well.
    std::optional<std::string> engine_filter;
    bool exact = false;
    bool force_run_in_process = false;
    bool exclude_must_fail = false;
    IgnoredMode ignored = IgnoredMode::Normal;
    bool plain_checks = true;         // false: plain checks are reported ignored (--bench)
    bool measure_benchmarks = false;  // --bench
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

// Parses `args` (args[0] is the program name; all valid UTF-8). Returns the
// options, a help request, or the message of the first rejected setting
// (without "error: "). A rejected environment setting that is not part of the
// command line raises a failure instead, as the runner's main thread does.
std::expected<std::variant<RunOptions, HelpRequest>, std::string> parse_options(
    std::span<const std::string> args, const Settings& settings);

}  // namespace talvo_runner
