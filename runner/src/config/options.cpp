/*
 * Turns the command line into RunOptions in two passes. The first sorts arguments into option uses
 * and free filters by syntax alone; the second checks and interprets them in a fixed order and
 * stops at the first error. Both passes are driven by OPTIONS, so a flag that merely sets a bool
 * needs no code here. Mistakes on the command line come back as messages, while environment
 * settings are read through or_fail, and some of them only once -Z unstable-options has been
 * accepted.
 */
#include "config/options.hpp"

#include <array>
#include <utility>

#include "config/help_text.hpp"
#include "config/option_table.hpp"
#include "support/decimal.hpp"
#include "support/utf8.hpp"

namespace talvo_runner {
namespace {

using option_table::index_of;
using option_table::Opt;
using option_table::OPTIONS;
using option_table::OptionSpec;

constexpr std::string_view GATE_TAIL =
    "is only accepted on the experimental channel; add -Z unstable-options";

// Matches whole names only, with no abbreviations. Nameless rows are skipped, so the empty name in
// "--=x" finds nothing instead of the -Z row.
const OptionSpec* find_by_name(std::string_view name) {
    for (const OptionSpec& entry : OPTIONS) {
        if (!entry.name.empty() && entry.name == name) return &entry;
    }
    return nullptr;
}

// Takes text rather than a char because one typed character may span several bytes; such a
// character matches no row. Rows without a letter are skipped, or a NUL byte would match the first
// of them.
const OptionSpec* find_by_letter(std::string_view letter) {
    if (letter.size() != 1) return nullptr;
    for (const OptionSpec& entry : OPTIONS) {
        if (entry.letter != '\0' && entry.letter == letter[0]) return &entry;
    }
    return nullptr;
}

// What the scan found: each option's values in argument order (an empty text
// per use of a flag), and the free arguments.
struct Scan {
    // Indexed by index_of. The length of a list is the number of times the option was given, which
    // is why flags record an empty text.
    std::array<std::vector<std::string>, OPTIONS.size()> uses;
    std::vector<std::string> filters;

