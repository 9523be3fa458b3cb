// The runner's main flow: arguments, command line, then help, listing or run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.hpp"
#include "io.hpp"
#include "options.hpp"
#include "process.hpp"
#include "report/common.hpp"
#include "report/escape.hpp"
#include "report/writer.hpp"
#include "schedule.hpp"
#include "selection.hpp"
#include "shuffle.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "talvo_runner/runner.hpp"
#include "terminal.hpp"
#include "utf8.hpp"

namespace talvo_runner {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_CHECKS_FAILED = 101;

// Nothing is buffered outside the descriptors, and checks abandoned by
// fail-fast may still run: end without running static destructors.
[[noreturn]] void exit_failed() {
    std::_Exit(EXIT_CHECKS_FAILED);
}

[[noreturn]] void exit_with_io_error(int error) {
    (void)talvo_base::write_all(
        STDERR_FILENO, "error: io error when listing tests: " + render_os_error(error) + "\n");
    exit_failed();
}

std::vector<std::string> take_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) {
        std::string_view argument(argv[i]);
        if (!is_valid_utf8(argument))
            talvo_base::fail("called `value()` on a result that holds an error: " +
                             report::debug_quote(argument));
        arguments.emplace_back(argument);
    }
    return arguments;
}

int list_checks(Registry registry, const RunOptions& options) {
    LogFile log;
    if (options.logfile) {
        if (int error = log.open(*options.logfile)) exit_with_io_error(error);
    }
    const std::vector<CheckDescriptor> list = select_checks(registry, options);
    OutputStream out(STDOUT_FILENO);
    auto writer = make_listing_writer(options.format, out);
    ListingCounts counts;
    writer->listing_start();
    if (!out.flush()) exit_with_io_error(out.error());
    for (const CheckDescriptor& check : list) {
        const bool benchmark = check.bench_fn != nullptr;
        const std::string_view kind = benchmark ? "benchmark" : "test";
        ++(benchmark ? counts.benchmarks : counts.tests);
        if (check.ignore) ++counts.ignored;
        writer->listed_check(check, kind);
        if (!out.flush()) exit_with_io_error(out.error());
        if (log.is_open()) {
            if (int error = log.append(std::string(kind) + " " + std::string(check.name) + "\n"))
                exit_with_io_error(error);
        }
    }
    writer->listing_end(counts);
    if (!out.flush()) exit_with_io_error(out.error());
    return EXIT_OK;
}

std::optional<Palette> choose_palette(const RunOptions& options) {
    const bool wanted =
        options.color == ColorChoice::Always ||
        (options.color == ColorChoice::Auto && !options.capture_off && ::isatty(STDOUT_FILENO));
    return wanted ? Palette::from_terminal() : std::nullopt;
}

int run_selected(Registry registry, const RunOptions& options, const Environment& environment) {
    const std::size_t threads = decide_thread_count(options, environment);
    LogFile log;
    if (options.logfile) {
        if (int error = log.open(*options.logfile)) exit_with_io_error(error);
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<CheckDescriptor> list = select_checks(registry, options);

    RunTotals totals;
    totals.total = list.size();
    totals.filtered_out = registry.size() - list.size();

    std::optional<std::uint64_t> seed = options.shuffle_seed;
    if (!seed && options.shuffle) seed = clock_seed();

    const std::optional<Palette> palette = choose_palette(options);
    WriterSettings settings;
    settings.palette = palette ? &*palette : nullptr;
    settings.several_threads = threads > 1;
    settings.show_output = options.show_output;
    settings.time = options.time ? &*options.time : nullptr;
    OutputStream out(STDOUT_FILENO);
    auto writer = make_writer(options.format, out, settings);

    writer->run_start(list.size(), seed);
    if (!out.flush()) exit_with_io_error(out.error());
    if (seed) shuffle_checks(list, *seed);

    const RunSetup setup{options, *writer, out, log, threads};
    if (int error = schedule_checks(setup, list, totals)) exit_with_io_error(error);

    totals.elapsed = std::chrono::steady_clock::now() - start;
    const bool all_passed = writer->run_end(totals);
    if (!out.flush()) exit_with_io_error(out.error());
    if (!all_passed) exit_failed();
    return EXIT_OK;
}

int run_flow(Registry registry, int argc, char** argv) {
    const std::vector<std::string> arguments = take_arguments(argc, argv);
    const Environment environment = process_environment();
    auto parsed = parse_options(arguments, environment);
    if (!parsed) {
        (void)talvo_base::write_all(STDERR_FILENO, "error: " + parsed.error() + "\n");
        exit_failed();
    }
    if (auto* help = std::get_if<HelpRequest>(&*parsed)) {
        if (int error = talvo_base::write_all(STDOUT_FILENO, help->text)) exit_with_io_error(error);
        return EXIT_OK;
    }
    const RunOptions& options = std::get<RunOptions>(*parsed);
    if (options.logfile)
        (void)talvo_base::write_all(STDERR_FILENO, "warning: `--logfile` is deprecated");
    if (options.list) return list_checks(registry, options);
    return run_selected(registry, options, environment);
}

}  // namespace

int run(Registry registry, int argc, char** argv) {
    // A mistake in how the program registered its checks: nothing can run.
    if (const std::optional<std::string> error = registry_error()) {
        (void)talvo_base::write_all(STDERR_FILENO, "error: " + *error + "\n");
        return EXIT_CHECKS_FAILED;
    }
    process::ensure_started();
    route_standard_streams();
    try {
        return run_flow(registry, argc, argv);
    } catch (const talvo_base::Failure&) {
        // Reported where it was raised; a failure in the main thread ends the process.
        exit_failed();
    }
}

}  // namespace talvo_runner
