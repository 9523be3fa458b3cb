/*
 * Turns the command line and a few environment settings into a RunOptions, a help request or an
 * error text. scan_arguments sorts the arguments into values per option and free filters, guided
 * by the OPTIONS table, and parse_options then rejects repeats, answers a help request, checks the
 * gates and reads the values. The order of these steps decides which of several mistakes is
 * reported. Mistakes on the command line are returned as errors, while a bad threshold or seed in
 * the environment raises a failure. The help text is built from the same table.
 */
#include "options.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "talvo_base/failure.hpp"
#include "utf8.hpp"

namespace talvo_runner {
namespace {

// Every option, in help-text order. The parser, the duplicate check, the gates
// and the help text all walk this one table.
enum class Opt : std::uint8_t {
    // A new option takes the same place here and in OPTIONS, or the build stops. Its place among
    // the gated options also decides which missing gate is reported first.
    IncludeIgnored,
    Ignored,
    ForceRunInProcess,
    ExcludeShouldPanic,
    Test,
    Bench,
    List,
    FailFast,
    Help,
    Logfile,
    NoCapture,
    NoCaptureOld,
    TestThreads,
    Skip,
    Quiet,
    Exact,
    Color,
    Format,
    ShowOutput,
    Unstable,
    ReportTime,
    EnsureTime,
    Shuffle,
    ShuffleSeed,
};

// One number serves as the option's row in OPTIONS and its slot in Scan::uses.
constexpr std::size_t index_of(Opt id) {
    return static_cast<std::size_t>(id);
}

// One row of the table. The three flags close each initializer in the order below, so `true,
// false, false` is an ungated, visible option that takes a value.
struct OptionSpec {
    Opt id;
    char letter;            // '\0' when the option has none
    std::string_view name;  // long name without dashes; empty when none
    std::string_view hint;  // argument hint of an option that takes a value
    std::string_view help;  // lines separated by '\n'
    bool takes_value;
    bool gated;   // needs -Z unstable-options
    bool hidden;  // accepted but left out of the help text
};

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

// The number of rows is deduced here and also sizes Scan::uses, so a new row needs no count
// changed.
constexpr auto OPTIONS = std::to_array<OptionSpec>({
    {Opt::IncludeIgnored, '\0', "include-ignored", "", "Run ignored and not ignored tests", false,
     false, false},
    {Opt::Ignored, '\0', "ignored", "", "Run only ignored tests", false, false, false},
    {Opt::ForceRunInProcess, '\0', "force-run-in-process", "",
     "Force tests to run in the runner's process when the build aborts on failure", false, true,
     false},
    {Opt::ExcludeShouldPanic, '\0', "exclude-should-panic", "",
     "Excludes tests marked as should_panic", false, true, false},
    {Opt::Test, '\0', "test", "", "Run tests and not benchmarks", false, false, false},
    {Opt::Bench, '\0', "bench", "", "Run benchmarks instead of tests", false, false, false},
    {Opt::List, '\0', "list", "", "List all tests and benchmarks", false, false, false},
    {Opt::FailFast, '\0', "fail-fast", "", "Don't start new tests after the first failure", false,
     true, false},
    {Opt::Help, 'h', "help", "", "Display this message", false, false, false},
    {Opt::Logfile, '\0', "logfile", "PATH", "Write logs to the specified file (deprecated)", true,
     false, false},
    {Opt::NoCapture, '\0', "no-capture", "",
     "don't capture stdout/stderr of each task, allow printing directly", false, false, false},
    {Opt::NoCaptureOld, '\0', "nocapture", "", "Deprecated, use `--no-capture`", false, false,
     true},
    {Opt::TestThreads, '\0', "test-threads", "n_threads",
     "Number of threads used for running tests in parallel", true, false, false},
    {Opt::Skip, '\0', "skip", "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)", true, false,
     false},
    {Opt::Quiet, 'q', "quiet", "",
     "Display one character per test instead of one line. Alias to --format=terse", false, false,
     false},
    {Opt::Exact, '\0', "exact", "", "Exactly match filters rather than by substring", false, false,
     false},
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
     false, false},
    {Opt::Unstable, 'Z', "", "unstable-options",
     "Enable experimental-only flags:\n"
     "unstable-options = Allow use of experimental features",
     true, false, false},
    {Opt::ReportTime, '\0', "report-time", "", REPORT_TIME_HELP, false, true, false},
    {Opt::EnsureTime, '\0', "ensure-time", "", ENSURE_TIME_HELP, false, true, false},
    {Opt::Shuffle, '\0', "shuffle", "", "Run tests in random order", false, true, false},
    {Opt::ShuffleSeed, '\0', "shuffle-seed", "SEED",
     "Run tests in random order; seed the random number generator with SEED", true, true, false},
});

// Runs at compile time: if two neighbouring rows are swapped, the first of them no longer matches
// its index and the result is false.
constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
        if (index_of(OPTIONS[i].id) != i) return false;
    }
    return true;
}
// With ids equal to row numbers, the id of any table row is a valid index into Scan::uses.
static_assert(table_in_enum_order(), "OPTIONS must list the options in the order of Opt");