    bool given(Opt id) const { return !uses[index_of(id)].empty(); }
    // Requires given(id), as front() on an empty list is undefined. After the duplicate check this
    // is the only value of any option but Skip.
    const std::string& value(Opt id) const { return uses[index_of(id)].front(); }
};

std::string unrecognized(std::string_view name) {
    return "Unrecognized option: '" + std::string(name) + "'";
}

std::string missing_value(std::string_view name) {
    return "Argument to option '" + std::string(name) + "' missing";
}

// Starts at 1 to pass over the program name. Options and filters may be mixed: "prog --skip a b -q
// -- -x" records "a" for Skip, one use of Quiet, and the filters "b" and "-x".
std::expected<Scan, std::string> scan_arguments(std::span<const std::string> args) {
    Scan scan;
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto record = [&](const OptionSpec& entry, std::string value) {
            scan.uses[index_of(entry.id)].push_back(std::move(value));
        };
        // A filter after "--" and a free argument before it go the same way.
        if (options_ended) {  // NOLINT(bugprone-branch-clone)
            scan.filters.push_back(arg);
        } else if (arg == "--") {
            // Tested before the long options, which "--" would also match. Only the first "--" is
            // dropped; a later one becomes a filter.
            options_ended = true;
        } else if (arg.size() >= 2 && arg.starts_with("--")) {
            std::string_view body = std::string_view(arg).substr(2);
            // Only the first '=' separates, so "--logfile=a=b" has the value "a=b". Without one,
            // the name is the whole body.
            const std::size_t equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            // A single character after two dashes is looked up as a letter, so "--h" works like
            // "-h".
            const OptionSpec* entry =
                character_count(name) == 1 ? find_by_letter(name) : find_by_name(name);
            if (entry == nullptr) return std::unexpected(unrecognized(name));
            if (!entry->takes_value) {
                if (equals != std::string_view::npos) {
                    return std::unexpected("Option '" + std::string(name) +
                                           "' does not take an argument");
                }
                record(*entry, {});
            } else if (equals != std::string_view::npos) {
                record(*entry, std::string(body.substr(equals + 1)));
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, even "--" or another option,
                // and the increment keeps the loop from reading it again.
                record(*entry, args[++i]);
            } else {
                return std::unexpected(missing_value(name));
            }
        } else if (arg.size() >= 2 && arg[0] == '-') {
            std::size_t at = 1;
            // Walks a group of letters: "-qh" records Quiet and Help. A letter that takes a value
            // ends the group, with the rest of the argument as its value. An '=' is not removed
            // here, so "-Z=unstable-options" yields "=unstable-options".
            while (at < arg.size()) {
                // Steps by whole characters, so that an unknown multi-byte letter appears complete
                // in the error message.
                const std::size_t length = character_length(arg, at);
                const std::string_view letter = std::string_view(arg).substr(at, length);
                at += length;
                const OptionSpec* entry = find_by_letter(letter);
                if (entry == nullptr) return std::unexpected(unrecognized(letter));
                if (!entry->takes_value) {
                    record(*entry, {});
                } else if (at < arg.size()) {
                    record(*entry, arg.substr(at));
                    at = arg.size();
                } else if (i + 1 < args.size()) {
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

// A flag given on the command line, as an option value that wins over its setting.
std::optional<bool> flag(bool given) {
    // An absent flag gives nothing rather than false, which leaves the decision to the setting.
    return given ? std::optional(true) : std::nullopt;
}

std::string gate_message(std::string_view quoted, std::string_view kind) {
    return "The \"" + std::string(quoted) + "\" " + std::string(kind) + " " +
           std::string(GATE_TAIL);
}

}  // namespace

// The order of the steps decides which error is reported when several apply: "--fail-fast
// --test-threads=0" without -Z names the gate, not the thread count.
std::expected<std::variant<RunOptions, HelpRequest>, std::string> parse_options(
    std::span<const std::string> args, const Settings& settings) {
    auto scanned = scan_arguments(args);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    const Scan& scan = *scanned;

    // Counts uses per row, so "-q --quiet" is a repeat too. It runs before the help check, so
    // "--help --help" is an error.
    for (const OptionSpec& entry : OPTIONS) {
        if (entry.id == Opt::Skip || scan.uses[index_of(entry.id)].size() < 2) continue;
        const std::string name =
            entry.name.empty() ? std::string(1, entry.letter) : std::string(entry.name);
        return std::unexpected("Option '" + name + "' given more than once");
    }

    // Comes before the gates, so "--help --fail-fast" still shows the help without -Z.
    if (scan.given(Opt::Help))
        return HelpRequest{help_text(args.empty() ? std::string_view("...") : args[0])};

    bool unstable = false;
    if (scan.given(Opt::Unstable)) {
        if (!or_fail(settings.get(EXPERIMENTAL_SETTING))) {
            return std::unexpected(
                "the option `Z` is only accepted on the experimental channel; set " +
                std::string(EXPERIMENTAL_SETTING.name) + " to allow it");
        }
        // Reached only when the setting allows -Z, so a wrong value without the setting gets the
        // message above instead.
        if (scan.value(Opt::Unstable) != "unstable-options")
            return std::unexpected("Unrecognized option to `Z`");
        unstable = true;
    }

    // The gated options come in the table in the order they are checked.
    if (!unstable) {
        for (const OptionSpec& entry : OPTIONS) {
            if (entry.gated && scan.given(entry.id))
                return std::unexpected(
                    gate_message(entry.name, entry.takes_value ? "option" : "flag"));
        }
    }

    RunOptions options;
    // Only ever sets a flag to true; flags not given keep the defaults of RunOptions.
    for (const OptionSpec& entry : OPTIONS) {
        if (entry.sets != nullptr && scan.given(entry.id)) options.*entry.sets = true;
    }

    // What spans several options, or falls back on a setting, in the order
    // its errors are reported.
    if (scan.given(Opt::ReportTime) || scan.given(Opt::EnsureTime)) {
        options.time = or_fail(settings.time_options(scan.given(Opt::EnsureTime)));
    }

    // The shuffle settings stand in for their options under the switch only.
    if (unstable) options.shuffle = option_else(flag(options.shuffle), settings, SHUFFLE_SETTING);
    std::optional<std::uint64_t> seed_option;
    if (scan.given(Opt::ShuffleSeed)) {
        auto seed = parse_unsigned<std::uint64_t>(scan.value(Opt::ShuffleSeed));
        if (!seed) {
            return std::unexpected("argument for --shuffle-seed must be a number (error: " +
                                   std::string(number_error_text(seed.error())) + ")");
        }
        seed_option = *seed;
    }
    // Without -Z neither side holds, since --shuffle-seed would have been stopped by the gates,
    // and the seed setting is not read.
    if (seed_option || unstable)
        options.shuffle_seed = option_else(seed_option, settings, SHUFFLE_SEED_SETTING);
    // A seed turns shuffling on by itself, whether it came from the option or the setting.
    if (options.shuffle_seed) options.shuffle = true;

    options.skip = scan.uses[index_of(Opt::Skip)];
    options.measure_benchmarks = scan.given(Opt::Bench);
    // Plain checks are off only for --bench without --test. With neither flag, or --test alone,
    // they run and benchmarks are not measured.
    options.plain_checks = !scan.given(Opt::Bench) || scan.given(Opt::Test);
    if (scan.given(Opt::Logfile)) options.logfile = scan.value(Opt::Logfile);

    if (scan.given(Opt::IncludeIgnored) && scan.given(Opt::Ignored)) {
        return std::unexpected(
            std::string("the options --include-ignored and --ignored are mutually exclusive"));
    }
    options.ignored = scan.given(Opt::IncludeIgnored) ? IgnoredMode::Include
                      : scan.given(Opt::Ignored)      ? IgnoredMode::Only
                                                      : IgnoredMode::Normal;
    options.filters = scan.filters;
    // Must follow the table loop, which has already merged both spellings of the flag into
    // capture_off.
    options.capture_off = option_else(flag(options.capture_off), settings, NOCAPTURE_SETTING);

    if (scan.given(Opt::TestThreads)) {
        auto count = parse_unsigned<std::size_t>(scan.value(Opt::TestThreads));
        if (!count) {
            return std::unexpected("argument for --test-threads must be a number > 0 (error: " +
                                   std::string(number_error_text(count.error())) + ")");
        }
        // Zero parses as a valid number, so it needs its own check.
        if (*count == 0)
            return std::unexpected(std::string("argument for --test-threads must not be 0"));
        options.thread_count = *count;
    }

    if (scan.given(Opt::Color)) {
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

    if (scan.given(Opt::Format)) {
        const std::string& value = scan.value(Opt::Format);
        if (value == "pretty") {
            options.format = Format::Pretty;
        } else if (value == "terse") {
            options.format = Format::Terse;
        } else if (value == "json" || value == "junit") {
            // Gated by value, because pretty and terse need no -Z.
            if (!unstable) return std::unexpected(gate_message(value, "format"));
            options.format = value == "json" ? Format::Json : Format::Junit;
        } else {
            return std::unexpected(
                "argument for --format must be pretty, terse, json or junit (was " + value + ")");
        }
    } else {
        // --quiet counts only here, so "-q --format=pretty" stays Pretty.
        options.format = scan.given(Opt::Quiet) ? Format::Terse : Format::Pretty;
    }

    // What Bazel's test filter and fail-fast hand the program.
    options.engine_filter = or_fail(settings.get(TEST_FILTER_SETTING));
    // The setting can turn fail-fast on but not off, and unlike the flag it needs no -Z.
    if (or_fail(settings.get(TEST_FAIL_FAST_SETTING))) options.fail_fast = true;
    return options;
}

}  // namespace talvo_runner
