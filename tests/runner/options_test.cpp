/*
 * Checks how arguments and settings become run options, a help request or an error, and covers the
 * help text, the real environment lookup and the UTF-8 repair. Parsing is tested through tables:
 * parse() puts a program name before a row's arguments and reads settings from a fake environment,
 * so the process's own variables play no part. Accepted rows are compared with the defaults plus
 * the row's changes. Refusals arrive in two ways: a wrong command line as a returned message, a
 * bad time or seed setting as a raised talvo_base::Failure. Experimental options need the permit
 * variable and the -Z switch together.
 */
#include "config/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/help_text.hpp"
#include "support/utf8.hpp"
#include "talvo_base/failure.hpp"

namespace talvo_runner {
namespace {

using namespace std::chrono_literals;

using Variables = std::map<std::string, std::string, std::less<>>;

// The returned function owns its copy of the map, so it may outlive the caller's variables. A
// missing name gives nullopt and a name set to "" gives an empty string; several settings treat
// these two differently, for instance TALVO_TEST_NOCAPTURE, where empty turns capture off.
Environment fake_environment(Variables settings) {
    return [settings = std::move(settings)](std::string_view name) -> std::optional<std::string> {
        auto found = settings.find(name);
        if (found == settings.end()) return std::nullopt;
        return found->second;
    };
}

// The permit without which -Z is refused. Its value is not what counts: rows below show that "0"
// and "" permit as well, while a value that is not UTF-8 counts as unset.
const Variables PERMIT = {{"TALVO_TEST_EXPERIMENTAL", "1"}};

// Adds the permit to a row's own settings. Since insert leaves existing keys alone, a row that
// sets TALVO_TEST_EXPERIMENTAL itself would keep its value.
Variables with_permit(Variables settings) {
    settings.insert(PERMIT.begin(), PERMIT.end());
    return settings;
}

// Parses `args` as the arguments after the program name "prog".
std::expected<std::variant<RunOptions, HelpRequest>, std::string> parse(
    std::vector<std::string> args, const Variables& settings) {
    // parse_options expects the program name first, as in argv. The help test depends on this
    // name, because it appears in the usage line.
    args.insert(args.begin(), "prog");
    return parse_options(args, talvo_runner::Settings(fake_environment(settings)));
}

// Brackets make empty arguments and stray spaces visible in a failure trace: {"--skip", ""}
// becomes "[--skip] [] ".
std::string describe(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += "[" + arg + "] ";
    return text;
}

// The trace names the kind of threshold, since the same two comparisons run for four of them and a
// failure would otherwise not tell which one differs.
void expect_same(const TimeThreshold& actual, const TimeThreshold& expected, const char* kind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(actual.warn, expected.warn);
    EXPECT_EQ(actual.critical, expected.critical);
}

// Compares field by field so that a failure names the option that differs. A field added to
// RunOptions has to be added here too, or the tables will not notice when it changes.
void expect_same(const RunOptions& actual, const RunOptions& expected) {
    EXPECT_EQ(actual.list, expected.list);
    EXPECT_EQ(actual.filters, expected.filters);
    EXPECT_EQ(actual.exact, expected.exact);
    EXPECT_EQ(actual.force_run_in_process, expected.force_run_in_process);
    EXPECT_EQ(actual.exclude_must_fail, expected.exclude_must_fail);
    EXPECT_EQ(actual.ignored, expected.ignored);
    EXPECT_EQ(actual.plain_checks, expected.plain_checks);
    EXPECT_EQ(actual.measure_benchmarks, expected.measure_benchmarks);
    EXPECT_EQ(actual.logfile, expected.logfile);
    EXPECT_EQ(actual.capture_off, expected.capture_off);
    EXPECT_EQ(actual.color, expected.color);
    EXPECT_EQ(actual.format, expected.format);
    EXPECT_EQ(actual.shuffle, expected.shuffle);
    EXPECT_EQ(actual.shuffle_seed, expected.shuffle_seed);
    EXPECT_EQ(actual.thread_count, expected.thread_count);
    EXPECT_EQ(actual.skip, expected.skip);
    EXPECT_EQ(actual.fail_fast, expected.fail_fast);
    EXPECT_EQ(actual.show_output, expected.show_output);
    // Stops this helper when only one side has time options, so the dereferences below are reached
    // only when both do or are skipped when neither does.
    ASSERT_EQ(actual.time.has_value(), expected.time.has_value());
    if (actual.time) {
        EXPECT_EQ(actual.time->enforce, expected.time->enforce);
        expect_same(actual.time->unit, expected.time->unit, "unit");
        expect_same(actual.time->integration, expected.time->integration, "integration");
        expect_same(actual.time->doc_example, expected.time->doc_example, "doc example");
        expect_same(actual.time->unknown, expected.time->unknown, "unknown");
    }
}

// A command line that must parse, with its environment and the difference it makes to the default
// options.
struct Accepted {
    std::vector<std::string> args;
    Variables settings;
    std::function<void(RunOptions&)> change;  // applied to the defaults
};

TEST(ParseOptions, AcceptedCommandLinesSetTheirFields) {
    // Built from the limit of std::size_t and not written out, because the width of that type
    // depends on the platform.
    const std::string size_max = std::to_string(std::numeric_limits<std::size_t>::max());
    const std::vector<Accepted> cases = {
        {{}, {}, [](RunOptions&) {}},
        {{"--test"}, {}, [](RunOptions&) {}},
        {{"--list"}, {}, [](RunOptions& o) { o.list = true; }},
        // Free arguments, "-" alone included, are filters in argument order.
        {{"topology", "-", "", "memory"},
         {},
         [](RunOptions& o) {
             // The empty argument is kept as a filter of its own and is not dropped; a lone "-" is
             // not taken for an option.
             o.filters = {"topology", "-", "", "memory"};
         }},
        {{"a", "--exact", "b"},
         {},
         [](RunOptions& o) {
             // Options and filters may be mixed: an option between two filters neither ends the
             // list nor changes its order.
             o.filters = {"a", "b"};
             o.exact = true;
         }},
        // After "--" everything is a filter, "--" included.
        {{"--exact", "--", "--list", "-q", "--", "--bogus"},
         {},
         [](RunOptions& o) {
             // Set by the argument before the separator. The first "--" is consumed; the second is
             // already past it and so stays in the filters.
             o.exact = true;
             o.filters = {"--list", "-q", "--", "--bogus"};
         }},
        // A value is the next argument whatever it looks like.
        {{"--logfile", "--exact"}, {}, [](RunOptions& o) { o.logfile = "--exact"; }},
        {{"--logfile", "--"}, {}, [](RunOptions& o) { o.logfile = "--"; }},
        {{"--logfile=a=b"}, {}, [](RunOptions& o) { o.logfile = "a=b"; }},
        {{"--logfile="}, {}, [](RunOptions& o) { o.logfile = ""; }},
        {{"--skip", "a", "--skip=b", "--skip", "-c", "--skip="},
         {},
         [](RunOptions& o) {
             // The option may be repeated and keeps its values in order. "-c" is taken as a value
             // although it looks like an option, and "--skip=" adds an empty one.
             o.skip = {"a", "b", "-c", ""};
         }},
        {{"--test-threads=+4"}, {}, [](RunOptions& o) { o.thread_count = 4; }},
        {{"--test-threads", "007"}, {}, [](RunOptions& o) { o.thread_count = 7; }},
        {{"--test-threads", size_max},
         {},
         [](RunOptions& o) { o.thread_count = std::numeric_limits<std::size_t>::max(); }},
        // Thread count from the environment is read later, by the runner.
        {{}, {{"TALVO_TEST_THREADS", "0"}}, [](RunOptions&) {}},
        {{"-q"}, {}, [](RunOptions& o) { o.format = Format::Terse; }},
        {{"--quiet"}, {}, [](RunOptions& o) { o.format = Format::Terse; }},
        {{"--q"}, {}, [](RunOptions& o) { o.format = Format::Terse; }},
        {{"-q", "--format", "pretty"}, {}, [](RunOptions&) {}},
        {{"--format=terse"}, {}, [](RunOptions& o) { o.format = Format::Terse; }},
        {{"--color=auto"}, {}, [](RunOptions&) {}},
        {{"--color", "always"}, {}, [](RunOptions& o) { o.color = ColorChoice::Always; }},
        {{"--color=never"}, {}, [](RunOptions& o) { o.color = ColorChoice::Never; }},
        {{"--ignored"}, {}, [](RunOptions& o) { o.ignored = IgnoredMode::Only; }},
        {{"--include-ignored"}, {}, [](RunOptions& o) { o.ignored = IgnoredMode::Include; }},
        {{"--bench"},
         {},
         [](RunOptions& o) {
             // Asking for benchmarks alone switches the plain checks off. The next row shows that
             // adding --test keeps both.
             o.plain_checks = false;
             o.measure_benchmarks = true;
         }},
        {{"--test", "--bench"}, {}, [](RunOptions& o) { o.measure_benchmarks = true; }},
        {{"--show-output"}, {}, [](RunOptions& o) { o.show_output = true; }},
        {{"--no-capture"}, {}, [](RunOptions& o) { o.capture_off = true; }},
        {{"--nocapture"}, {}, [](RunOptions& o) { o.capture_off = true; }},
        {{"--nocapture", "--no-capture"}, {}, [](RunOptions& o) { o.capture_off = true; }},
        // The capture setting: anything but "0" turns capture off; bad UTF-8 counts as unset.
        {{}, {{"TALVO_TEST_NOCAPTURE", "0"}}, [](RunOptions&) {}},
        {{}, {{"TALVO_TEST_NOCAPTURE", "1"}}, [](RunOptions& o) { o.capture_off = true; }},
        {{}, {{"TALVO_TEST_NOCAPTURE", ""}}, [](RunOptions& o) { o.capture_off = true; }},
        {{}, {{"TALVO_TEST_NOCAPTURE", "00"}}, [](RunOptions& o) { o.capture_off = true; }},
        {{}, {{"TALVO_TEST_NOCAPTURE", "\xff"}}, [](RunOptions&) {}},
        // Groups of letters, and a letter's value attached or in the next argument.
        {{"-qZunstable-options", "--format=json"},
         PERMIT,
         [](RunOptions& o) { o.format = Format::Json; }},
        {{"-qZ", "unstable-options"}, PERMIT, [](RunOptions& o) { o.format = Format::Terse; }},
        {{"--Z=unstable-options", "--format", "junit"},
         {{"TALVO_TEST_EXPERIMENTAL", "0"}},
         [](RunOptions& o) { o.format = Format::Junit; }},
        {{"--Z", "unstable-options", "--fail-fast", "--force-run-in-process",
          "--exclude-should-panic"},
         {{"TALVO_TEST_EXPERIMENTAL", ""}},
         [](RunOptions& o) {
             // The permit variable is set but empty here, which is enough. The last of these
             // options is spelled --exclude-should-panic on the command line and sets
             // exclude_must_fail.
             o.fail_fast = true;
             o.force_run_in_process = true;
             o.exclude_must_fail = true;
         }},
        // Shuffling: the option, the seed option, and their settings under the switch.
        {{"-Z", "unstable-options", "--shuffle"}, PERMIT, [](RunOptions& o) { o.shuffle = true; }},
        {{"-Zunstable-options", "--shuffle-seed", "+42"},
         PERMIT,
         [](RunOptions& o) {
             // Giving a seed turns shuffling on by itself, without --shuffle. The number may carry
             // a plus sign.
             o.shuffle = true;
             o.shuffle_seed = 42;
         }},
        {{"-Zunstable-options", "--shuffle-seed=18446744073709551615"},
         PERMIT,
         [](RunOptions& o) {
             // The largest 64-bit value is still accepted; 18446744073709551616, one more, is
             // among the refused rows further down.
             o.shuffle = true;
             o.shuffle_seed = std::numeric_limits<std::uint64_t>::max();
         }},
        {{"-Zunstable-options"},
         with_permit({{"TALVO_TEST_SHUFFLE", "1"}}),
         [](RunOptions& o) { o.shuffle = true; }},
        {{"-Zunstable-options"},
         with_permit({{"TALVO_TEST_SHUFFLE", ""}}),
         [](RunOptions& o) { o.shuffle = true; }},
        {{"-Zunstable-options"}, with_permit({{"TALVO_TEST_SHUFFLE", "0"}}), [](RunOptions&) {}},
        // Any value but "0" counts, bytes that are not UTF-8 included.
        {{"-Zunstable-options"},
         with_permit({{"TALVO_TEST_SHUFFLE", "\xff"}}),
         [](RunOptions& o) { o.shuffle = true; }},
        {{"-Zunstable-options", "--shuffle"},
         with_permit({{"TALVO_TEST_SHUFFLE", "0"}}),
         [](RunOptions& o) { o.shuffle = true; }},
        {{"-Zunstable-options"},
         with_permit({{"TALVO_TEST_SHUFFLE_SEED", "+7"}}),
         [](RunOptions& o) {
             // The seed setting also implies shuffling, just as the option does, although
             // TALVO_TEST_SHUFFLE is not set here.
             o.shuffle = true;
             o.shuffle_seed = 7;
         }},
        // The seed option wins; the setting, which would fail, is not read.
        {{"-Zunstable-options", "--shuffle-seed=3"},
         with_permit({{"TALVO_TEST_SHUFFLE_SEED", "junk"}}),
         [](RunOptions& o) {
             // Were the setting read, "junk" would raise a failure, so a successful parse proves
             // that it was skipped.
             o.shuffle = true;
             o.shuffle_seed = 3;
         }},
        // Without the switch neither shuffle setting is read.
        {{},
         {{"TALVO_TEST_SHUFFLE", "1"}, {"TALVO_TEST_SHUFFLE_SEED", "junk"}},
         [](RunOptions&) {}},
        // Time reporting, with the defaults and with the time settings.
        {{"-Zunstable-options", "--report-time"}, PERMIT, [](RunOptions& o) { o.time.emplace(); }},
        {{"-Zunstable-options", "--ensure-time"},
         PERMIT,
         [](RunOptions& o) { o.time.emplace().enforce = true; }},
        {{"-Zunstable-options", "--report-time", "--ensure-time"},
         with_permit({{"TALVO_TEST_TIME_UNIT", "80,200"},
                      {"TALVO_TEST_TIME_INTEGRATION", "+10,+10"},
                      {"TALVO_TEST_TIME_DOCTEST", "\xff,1"}}),
         [](RunOptions& o) {
             // Only two of the three settings take effect. The documentation example's value is
             // not UTF-8, so it counts as unset and that threshold keeps its default instead of
             // raising a failure.
             TimeOptions& time = o.time.emplace();
             time.enforce = true;
             time.unit = {80ms, 200ms};
             // Equal warn and critical times are allowed; only a warn time above the critical one
             // is refused.
             time.integration = {10ms, 10ms};
         }},
        // Thresholds past what nanoseconds hold saturate: no check reaches them.
        {{"-Zunstable-options", "--report-time"},
         with_permit({{"TALVO_TEST_TIME_UNIT", "0,18446744073709551615"}}),
         [](RunOptions& o) {
             // 18446744073709551615 milliseconds would need a million times as many nanoseconds,
             // far beyond the 64-bit count, so the critical time becomes the largest duration
             // instead of wrapping round to a small or negative one.
             o.time.emplace().unit = {0ms, std::chrono::nanoseconds::max()};
         }},
        // Without time reporting the time settings are not read.
        {{"-Zunstable-options"},
         with_permit({{"TALVO_TEST_TIME_UNIT", "junk"}}),
         [](RunOptions&) {}},
    };
    for (const Accepted& row : cases) {
        SCOPED_TRACE(describe(row.args));
        auto parsed = parse(row.args, row.settings);
        // The rows after a failing one are not run, because this assertion leaves the test; the
        // trace above names the command line that failed.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        ASSERT_TRUE(std::holds_alternative<RunOptions>(*parsed));
        // Starting from default options means a row states only what it changes, and each field
        // compared in expect_same that the row does not mention is checked to have stayed at its
        // default.
        RunOptions expected;
        row.change(expected);
        expect_same(std::get<RunOptions>(*parsed), expected);
    }
}

// A command line that must be refused, with the complete message expected. The same shape serves
// both for messages returned by the parser and for those carried by a raised failure.
struct Rejected {
    std::vector<std::string> args;
    Variables settings;
    std::string message;
};

// Starts with a space because it follows "flag is", "option is" or "format is" in the rows.
const std::string GATE = " only accepted on the experimental channel; add -Z unstable-options";
// Given whenever -Z appears without the permit, whatever its value: "-Z x" gets this text too,
// since the permit is examined before the value.
const std::string Z_REFUSED =
    "the option `Z` is only accepted on the experimental channel; set TALVO_TEST_EXPERIMENTAL "
    "to allow it";
const std::string THREADS_INVALID =
    "argument for --test-threads must be a number > 0 (error: invalid digit found in string)";
// Digits are read from left to right and the first problem decides. "99999999999999999999x"
// overflows at its twentieth digit, before the x is reached, so it is too large;
// "1x99999999999999999999" meets the x first and gets the invalid digit text instead.
const std::string THREADS_TOO_LARGE =
    "argument for --test-threads must be a number > 0 (error: number too large to fit in "
    "target type)";

// Rows with several mistakes fix the order of the steps: syntax, duplicates, the -Z permit and its
// value, the gated flags and seed option, the seed's number, the two ignored options together, the
// thread count, the color and last the format. The gate on json and junit belongs to the format
// step, which is why "--format=json --color=x" reports the color. Moving a step changes which
// message a user sees first.
TEST(ParseOptions, RejectedCommandLinesGiveTheirMessage) {
    const std::vector<Rejected> cases = {
        // Syntax.
        {{"--bogus"}, {}, "Unrecognized option: 'bogus'"},
        {{"-x"}, {}, "Unrecognized option: 'x'"},
        {{"-qx"}, {}, "Unrecognized option: 'x'"},
        {{"--x=1"}, {}, "Unrecognized option: 'x'"},
        {{"-\xc3\xa9"}, {}, "Unrecognized option: '\xc3\xa9'"},
        {{"--Exact"}, {}, "Unrecognized option: 'Exact'"},
        {{"--exa"}, {}, "Unrecognized option: 'exa'"},
        {{"--quiet-"}, {}, "Unrecognized option: 'quiet-'"},
        {{"--=1"}, {}, "Unrecognized option: ''"},
        {{"--Q"}, {}, "Unrecognized option: 'Q'"},
        {{"--exact=1"}, {}, "Option 'exact' does not take an argument"},
        {{"--exact="}, {}, "Option 'exact' does not take an argument"},
        {{"--h=1"}, {}, "Option 'h' does not take an argument"},
        {{"--test-threads"}, {}, "Argument to option 'test-threads' missing"},
        {{"--logfile"}, {}, "Argument to option 'logfile' missing"},
        {{"-Z"}, PERMIT, "Argument to option 'Z' missing"},
        {{"-qZ"}, PERMIT, "Argument to option 'Z' missing"},
        {{"--Z"}, PERMIT, "Argument to option 'Z' missing"},
        // The first syntax error wins over duplicates and help.
        {{"--exact", "--exact", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
        {{"--help", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
        {{"--bogus", "--help"}, {}, "Unrecognized option: 'bogus'"},
        {{"--nope", "--bogus"}, {}, "Unrecognized option: 'nope'"},
        // Duplicates, reported in table order under the long name.
        {{"--exact", "--exact"}, {}, "Option 'exact' given more than once"},
        {{"-h", "-h"}, {}, "Option 'help' given more than once"},
        {{"-h", "--help"}, {}, "Option 'help' given more than once"},
        {{"-qq"}, {}, "Option 'quiet' given more than once"},
        {{"-Z", "a", "-Zb"}, {}, "Option 'Z' given more than once"},
        {{"--nocapture", "--nocapture"}, {}, "Option 'nocapture' given more than once"},
        {{"--test-threads=1", "--test-threads=1"},
         {},
         "Option 'test-threads' given more than once"},
        {{"--show-output", "--show-output", "--exact", "--exact"},
         {},
         "Option 'exact' given more than once"},
        // The switch: permit first, then the value.
        {{"-Z", "unstable-options"}, {}, Z_REFUSED},
        {{"-Z", "x"}, {}, Z_REFUSED},
        {{"-Z", "unstable-options"}, {{"TALVO_TEST_EXPERIMENTAL", "\xff"}}, Z_REFUSED},
        {{"-Z", "unstable-options", "--fail-fast"}, {}, Z_REFUSED},
        {{"-Z", "unstable"}, PERMIT, "Unrecognized option to `Z`"},
        {{"-Z", "Unstable-options"}, PERMIT, "Unrecognized option to `Z`"},
        // Gates, in table order whatever the argument order.
        {{"--force-run-in-process"}, PERMIT, "The \"force-run-in-process\" flag is" + GATE},
        {{"--exclude-should-panic"}, {}, "The \"exclude-should-panic\" flag is" + GATE},
        {{"--fail-fast"}, {}, "The \"fail-fast\" flag is" + GATE},
        {{"--report-time"}, {}, "The \"report-time\" flag is" + GATE},
        {{"--ensure-time"}, {}, "The \"ensure-time\" flag is" + GATE},
        {{"--shuffle"}, {}, "The \"shuffle\" flag is" + GATE},
        {{"--shuffle-seed=1"}, {}, "The \"shuffle-seed\" option is" + GATE},
        {{"--shuffle-seed=x"}, {}, "The \"shuffle-seed\" option is" + GATE},
        {{"--format", "json"}, {}, "The \"json\" format is" + GATE},
        {{"--format=junit"}, PERMIT, "The \"junit\" format is" + GATE},
        {{"--shuffle", "--fail-fast"}, {}, "The \"fail-fast\" flag is" + GATE},
        {{"--ensure-time", "--report-time"}, {}, "The \"report-time\" flag is" + GATE},
        {{"--test-threads=0", "--fail-fast"}, {}, "The \"fail-fast\" flag is" + GATE},
        // Numbers.
        {{"--test-threads=0"}, {}, "argument for --test-threads must not be 0"},
        {{"--test-threads=+0"}, {}, "argument for --test-threads must not be 0"},
        {{"--test-threads=x"}, {}, THREADS_INVALID},
        {{"--test-threads", "--exact"}, {}, THREADS_INVALID},
        {{"--test-threads=+"}, {}, THREADS_INVALID},
        {{"--test-threads=-1"}, {}, THREADS_INVALID},
        {{"--test-threads=-"}, {}, THREADS_INVALID},
        {{"--test-threads=++1"}, {}, THREADS_INVALID},
        {{"--test-threads= 1"}, {}, THREADS_INVALID},
        {{"--test-threads=1 "}, {}, THREADS_INVALID},
        {{"--test-threads=1x99999999999999999999"}, {}, THREADS_INVALID},
        {{"--test-threads="},
         {},
         "argument for --test-threads must be a number > 0 (error: cannot parse integer from "
         "empty string)"},
        {{"--test-threads=99999999999999999999"}, {}, THREADS_TOO_LARGE},
        {{"--test-threads=99999999999999999999x"}, {}, THREADS_TOO_LARGE},
        {{"-Zunstable-options", "--shuffle-seed=x"},
         PERMIT,
         "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
        {{"-Zunstable-options", "--shuffle-seed", ""},
         PERMIT,
         "argument for --shuffle-seed must be a number (error: cannot parse integer from empty "
         "string)"},
        {{"-Zunstable-options", "--shuffle-seed=18446744073709551616"},
         PERMIT,
         "argument for --shuffle-seed must be a number (error: number too large to fit in target "
         "type)"},
        // Choices are exact and case-sensitive.
        {{"--color=Always"},
         {},
         "argument for --color must be auto, always, or never (was Always)"},
        {{"--color="}, {}, "argument for --color must be auto, always, or never (was )"},
        {{"--format=Pretty"},
         {},
         "argument for --format must be pretty, terse, json or junit (was Pretty)"},
        {{"-q", "--format", "quiet"},
         {},
         "argument for --format must be pretty, terse, json or junit (was quiet)"},
        // The later steps in their order.
        {{"--include-ignored", "--ignored"},
         {},
         "the options --include-ignored and --ignored are mutually exclusive"},
        {{"-Zunstable-options", "--shuffle-seed=x", "--include-ignored", "--ignored"},
         PERMIT,
         "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
        {{"--test-threads=0", "--include-ignored", "--ignored"},
         {},
         "the options --include-ignored and --ignored are mutually exclusive"},
        {{"--color=x", "--test-threads=0"}, {}, "argument for --test-threads must not be 0"},
        {{"--format=x", "--color=x"},
         {},
         "argument for --color must be auto, always, or never (was x)"},
        {{"--format=json", "--color=x"},
         {},
         "argument for --color must be auto, always, or never (was x)"},
    };
    for (const Rejected& row : cases) {
        SCOPED_TRACE(describe(row.args));
        auto parsed = parse(row.args, row.settings);
        // A help request would also count as a value, so this refuses both kinds of success.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), row.message);
    }
}

// Help is answered after the syntax and duplicate checks but before values and gates are examined,
// so a zero thread count, a gated flag or a bad color next to it does not matter.
TEST(ParseOptions, HelpWinsOverEverythingButSyntax) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"--help"},
        {"--h"},
        {"-qh"},
        {"--help", "--test-threads=0"},
        {"--test-threads=0", "-h"},
        {"-h", "--fail-fast", "--color=x", "--include-ignored", "--ignored"},
        {"-h", "-Z", "x"},
        {"filter", "--help", "--exact"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(describe(args));
        // The junk seed is present for all these rows and must not get in the way: a request for
        // help has to work whatever the environment holds.
        auto parsed = parse(args, {{"TALVO_TEST_SHUFFLE_SEED", "junk"}});
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        ASSERT_TRUE(std::holds_alternative<HelpRequest>(*parsed));
        // The text is already complete in the request, with the program name taken from the first
        // argument.
        EXPECT_EQ(std::get<HelpRequest>(*parsed).text, help_text("prog"));
    }
    // After "--" it is only a filter.
    auto parsed = parse({"--", "--help"}, {});
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(std::holds_alternative<RunOptions>(*parsed));
    // The separator turns the option's spelling into plain text, so the run goes ahead with
    // "--help" as its one filter.
    EXPECT_EQ(std::get<RunOptions>(*parsed).filters, std::vector<std::string>{"--help"});
}

// A bad time or seed setting is raised as a failure and not returned as a message, unlike a bad
// command line. Callers of parse_options have to be ready for both.
TEST(ParseOptions, BadTimeOrSeedSettingRaisesFailure) {
    // The part shared by the number messages; rows append the variable's name and the text that
    // could not be read.
    const std::string NOT_NUMBER = "Duration value in variable ";
    // The value is split at its first comma only: "1,2,3" gives "1" and "2,3", and the second part
    // is what the message shows. Nothing is trimmed, so "10, 20" fails on " 20" with its space,
    // and ",5" fails on an empty warn time.
    const std::vector<Rejected> cases = {
        {{"--report-time"},
         {{"TALVO_TEST_TIME_UNIT", "80,40"}},
         "Test execution warn time should be less or equal to the critical time"},
        {{"--ensure-time"},
         {{"TALVO_TEST_TIME_UNIT", "abc"}},
         "Duration variable TALVO_TEST_TIME_UNIT expected to have 2 numbers separated by comma, "
         "but got abc"},
        {{"--report-time"},
         {{"TALVO_TEST_TIME_DOCTEST", ""}},
         "Duration variable TALVO_TEST_TIME_DOCTEST expected to have 2 numbers separated by "
         "comma, but got "},
        {{"--report-time"},
         {{"TALVO_TEST_TIME_UNIT", "10,x"}},
         NOT_NUMBER + "TALVO_TEST_TIME_UNIT is expected to be a number, but got x"},
        {{"--report-time"},
         {{"TALVO_TEST_TIME_UNIT", "1,2,3"}},
         NOT_NUMBER + "TALVO_TEST_TIME_UNIT is expected to be a number, but got 2,3"},
        {{"--report-time"},
         {{"TALVO_TEST_TIME_UNIT", "10, 20"}},
         NOT_NUMBER + "TALVO_TEST_TIME_UNIT is expected to be a number, but got  20"},
        {{"--report-time"},
         {{"TALVO_TEST_TIME_INTEGRATION", ",5"}},
         NOT_NUMBER + "TALVO_TEST_TIME_INTEGRATION is expected to be a number, but got "},
        // The warn side is examined first.
        {{"--report-time"},
         {{"TALVO_TEST_TIME_UNIT", "++1,x"}},
         NOT_NUMBER + "TALVO_TEST_TIME_UNIT is expected to be a number, but got ++1"},
        {{"--report-time"},
         {{"TALVO_TEST_TIME_UNIT", "18446744073709551616,1"}},
         NOT_NUMBER + "TALVO_TEST_TIME_UNIT is expected to be a number, but got "
                      "18446744073709551616"},
        // Read in the order unit, integration, documentation example.
        {{"--report-time"},
         {{"TALVO_TEST_TIME_UNIT", "1,2"},
          {"TALVO_TEST_TIME_INTEGRATION", "x"},
          {"TALVO_TEST_TIME_DOCTEST", "y"}},
         "Duration variable TALVO_TEST_TIME_INTEGRATION expected to have 2 numbers separated by "
         "comma, but got x"},
        {{"--report-time"},
         {{"TALVO_TEST_TIME_DOCTEST", "y"}, {"TALVO_TEST_TIME_UNIT", "2,1"}},
         "Test execution warn time should be less or equal to the critical time"},
        // Time settings are read before the shuffle seed setting.
        {{"--report-time"},
         {{"TALVO_TEST_TIME_UNIT", "x"}, {"TALVO_TEST_SHUFFLE_SEED", "y"}},
         "Duration variable TALVO_TEST_TIME_UNIT expected to have 2 numbers separated by comma, "
         "but got x"},
        {{},
         {{"TALVO_TEST_SHUFFLE_SEED", "abc"}},
         "TALVO_TEST_SHUFFLE_SEED is `abc`, should be a number."},
        {{},
         {{"TALVO_TEST_SHUFFLE_SEED", ""}},
         "TALVO_TEST_SHUFFLE_SEED is ``, should be a number."},
        {{"--shuffle"},
         {{"TALVO_TEST_SHUFFLE_SEED", "-1"}},
         "TALVO_TEST_SHUFFLE_SEED is `-1`, should be a number."},
        {{},
         {{"TALVO_TEST_SHUFFLE_SEED", "18446744073709551616"}},
         "TALVO_TEST_SHUFFLE_SEED is `18446744073709551616`, should be a number."},
        // Bytes that are not UTF-8 are shown replaced, so the report stays readable.
        {{},
         {{"TALVO_TEST_SHUFFLE_SEED", "1\xff"}},
         "TALVO_TEST_SHUFFLE_SEED is `1\xef\xbf\xbd`, should be a number."},
    };
    for (const Rejected& row : cases) {
        // The switch goes in front of each row's arguments and the permit into its settings,
        // because without them the time and seed settings are not read and nothing would be
        // raised.
        std::vector<std::string> args = {"-Zunstable-options"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(describe(args));
        Variables settings = with_permit(row.settings);
        try {
            auto parsed = parse(args, settings);
            // Reached whenever parse returns normally, so a mistake reported as an ordinary error
            // message also fails the test.
            ADD_FAILURE() << "no failure raised";
        } catch (const talvo_base::Failure& failure) {
            EXPECT_EQ(failure.message, row.message);
        }
    }
}

// Splits at line feeds and drops them. Blank lines are kept as empty strings, which the layout
// checks need, and the line feed that ends the text does not add another line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST(HelpText, HasTheUsageLineAndOptionRows) {
    const std::string text = help_text("...");
    EXPECT_TRUE(text.starts_with("Usage: ... [OPTIONS] [FILTERS...]\n\nOptions:\n"));
    EXPECT_TRUE(help_text("./talvo_checks").starts_with("Usage: ./talvo_checks [OPTIONS]"));

    const std::vector<std::string> lines = lines_of(text);
    // Matches a whole line, so the spacing between an option and its description is checked as
    // well as the words.
    auto has_line = [&](std::string_view line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // Descriptions start at column 24: here 8 spaces, 9 characters of option and 7 spaces of
    // padding. The -Z row fills 23 columns and is left with a single space.
    EXPECT_TRUE(has_line("        --ignored       Run only ignored tests"));
    EXPECT_TRUE(has_line("    -h, --help          Display this message"));
    EXPECT_TRUE(has_line("    -Z unstable-options Enable experimental-only flags:"));
    // With 8 spaces and 17 characters this name ends at column 25, past where descriptions start,
    // so its description moves to the next line and the name keeps one trailing space.
    EXPECT_NE(text.find("        --include-ignored \n"
                        "                        Run ignored and not ignored tests\n"),
              std::string::npos);
    // The older-looking spelling --nocapture is accepted by the parser but not advertised. The
    // listed "--no-capture" does not match this search because of its hyphen.
    EXPECT_EQ(text.find("nocapture"), std::string::npos);

    // The option block: rows start with 4 spaces, help text from column 24 and
    // at most 54 wide, then two empty lines before the explanation.
    const auto options = std::find(lines.begin(), lines.end(), "Options:");
    // Must hold before the iterator is advanced, as stepping past the end would be undefined.
    ASSERT_NE(options, lines.end());
    auto row = options + 1;
    for (; row != lines.end() && !row->empty(); ++row) {
        SCOPED_TRACE(*row);
        EXPECT_TRUE(row->starts_with("    "));
        // Picks out the lines that hold only description text. The size is tested first so that
        // column 24 exists when it is read below. Such a line may be 78 characters long at most,
        // and its text has to begin exactly at column 24, not further right.
        if (row->size() > 24 && row->substr(0, 24) == std::string(24, ' ')) {
            EXPECT_LE(row->size(), 24u + 54u);
            EXPECT_NE((*row)[24], ' ');
        }
    }
    // The loop stopped at the first empty line, so that line and the two after it must exist
    // before they are indexed.
    ASSERT_GE(lines.end() - row, 3);
    EXPECT_TRUE(row[1].empty());
    EXPECT_TRUE(row[2].starts_with("The FILTER string"));

    // Together these two ask for exactly one line feed at the end, so that printing the text
    // leaves no blank line behind it.
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
}

TEST(HelpText, ListsLongOptionsInTableOrder) {
    const std::string text = help_text("prog");
    // The names are listed in the order the help must show them. The trailing space in "--test "
    // and "--shuffle " keeps them from matching the longer names "--test-threads" and
    // "--shuffle-seed".
    const std::vector<std::string_view> names = {
        "--include-ignored",
        "--ignored",
        "--force-run-in-process",
        "--exclude-should-panic",
        "--test ",
        "--bench",
        "--list",
        "--fail-fast",
        "--help",
        "--logfile PATH",
        "--no-capture",
        "--test-threads n_threads",
        "--skip FILTER",
        "--quiet",
        "--exact",
        "--color auto|always|never",
        "--format pretty|terse|json|junit",
        "--show-output",
        "-Z unstable-options",
        "--report-time",
        "--ensure-time",
        "--shuffle ",
        "--shuffle-seed SEED",
    };
    std::size_t from = 0;
    for (std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        const std::size_t at = text.find(name, from);
        // Has to stop the test here, because adding to npos would wrap round and send the next
        // search to a meaningless place.
        ASSERT_NE(at, std::string::npos);
        // Each search begins after the previous match, so an option that is listed too early is
        // not found and the order is checked along with the presence.
        from = at + name.size();
    }
}

// Compares the full text byte for byte with a stored copy, so any change of wording or spacing in
// the help needs the same change there. The copy is written for the program name "prog".
TEST(HelpText, MatchesTheApprovedText) {
    const std::filesystem::path path =
        std::filesystem::path(TALVO_SOURCE_DIR) / "tests/runner/expected/help.txt";
    // Binary mode keeps the line ends as they are stored, so the comparison sees the same bytes on
    // any platform.
    std::ifstream file(path, std::ios::binary);
    // Without this a missing copy would show up as a long difference against an empty text instead
    // of naming the path.
    ASSERT_TRUE(file) << "cannot open " << path;
    std::ostringstream expected;
    expected << file.rdbuf();
    EXPECT_EQ(help_text("prog"), expected.str());
}

TEST(ProcessEnvironment, ReadsTheRealEnvironment) {
    // Obtained before the variable exists, so the reads below succeed only if each call looks at
    // the current environment and not at a snapshot.
    const Environment environment = process_environment();
    ::setenv("TALVO_OPTIONS_TEST_VALUE", "a b\xff", 1);
    // The byte that is not UTF-8 comes back unchanged. Repairing or ignoring such values is left
    // to the code that reads a particular setting.
    EXPECT_EQ(environment("TALVO_OPTIONS_TEST_VALUE"), "a b\xff");
    ::unsetenv("TALVO_OPTIONS_TEST_VALUE");
    // Once removed, the variable reads as unset and not as an empty string.
    EXPECT_EQ(environment("TALVO_OPTIONS_TEST_VALUE"), std::nullopt);
}

// Holds std::string and not a view because some expected texts are put together at run time from
// several replacements, and one input contains a zero byte.
struct Utf8Case {
    std::string input;
    std::string expected;
};

// A sequence that is cut short costs one replacement for all its bytes, but a byte that could
// never follow its predecessor is judged on its own. So \xe2\x82 gives one replacement, while
// \xe0\x80\xaf gives three: \x80 may not follow \xe0, and what remains are two lone continuation
// bytes.
TEST(Utf8, ReplacesEachMaximalInvalidSubsequence) {
    const std::string R = "\xef\xbf\xbd";
    // The last row combines the rules: \xf1\x80\x80, \xe1\x80 and \xc2 are three cut sequences and
    // give one replacement each before "b", then \x80 gives one before "c", and \x80\xbf gives two
    // before "d". The row with "b" in a literal of its own is split because a hex escape would
    // otherwise take the letter as another digit.
    const std::vector<Utf8Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"\xc3\xa9", "\xc3\xa9"},                  // U+00E9
        {"\xe2\x82\xac", "\xe2\x82\xac"},          // U+20AC
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, below the surrogates
        {"\xee\x80\x80", "\xee\x80\x80"},          // U+E000, above them
        {"\xf0\x90\x8d\x88", "\xf0\x90\x8d\x88"},  // U+10348
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        // Lone continuation bytes and bytes that never start a sequence.
        {"\x80", R},
        {"\xbf\x80", R + R},
        {"\xff", R},
        {"bad \xff\xfe bytes", "bad " + R + R + " bytes"},
        {"\xf5\x80\x80\x80", R + R + R + R},
        // Overlong forms.
        {"\xc0\xaf", R + R},
        {"\xc1\xbf", R + R},
        {"\xe0\x80\xaf", R + R + R},
        {"\xe0\x9f\xbf", R + R + R},
        {"\xf0\x80\x80\xaf", R + R + R + R},
        {"\xf0\x8f\xbf\xbf", R + R + R + R},
        // Surrogates and values above U+10FFFF.
        {"\xed\xa0\x80", R + R + R},
        {"\xed\xbf\xbf", R + R + R},
        {"\xf4\x90\x80\x80", R + R + R + R},
        // Truncated sequences cost one replacement; the breaking byte is decoded afresh.
        {"\xc3", R},
        {"\xe2\x82", R},
        {"a\xe2\x82"
         "b",
         "a" + R + "b"},
        {"\xf0\x9f\x98", R},
        {"\xf0\x9f\x98 x", R + " x"},
        {"\xe2\x82\xc3\xa9", R + "\xc3\xa9"},
        {"\xf0\x9f\x98\xf0\x9f\x98\x80", R + "\xf0\x9f\x98\x80"},
        {"\xe1\x80\xe2\x82\xac", R + "\xe2\x82\xac"},
        {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const Utf8Case& row : cases) {
        // Printed with escapes, as many of the inputs hold bytes that would not be readable in a
        // trace.
        SCOPED_TRACE(testing::PrintToString(row.input));
        EXPECT_EQ(replace_invalid_utf8(row.input), row.expected);
        // Ties the two functions together: text is valid exactly when repairing it changes
        // nothing, so the table needs no separate column for validity.
        EXPECT_EQ(is_valid_utf8(row.input), row.input == row.expected);
        // Repaired text must itself be valid, or messages built from it could still carry broken
        // bytes.
        EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(row.input)));
    }
}

}  // namespace
}  // namespace talvo_runner