constexpr std::string_view EXPLANATION =
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
    "the tests in random order. Pass the generated \"shuffle seed\" to\n"
    "--shuffle-seed to run the tests in the same order again. Note that\n"
    "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
    "parallel.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "This can be overridden with the --no-capture flag to a value other than \"0\".\n"
    "Logging is not captured by default.\n"
    "\n"
    "Check markers:\n"
    "\n"
    "    `TALVO_CHECK(name)`           - a check: a function taking no arguments,\n"
    "                                    run as one test.\n"
    "    `TALVO_BENCH(name)`           - a benchmark: a function taking one\n"
    "                                    argument, the benchmark driver\n"
    "                                    (`talvo_runner::Bencher&`).\n"
    "    `TALVO_CHECK_MUST_FAIL(name)` - a check that passes only if it ends in a\n"
    "                                    failure. With\n"
    "                                    `TALVO_CHECK_MUST_FAIL(name, \"text\")`, the\n"
    "                                    failure message must also contain \"text\".\n"
    "    `TALVO_CHECK_IGNORED(name)`   - a check skipped in normal runs; it runs\n"
    "                                    with --ignored or --include-ignored.\n"
    "                                    `TALVO_CHECK_IGNORED(name, \"reason\")`\n"
    "                                    also gives the reason.\n";

// Help starts in column 24 and runs for at most 54 characters, so a row ends by column 78 unless a
// single word is longer than that.
constexpr std::size_t HELP_COLUMN = 24;
constexpr std::size_t HELP_WIDTH = 54;

constexpr std::string_view GATE_TAIL =
    "is only accepted on the experimental channel; add -Z unstable-options";

// Rows without a long name are passed over, so that the empty name in `--=x` does not match -Z.
// The pointer refers to the constant table and stays valid.
const OptionSpec* find_by_name(std::string_view name) {
    for (const OptionSpec& entry : OPTIONS) {
        if (!entry.name.empty() && entry.name == name) return &entry;
    }
    return nullptr;
}

// Takes text rather than a char because the caller passes a whole character: one of several bytes,
// such as an accented letter, matches no option.
const OptionSpec* find_by_letter(std::string_view letter) {
    if (letter.size() != 1) return nullptr;
    for (const OptionSpec& entry : OPTIONS) {
        if (entry.letter != '\0' && entry.letter == letter[0]) return &entry;
    }
    return nullptr;
}

bool is_continuation(char byte) {
    // Continuation bytes have the top bits 10. Of the two bytes C3 A9, C3 masks to C0 and starts a
    // character, while A9 masks to 80 and continues it.
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Length of the character that starts at `text[at]`; the arguments are valid UTF-8.
std::size_t character_length(std::string_view text, std::size_t at) {
    // The byte at `at` is taken as the start, so the length is at least 1 and a caller that steps
    // by it makes progress.
    std::size_t end = at + 1;
    while (end < text.size() && is_continuation(text[end])) ++end;
    return end - at;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) {
        // Counting the starting bytes gives the characters: C3 A9 counts once.
        if (!is_continuation(byte)) ++count;
    }
    return count;
}

