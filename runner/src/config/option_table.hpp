// The runner's options: one row each, in help-text order. The parser, the
// duplicate check, the gates and the help text all walk this one table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/options.hpp"

namespace talvo_runner::option_table {

// The enumerators have no explicit values, so they count up from 0 and double as positions:
// IncludeIgnored is 0, ShuffleSeed is 23. Both the rows of OPTIONS and the parser's per-option
// lists are indexed this way, so a new option needs its enumerator and its row inserted at the
// same place.
enum class Opt : std::uint8_t {
    IncludeIgnored,
    Ignored,
    ForceRunInProcess,
    ExcludeShouldPanic,
    // Matters only next to Bench: --bench alone turns plain checks off, and --bench --test keeps
    // them on.
    Test,
    Bench,
    List,
    FailFast,
    Help,
    Logfile,
    NoCapture,
    // A second spelling of NoCapture with its own row. Repeats are counted per enumerator, so one
    // use of each spelling together is accepted, while either one given twice is rejected.
    NoCaptureOld,
    TestThreads,
    Skip,
    // Read only when Format is absent, so an explicit --format wins over it.
    Quiet,
    Exact,
    Color,
    Format,
    ShowOutput,
    // The one option without a long name, so messages have to show it by its letter.
    Unstable,
    ReportTime,
    EnsureTime,
    Shuffle,
    ShuffleSeed,
};

// Gives the position of an option in OPTIONS, which is also its slot in any array sized by
// OPTIONS.
constexpr std::size_t index_of(Opt id) {
    return static_cast<std::size_t>(id);
}

// Rows fill this aggregate by position, so the order of the members is part of the table's format.
// The three bools are adjacent, and swapping two of them would still compile.
struct OptionSpec {
    Opt id;
    char letter;            // '\0' when the option has none
    std::string_view name;  // long name without dashes; empty when none
    std::string_view hint;  // argument hint of an option that takes a value
    std::string_view help;  // lines separated by '\n'
    // When true, the value comes from after '=', from the rest of a letter group or from the next
    // argument. When false, an '=' after the long name is an error.
    bool takes_value;
    // Covers the option as a whole. Format is not gated here, although its json and junit values
    // are; parse_options checks those itself.
    bool gated;   // needs -Z unstable-options
    bool hidden;  // accepted but left out of the help text
    // The flag the option sets by itself; null when its effect is a value or
    // depends on other options.
    bool RunOptions::*sets = nullptr;
};

// The literals join into one text, so every line but the last must carry its own '\n'.
constexpr std::string_view REPORT_TIME_HELP =
    "Show execution time of each test.\n"
    "\n"
    "Threshold values for colorized output can be configured via\n"
    "`TALVO_TEST_TIME_UNIT`, `TALVO_TEST_TIME_INTEGRATION` and\n"
    "`TALVO_TEST_TIME_DOCTEST` environment variables.\n"
    "\n"
    "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "Durations must be specified in milliseconds, e.g. `500,2000` means that the warn time\n"
    "is 0.5 seconds, and the critical time is 2 seconds.\n"
    "\n"
    "Not available for --format=terse";

// Repeats the variable names and the value format of REPORT_TIME_HELP, so a change to either has
// to be made in both texts.
constexpr std::string_view ENSURE_TIME_HELP =
    "Treat excess of the test execution time limit as error.\n"
    "\n"
    "Threshold values for this option can be configured via\n"
    "`TALVO_TEST_TIME_UNIT`, `TALVO_TEST_TIME_INTEGRATION` and\n"
    "`TALVO_TEST_TIME_DOCTEST` environment variables.\n"
    "\n"
    "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "\n"
    "`CRITICAL_TIME` here means the limit that should not be exceeded by test.";

// The array's size follows the rows, and the parser sizes its storage by it. A row that leaves out
// the last member gets a null `sets`, which means parse_options must handle the option by name;
// --ignored and --include-ignored do so because together they choose one mode.
constexpr auto OPTIONS = std::to_array<OptionSpec>({
    {Opt::IncludeIgnored, '\0', "include-ignored", "", "Run ignored and not ignored tests", false,
     false, false},
    {Opt::Ignored, '\0', "ignored", "", "Run only ignored tests", false, false, false},
    {Opt::ForceRunInProcess, '\0', "force-run-in-process", "",
     "Force tests to run in the runner's process when the build aborts on failure", false, true,
     false, &RunOptions::force_run_in_process},
    {Opt::ExcludeShouldPanic, '\0', "exclude-should-panic", "",
     "Excludes tests marked as should_panic", false, true, false, &RunOptions::exclude_must_fail},
    {Opt::Test, '\0', "test", "", "Run tests and not benchmarks", false, false, false},
    {Opt::Bench, '\0', "bench", "", "Run benchmarks instead of tests", false, false, false},
    {Opt::List, '\0', "list", "", "List all tests and benchmarks", false, false, false,
     &RunOptions::list},
    {Opt::FailFast, '\0', "fail-fast", "", "Don't start new tests after the first failure", false,
     true, false, &RunOptions::fail_fast},
    {Opt::Help, 'h', "help", "", "Display this message", false, false, false},
    {Opt::Logfile, '\0', "logfile", "PATH", "Write logs to the specified file (deprecated)", true,
     false, false},
    {Opt::NoCapture, '\0', "no-capture", "",
     "don't capture stdout/stderr of each task, allow printing directly", false, false, false,
     &RunOptions::capture_off},
    {Opt::NoCaptureOld, '\0', "nocapture", "", "Deprecated, use `--no-capture`", false, false, true,
     &RunOptions::capture_off},
    {Opt::TestThreads, '\0', "test-threads", "n_threads",
     "Number of threads used for running tests in parallel", true, false, false},
    {Opt::Skip, '\0', "skip", "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)", true, false,
     false},
    {Opt::Quiet, 'q', "quiet", "",
     "Display one character per test instead of one line. Alias to --format=terse", false, false,
     false},
    {Opt::Exact, '\0', "exact", "", "Exactly match filters rather than by substring", false, false,
     false, &RunOptions::exact},
    {Opt::Color, '\0', "color", "auto|always|never",
     "Configure coloring of output:\n"
     "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "always = always colorize output;\n"
     "never  = never colorize output;",
     true, false, false},
    {Opt::Format, '\0', "format", "pretty|terse|json|junit",
     "Configure formatting of output:\n"
     "pretty = Print verbose output;\n"
     "terse  = Display one character per test;\n"
     "json   = Output a json document;\n"
     "junit  = Output a JUnit document",
     true, false, false},
    {Opt::ShowOutput, '\0', "show-output", "", "Show captured stdout of successful tests", false,
     false, false, &RunOptions::show_output},
    {Opt::Unstable, 'Z', "", "unstable-options",
     "Enable experimental-only flags:\n"
     "unstable-options = Allow use of experimental features",
     true, false, false},
    {Opt::ReportTime, '\0', "report-time", "", REPORT_TIME_HELP, false, true, false},
    {Opt::EnsureTime, '\0', "ensure-time", "", ENSURE_TIME_HELP, false, true, false},
    {Opt::Shuffle, '\0', "shuffle", "", "Run tests in random order", false, true, false,
     &RunOptions::shuffle},
    {Opt::ShuffleSeed, '\0', "shuffle-seed", "SEED",
     "Run tests in random order; seed the random number generator with SEED", true, true, false},
});

// Compares each row's id with its own position. If the rows of Test and Bench were swapped, row 4
// would hold Bench, whose index is 5, and the result would be false.
constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
        if (index_of(OPTIONS[i].id) != i) return false;
    }
    return true;
}
// Once this holds, the ids in the rows are distinct and below OPTIONS.size(), so indexing
// per-option storage by a row's id stays in bounds.
static_assert(table_in_enum_order(), "OPTIONS must list the options in the order of Opt");

}  // namespace talvo_runner::option_table
