// The help text: the usage line, a row per option with its help wrapped
// beside it, and the closing explanation.
#include "config/help_text.hpp"

#include <string>
#include <vector>

#include "config/option_table.hpp"
#include "support/utf8.hpp"

namespace talvo_runner {
namespace {

using option_table::OPTIONS;
using option_table::OptionSpec;

// Builds the whole help text as one string and prints nothing. help_text writes the usage line,
// then asks option_row for each option that is not hidden, and closes with this explanation.
// option_row puts the option's letter, name and hint in a left column and sets the rows cut by
// wrap_help beside it.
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

// Column where the help starts; with rows of at most 54 characters beside it, a line ends by
// column 78 unless a single word is longer than a row.
constexpr std::size_t HELP_COLUMN = 24;
constexpr std::size_t HELP_WIDTH = 54;

// The help text of one option, cut into rows of at most HELP_WIDTH characters.
std::vector<std::string> wrap_help(std::string_view help) {
    std::vector<std::string> rows;
    std::size_t line_start = 0;
    // With `<=`, an empty last line still gets a pass; it adds no row, and line_start then moves
    // past the end and stops the loop. Blank lines in the help vanish the same way.
    while (line_start <= help.size()) {
        std::size_t line_end = help.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = help.size();
        const std::string_view line = help.substr(line_start, line_end - line_start);
        std::string row;
        std::size_t row_width = 0;
        std::size_t at = 0;
        while (at < line.size()) {
            if (line[at] == ' ' || line[at] == '\t') {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
            const std::string_view word = line.substr(at, end - at);
            at = end;
            // Counted in characters, not bytes, so that text outside ASCII is not wrapped too
            // early.
            const std::size_t width = character_count(word);
            // The 1 is the joining space. After a row of 50, a word of 3 makes exactly 54 and
            // stays, while a word of 4 makes 55 and opens a new row. A word wider than the limit
            // is never split: it gets a row to itself.
            if (!row.empty() && row_width + 1 + width > HELP_WIDTH) {
                rows.push_back(std::move(row));
                // A moved-from string has no guaranteed content, so it is emptied before it is
                // used again.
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
        if (!row.empty()) rows.push_back(std::move(row));
        line_start = line_end + 1;
    }
    return rows;
}

std::string option_row(const OptionSpec& entry) {
    std::string row = "    ";
    if (entry.letter != '\0') {
        row += '-';
        row += entry.letter;
        row += entry.name.empty() ? " " : ", ";
    } else {
        // As wide as a letter with its dash, comma and space, so long names line up whether or not
        // the option has a letter.
        row += "    ";
    }
    if (!entry.name.empty()) {
        row += "--";
        row += entry.name;
        row += ' ';
    }
    if (entry.takes_value) row += entry.hint;
    const std::string indent(HELP_COLUMN, ' ');
    // A left part of 15 characters is padded to 24 and the help follows on the same line. One of
    // 24 or more has no room left, so its help starts on the next line, indented to the same
    // column.
    if (row.size() < HELP_COLUMN) {
        row.resize(HELP_COLUMN, ' ');
    } else {
        row += '\n';
        row += indent;
    }
    const std::vector<std::string> lines = wrap_help(entry.help);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first row continues the line already begun; only later rows need a line break and
        // indent of their own.
        if (i > 0) {
            row += '\n';
            row += indent;
        }
        row += lines[i];
    }
    return row;
}

}  // namespace

std::string help_text(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    text += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    bool first = true;
    for (const OptionSpec& entry : OPTIONS) {
        // Skipped before `first` is touched, so a hidden option at the head of the table leaves no
        // empty line.
        if (entry.hidden) continue;
        if (!first) text += '\n';
        first = false;
        text += option_row(entry);
    }
    // The first line break ends the last option's row, which has none of its own; the other two
    // leave two blank lines.
    text += "\n\n\n";
    text += EXPLANATION;
    return text;
}

}  // namespace talvo_runner