// What the scan found: each option's values in argument order (an empty text
// per use of a flag), and the free arguments.
struct Scan {
    std::array<std::vector<std::string>, OPTIONS.size()> uses;
    std::vector<std::string> filters;

    bool given(Opt id) const { return !uses[index_of(id)].empty(); }
    // Call only after given(id): front() of an empty list is undefined. Once parse_options has
    // rejected repeats, this is the option's one value.
    const std::string& value(Opt id) const { return uses[index_of(id)].front(); }
};

std::string unrecognized(std::string_view name) {
    return "Unrecognized option: '" + std::string(name) + "'";
}

std::string missing_value(std::string_view name) {
    return "Argument to option '" + std::string(name) + "' missing";
}

std::expected<Scan, std::string> scan_arguments(std::span<const std::string> args) {
    Scan scan;
    bool options_ended = false;
    // args[0] is the program's name. An empty list is fine too, as the loop then does not run.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto record = [&](const OptionSpec& entry, std::string value) {
            scan.uses[index_of(entry.id)].push_back(std::move(value));
        };
        if (options_ended) {
            scan.filters.push_back(arg);
        } else if (arg == "--") {
            // Only the first `--` is dropped. Whatever follows is a filter, even a second `--` or
            // a text that looks like an option.
            options_ended = true;
        } else if (arg.size() >= 2 && arg.starts_with("--")) {
            std::string_view body = std::string_view(arg).substr(2);
            const std::size_t equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            // A name of one character is looked up as a letter, so `--h` means -h and
            // `--Z=unstable-options` works like -Z.
            const OptionSpec* entry =
                character_count(name) == 1 ? find_by_letter(name) : find_by_name(name);
            if (entry == nullptr) return std::unexpected(unrecognized(name));
            if (!entry->takes_value) {
                // Tests for the sign, not for a value, so `--quiet=` is refused as well.
                if (equals != std::string_view::npos) {
                    return std::unexpected("Option '" + std::string(name) +
                                           "' does not take an argument");
                }
                record(*entry, {});
            } else if (equals != std::string_view::npos) {
                // Only the first '=' separates: `--skip=a=b` gives the value "a=b", and `--skip=`
                // an empty one.
                record(*entry, std::string(body.substr(equals + 1)));
            } else if (i + 1 < args.size()) {
                // The next argument is consumed whatever it looks like: `--skip --exact` skips the
                // names that contain "--exact" and does not turn on exact matching.
                record(*entry, args[++i]);
            } else {
                return std::unexpected(missing_value(name));
            }
        } else if (arg.size() >= 2 && arg[0] == '-') {
            // Walks a group of letters after one dash: `-qh` records both -q and -h.
            std::size_t at = 1;
            while (at < arg.size()) {
                // Steps by whole characters, so that the error text quotes a complete character
                // and not its first byte.
                const std::size_t length = character_length(arg, at);
                const std::string_view letter = std::string_view(arg).substr(at, length);
                at += length;
                const OptionSpec* entry = find_by_letter(letter);
                if (entry == nullptr) return std::unexpected(unrecognized(letter));
                if (!entry->takes_value) {
                    record(*entry, {});
                } else if (at < arg.size()) {
                    // The rest of the group is the value: `-qZunstable-options` records -q, then
                    // -Z with "unstable-options". Moving `at` to the end keeps the value from
                    // being read as letters.
                    record(*entry, arg.substr(at));
                    at = arg.size();
                } else if (i + 1 < args.size()) {
                    // Here `at` is already at the end of the group, so the loop over letters stops
                    // by itself.
                    record(*entry, args[++i]);
                } else {
                    return std::unexpected(missing_value(letter));
                }
            }
        } else {
            // A lone "-" and an empty argument also end up here, as filters.
            scan.filters.push_back(arg);
        }
    }
    return scan;
}

enum class NumberError { Empty, TooLarge, InvalidDigit };

std::string_view describe(NumberError error) {
    switch (error) {
        case NumberError::Empty:
            return "cannot parse integer from empty string";
        case NumberError::TooLarge:
            return "number too large to fit in target type";
        case NumberError::InvalidDigit:
            // Leaves the switch for the last return, so that the function returns a text on every
            // path.
            break;
    }
    return "invalid digit found in string";
}

// Unsigned decimal with at most one leading '+', read left to right so that
// the first problem met is the one reported.
template <typename T>
std::expected<T, NumberError> parse_unsigned(std::string_view text) {
    static_assert(std::is_unsigned_v<T>);
    if (text.empty()) return std::unexpected(NumberError::Empty);
    if (text.front() == '+') {
        text.remove_prefix(1);
        // A '+' alone counts as a bad digit, not as empty text. A second '+' or a '-' fails the
        // digit test in the loop.
        if (text.empty()) return std::unexpected(NumberError::InvalidDigit);
    }
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(NumberError::InvalidDigit);
        const auto digit = static_cast<T>(c - '0');
        // Tested before the multiplication, which could wrap. In an 8-bit type with 25 read so
        // far, digit 5 gives (255 - 5) / 10 = 25 and passes as 255, while digit 6 gives 24, and 25
        // > 24 is too large.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return std::unexpected(NumberError::TooLarge);
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// The value of a setting when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> text_setting(const Environment& environment, std::string_view name) {
    std::optional<std::string> value = environment(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// Milliseconds beyond what nanoseconds can hold are a threshold no check reaches.
std::chrono::nanoseconds saturating_millis(std::uint64_t millis) {
    using Rep = std::chrono::nanoseconds::rep;
    // With a 64-bit count this is 9,223,372,036,854 milliseconds, about 292 years.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1'000'000);
    // Must come before the conversion below, whose multiplication by a million would otherwise
    // overflow.
    if (millis > limit) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<Rep>(millis));
}

// Reads "WARN,CRITICAL" in milliseconds from `name`; a bad value raises a failure.
void read_threshold(const Environment& environment, std::string_view name,
                    TimeThreshold& threshold) {
    const std::optional<std::string> value = text_setting(environment, name);
    // An unset variable leaves the default threshold as it was.
    if (!value) return;
    // Splits at the first comma, so "1,2,3" leaves "2,3" as the critical part, which is then
    // refused as not a number.
    const std::size_t comma = value->find(',');
    if (comma == std::string::npos) {
        talvo_base::fail("Duration variable " + std::string(name) +
                         " expected to have 2 numbers separated by comma, but got " + *value);
    }
    // Parses one side. Spaces are not trimmed: "500, 2000" fails on the blank before 2000. The
    // return relies on fail not coming back, as `millis` holds a number only after a successful
    // parse.
    auto side = [&](std::string_view text) {
        auto millis = parse_unsigned<std::uint64_t>(text);
        if (!millis) {
            talvo_base::fail("Duration value in variable " + std::string(name) +
                             " is expected to be a number, but got " + std::string(text));
        }
        return *millis;
    };
    const std::uint64_t warn = side(std::string_view(*value).substr(0, comma));
    const std::uint64_t critical = side(std::string_view(*value).substr(comma + 1));
    // Equal times are allowed. The raw numbers are compared, because after saturation two huge
    // values in the wrong order would look equal.
    if (warn > critical) {
        talvo_base::fail("Test execution warn time should be less or equal to the critical time");
    }
    threshold = {saturating_millis(warn), saturating_millis(critical)};
}

TimeOptions read_time_options(const Environment& environment, bool enforce) {
    // Starts from the defaults of TimeOptions, and each variable replaces the pair of its own
    // kind. The `unknown` pair has no variable and keeps its default.
    TimeOptions time;
    time.enforce = enforce;
    read_threshold(environment, TIME_UNIT_SETTING, time.unit);
    read_threshold(environment, TIME_INTEGRATION_SETTING, time.integration);
    read_threshold(environment, TIME_DOCTEST_SETTING, time.doc_example);
    return time;
}

// The seed setting, when set; a value that is not a number raises a failure.
std::optional<std::uint64_t> seed_setting(const Environment& environment) {
    // Read without text_setting, so a value that is not valid UTF-8 is not taken as unset: it
    // fails to parse and raises the failure, with the bad bytes replaced in the message.
    const std::optional<std::string> value = environment(SHUFFLE_SEED_SETTING);
    if (!value) return std::nullopt;
    auto seed = parse_unsigned<std::uint64_t>(*value);
    if (!seed) {
        talvo_base::fail(std::string(SHUFFLE_SEED_SETTING) + " is `" +
                         replace_invalid_utf8(*value) + "`, should be a number.");
    }
    return *seed;
}

// The help text of one option, cut into rows of at most HELP_WIDTH characters.
std::vector<std::string> wrap_help(std::string_view help) {
    std::vector<std::string> rows;
    std::size_t line_start = 0;
    // Each pass handles one line of the text. After the last one, line_start is size + 1, which
    // ends the loop. An empty text takes one pass and gives no rows.
    while (line_start <= help.size()) {
        std::size_t line_end = help.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = help.size();
        const std::string_view line = help.substr(line_start, line_end - line_start);
        std::string row;
        std::size_t row_width = 0;
        std::size_t at = 0;
        while (at < line.size()) {
            // Runs of blanks shrink to the single space added below, so "auto   = colorize" is
            // shown as "auto = colorize".
            if (line[at] == ' ' || line[at] == '\t') {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
            const std::string_view word = line.substr(at, end - at);
            at = end;
            const std::size_t width = character_count(word);
            // The 1 is the joining space: a row of 50 takes a word of 3, making 54, but a word of
            // 4 would make 55 and starts a new row. A word longer than the width stands uncut on
            // its own row.
            if (!row.empty() && row_width + 1 + width > HELP_WIDTH) {
                rows.push_back(std::move(row));
                // A moved-from string has unspecified contents, so it is emptied before it is used
                // again.
                row.clear();
                row_width = 0;
            }
            if (!row.empty()) {
                row += ' ';
                ++row_width;
            }
            row += word;
            row_width += width;
        }
        // A blank line in the text leaves `row` empty and adds nothing, so the paragraphs of the
        // longer help texts follow each other without a gap.
        if (!row.empty()) rows.push_back(std::move(row));
        line_start = line_end + 1;
    }
    return rows;
}

// Lays out one option: the left part with its letter, name and hint, then the wrapped help from
// HELP_COLUMN on.
std::string option_row(const OptionSpec& entry) {
    std::string row = "    ";
    if (entry.letter != '\0') {
        row += '-';
        row += entry.letter;
        row += entry.name.empty() ? " " : ", ";
    } else {
        // As wide as "-h, ", so that long names line up with and without a letter.
        row += "    ";
    }
    if (!entry.name.empty()) {
        row += "--";
        row += entry.name;
        row += ' ';
    }
    if (entry.takes_value) row += entry.hint;
    const std::string indent(HELP_COLUMN, ' ');
    // The left part needs at least one space after it. That of -Z is 23 characters and is padded
    // to 24, while `--test-threads n_threads` reaches 32 and pushes its help to the next line.
    if (row.size() < HELP_COLUMN) {
        row.resize(HELP_COLUMN, ' ');
    } else {
        row += '\n';
        row += indent;
    }
    const std::vector<std::string> lines = wrap_help(entry.help);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            row += '\n';
            row += indent;
        }
        row += lines[i];
    }
    return row;
}

// `quoted` may be the name of an option or a format, and `kind` says which: The "shuffle" flag is
// only accepted and so on.
std::string gate_message(std::string_view quoted, std::string_view kind) {
    return "The \"" + std::string(quoted) + "\" " + std::string(kind) + " " +
           std::string(GATE_TAIL);
}

}  // namespace

Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // The name is copied because getenv needs a terminating null, which a string_view does not
        // promise. The value is copied too, so that later changes to the environment do not affect
        // it. A variable set to nothing gives an empty text, not an absent one.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::string help_text(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    text += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    // Newlines go between the visible options, so this is cleared at the first row that is not
    // hidden.
    bool first = true;
    for (const OptionSpec& entry : OPTIONS) {
        if (entry.hidden) continue;
        if (!first) text += '\n';
        first = false;
        text += option_row(entry);
    }
    text += "\n\n\n";
    text += EXPLANATION;
    return text;
}

std::expected<std::variant<RunOptions, HelpRequest>, std::string> parse_options(
    std::span<const std::string> args, const Environment& environment) {
    auto scanned = scan_arguments(args);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    const Scan& scan = *scanned;

    // Goes by table order, so of several repeated options the first in the table is named, not the
    // first typed. --skip may repeat, and --no-capture with --nocapture is no repeat, as they are
    // separate rows.
    for (const OptionSpec& entry : OPTIONS) {
        if (entry.id == Opt::Skip || scan.uses[index_of(entry.id)].size() < 2) {
            continue;
        }
        const std::string name =
            entry.name.empty() ? std::string(1, entry.letter) : std::string(entry.name);
        return std::unexpected("Option '" + name + "' given more than once");
    }

    // Comes before the gates, so `--help --shuffle` shows the help without -Z. An unknown or
    // repeated option has already ended in an error.
    if (scan.given(Opt::Help)) {
        return HelpRequest{help_text(args.empty() ? std::string_view("...") : args[0])};
    }

    bool unstable = false;
    if (scan.given(Opt::Unstable)) {
        // Only whether the variable is set to valid UTF-8 counts, not what it says.
        if (!text_setting(environment, EXPERIMENTAL_SETTING)) {
            return std::unexpected(
                "the option `Z` is only accepted on the experimental channel; set " +
                std::string(EXPERIMENTAL_SETTING) + " to allow it");
        }
        if (scan.value(Opt::Unstable) != "unstable-options") {
            return std::unexpected("Unrecognized option to `Z`");
        }
        unstable = true;
    }

    // The gated options come in the table in the order they are checked.
    if (!unstable) {
        for (const OptionSpec& entry : OPTIONS) {
            if (entry.gated && scan.given(entry.id)) {
                return std::unexpected(
                    gate_message(entry.name, entry.takes_value ? "option" : "flag"));
            }
        }
    }

    RunOptions options;
    options.force_run_in_process = scan.given(Opt::ForceRunInProcess);
    options.exclude_must_fail = scan.given(Opt::ExcludeShouldPanic);
    options.fail_fast = scan.given(Opt::FailFast);

    // Either option turns time reporting on, but only --ensure-time enforces the limits. The
    // variables are read only here, so a malformed threshold cannot fail a run that does not ask
    // for times.
    if (scan.given(Opt::ReportTime) || scan.given(Opt::EnsureTime)) {
        options.time = read_time_options(environment, scan.given(Opt::EnsureTime));
    }

    options.shuffle = scan.given(Opt::Shuffle);
    // The variable counts only with -Z unstable-options, and only when the flag is absent. Any
    // value but "0" turns shuffling on, an empty one included.
    if (unstable && !scan.given(Opt::Shuffle)) {
        const std::optional<std::string> value = environment(SHUFFLE_SETTING);
        options.shuffle = value.has_value() && *value != "0";
    }

    // The option wins over the variable, which is then not read at all, so a bad value there
    // raises nothing.
    if (scan.given(Opt::ShuffleSeed)) {
        auto seed = parse_unsigned<std::uint64_t>(scan.value(Opt::ShuffleSeed));
        if (!seed) {
            return std::unexpected("argument for --shuffle-seed must be a number (error: " +
                                   std::string(describe(seed.error())) + ")");
        }
        options.shuffle_seed = *seed;
    } else if (unstable) {
        options.shuffle_seed = seed_setting(environment);
    }
    // Must follow both sources of the seed. A seed asks for shuffling by itself, even where the
    // shuffle variable is "0".
    if (options.shuffle_seed) options.shuffle = true;

    options.exact = scan.given(Opt::Exact);
    options.list = scan.given(Opt::List);
    // Every --skip value in argument order, or an empty list when there was none.
    options.skip = scan.uses[index_of(Opt::Skip)];
    options.run_benchmarks = scan.given(Opt::Bench);
    // --bench alone turns the checks off, --bench with --test runs both kinds, and --test alone
    // changes nothing.
    options.run_checks = !scan.given(Opt::Bench) || scan.given(Opt::Test);

    if (scan.given(Opt::Logfile)) options.logfile = scan.value(Opt::Logfile);

    if (scan.given(Opt::IncludeIgnored) && scan.given(Opt::Ignored)) {
        return std::unexpected(
            std::string("the options --include-ignored and --ignored are mutually exclusive"));
    }
    options.ignored = scan.given(Opt::IncludeIgnored) ? IgnoredMode::Include
                      : scan.given(Opt::Ignored)      ? IgnoredMode::Only
                                                      : IgnoredMode::Normal;

    options.filters = scan.filters;

    // Either spelling settles it. Otherwise the variable decides: "0" or unset keeps capture on,
    // and any other valid text, even an empty one, turns it off.
    if (scan.given(Opt::NoCapture) || scan.given(Opt::NoCaptureOld)) {
        options.capture_off = true;
    } else {
        const std::optional<std::string> value = text_setting(environment, NOCAPTURE_SETTING);
        options.capture_off = value.has_value() && *value != "0";
    }

    if (scan.given(Opt::TestThreads)) {
        auto count = parse_unsigned<std::size_t>(scan.value(Opt::TestThreads));
        if (!count) {
            return std::unexpected("argument for --test-threads must be a number > 0 (error: " +
                                   std::string(describe(count.error())) + ")");
        }
        // Zero parses as a number, so it needs its own test and message. Without the option,
        // thread_count keeps its default.
        if (*count == 0) {
            return std::unexpected(std::string("argument for --test-threads must not be 0"));
        }
        options.thread_count = *count;
    }

    if (scan.given(Opt::Color)) {
        // Compared exactly, so "Always" is refused.
        const std::string& value = scan.value(Opt::Color);
        if (value == "auto") {
            options.color = ColorChoice::Auto;
        } else if (value == "always") {
            options.color = ColorChoice::Always;
        } else if (value == "never") {
            options.color = ColorChoice::Never;
        } else {
            return std::unexpected("argument for --color must be auto, always, or never (was " +
                                   value + ")");
        }
    }

    // Matters only without --format: `-q --format=pretty` prints the pretty form.
    const bool quiet = scan.given(Opt::Quiet);
    if (scan.given(Opt::Format)) {
        const std::string& value = scan.value(Opt::Format);
        if (value == "pretty") {
            options.format = Format::Pretty;
        } else if (value == "terse") {
            options.format = Format::Terse;
        } else if (value == "json" || value == "junit") {
            // Gated here and not in the table, because --format itself is open to everyone and
            // only these two values need -Z.
            if (!unstable) return std::unexpected(gate_message(value, "format"));
            options.format = value == "json" ? Format::Json : Format::Junit;
        } else {
            return std::unexpected(
                "argument for --format must be pretty, terse, json or junit (was " + value + ")");
        }
    } else {
        options.format = quiet ? Format::Terse : Format::Pretty;
    }

    options.show_output = scan.given(Opt::ShowOutput);
    return options;
}

}  // namespace talvo_runner
