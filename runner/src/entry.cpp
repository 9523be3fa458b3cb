// The runner's main flow: arguments, command line, then help, listing or run.
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/raw_output.hpp"
#include "capture/standard_streams.hpp"
#include "checks/table_fault.hpp"
#include "config/options.hpp"
#include "config/processors.hpp"
#include "config/run_config.hpp"
#include "config/selection.hpp"
#include "config/settings.hpp"
#include "config/shuffle.hpp"
#include "config/terminal.hpp"
#include "process/crash.hpp"
#include "process/end.hpp"
#include "process/signal_mask.hpp"
#include "process/stop_signals.hpp"
#include "report/escape.hpp"
#include "report/junit.hpp"
#include "report/log.hpp"
#include "report/reporter.hpp"
#include "report/writer.hpp"
#include "run/check_scope.hpp"
#include "schedule.hpp"
#include "start.hpp"
#include "support/io.hpp"
#include "support/utf8.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "talvo_runner/runner.hpp"
#include "worker/isolated_check.hpp"
#include "worker/restart.hpp"
#include "worker/worker.hpp"

namespace talvo_runner {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_CHECKS_FAILED = process::FAILED_STATUS;

// How the runner's flow ends the process: with a status, or by a signal.
struct Ending {
    Ending(int exit_status) : status(exit_status) {}  // NOLINT(google-explicit-constructor)
    Ending(int exit_status, int by_signal) : status(exit_status), signal(by_signal) {}
    int status;
    int signal = 0;
    bool at_once = false;  // even with status 0: threads a check started may still run
};

// The runner's messages go to its own copy of standard error.
void write_error(std::string_view text) {
    (void)talvo_base::write_all(talvo_base::stderr_descriptor(), text);
}

int report_io_error(int error) {
    write_error("error: io error when listing tests: " + render_os_error(error) + "\n");
    return EXIT_CHECKS_FAILED;
}

// Whether the process ends without returning from the runner: a check it
// abandoned, or a thread a check started, may still be running.
bool ends_at_once(const Ending& ending) {
    return ending.signal != 0 || ending.at_once || process::must_end_at_once();
}

// How the runner's flow ends: the one place that decides, and
// process/end.hpp does it. A run that abandoned nothing returns its status
// for main to return, so that the program ends as any program does (exit
// handlers, static destructors, stream flushes). One that
// left code running (a check stopped from outside, a thread a check started,
// an exit a check made) ends at once: static destructors must not run under
// it. A failure on a thread after its check had ended fails the run. A run
// stopped by a signal ends by it.
int end_process(Ending ending) {
    check_scope::judge_unreceived();
    if (check_scope::failed_late()) ending.status = EXIT_CHECKS_FAILED;
    if (ending.signal != 0) process::end_by_signal(ending.signal);
    if (ends_at_once(ending)) process::end(ending.status);
    return ending.status;
}

// A file a test engine named that could not be created, or written at the end.
int report_file_error(std::string_view verb, std::string_view setting, const std::string& path,
                      int error) {
    write_error("error: cannot " + std::string(verb) + " " + std::string(setting) + " " +
                report::debug_quote(path) + ": " + render_os_error(error) + "\n");
    return EXIT_CHECKS_FAILED;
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

// The reports of a run or listing: `format` on standard output, then the log
// file when one is asked for. Returns 0 or the errno of the log's creation.
int open_reports(Reporter& reporter, OutputStream& out, std::unique_ptr<ReportWriter> writer,
                 const RunOptions& options, LogFile& log, std::optional<OutputStream>& log_out) {
    if (options.logfile) {
        if (int error = log.open(absolute_path(*options.logfile))) return error;
        log_out.emplace(log.fd());
        reporter.add(report::make_log_writer(*log_out), *log_out);
    }
    reporter.add(std::move(writer), out);
    return 0;
}

int list_checks(Registry registry, const RunOptions& options) {
    Reporter reporter;
    OutputStream out(talvo_base::stdout_descriptor());
    LogFile log;
    std::optional<OutputStream> log_out;
    if (int error = open_reports(reporter, out, make_listing_writer(options.format, out), options,
                                 log, log_out))
        return report_io_error(error);

    // One descriptor copied at a time: a listing holds no copy of the registry.
    ListingCounts counts;
    if (int error = reporter.listing_start()) return report_io_error(error);
    const int listed = for_each_selected(registry, options, [&](const CheckDescriptor& selected) {
        const CheckDescriptor check = as_selected(selected, options.ignored);
        const bool benchmark = check.bench_fn != nullptr;
        ++(benchmark ? counts.benchmarks : counts.tests);
        if (check.ignore) ++counts.ignored;
        return reporter.listed_check(check, benchmark ? "benchmark" : "test");
    });
    if (listed != 0) return report_io_error(listed);
    if (int error = reporter.listing_end(counts)) return report_io_error(error);
    return EXIT_OK;
}

std::optional<Palette> choose_palette(const RunOptions& options) {
    const bool wanted = options.color == ColorChoice::Always ||
                        (options.color == ColorChoice::Auto && !options.capture_off &&
                         ::isatty(talvo_base::stdout_descriptor()));
    return wanted ? Palette::from_terminal() : std::nullopt;
}

// The option, else the setting, else the processors this process may use.
std::size_t thread_count(const RunOptions& options, const Settings& settings) {
    if (auto count = option_else(options.thread_count, settings, THREADS_SETTING)) return *count;
    return available_parallelism();
}

// How every run ends once its checks may have started, the runs that ended
// early included: with `status`, or, when a stop signal came (the checks
// still running recorded as interrupted, the rest not started, then the
// report completed as far as it could be written), by that same signal, so
// that a shell or CI sees the termination.
Ending end_of_run(int status, const StopSignals& stop_signals) {
    if (const int signal = stop_signals.received()) return {status, signal};
    return status;
}

// The JUnit file a test engine reads (XML_OUTPUT_FILE), while it is written.
struct JunitFile {
    std::string path;
    AtomicFile file;
    std::optional<OutputStream> out;
};

// Completes every report of a run and publishes the JUnit file under its
// name. Every end of a run that still reports goes through here, the early
// ones (interrupted, out of time) included. Returns 0, or the status of a
// failed write, which it reports.
int finish_reports(Reporter& reporter, const RunTotals& totals, JunitFile* junit_file) {
    if (int error = reporter.run_end(totals)) return report_io_error(error);
    if (junit_file == nullptr) return 0;
    const int error = junit_file->file.publish();
    process::remove_on_crash({});
    if (error != 0)
        return report_file_error("write", XML_OUTPUT_FILE_SETTING.name, junit_file->path, error);
    return 0;
}

// Output capture of a run in the runner's process. Owned outside the run's
// own frame: when the process ends at once, a check left behind may still be
// printing, and its output keeps to the capture (which sends it to standard
// error) until the process has ended, never following the report.
struct RunCapture {
    std::optional<CStdioCapture> c_stdio;
    std::optional<raw_output::Channel> raw_channel;
};

Ending run_checks(Registry registry, const RunOptions& options, const Settings& settings,
                  const char* program_name, RunCapture& capture) {
    const auto start = std::chrono::steady_clock::now();
    // The marker of a run that ended early: it goes only once the whole
    // report is written, so a signal, a crash or an abandoned run leaves it.
    // Every file the engines name is resolved now: a check may change the
    // working directory.
    const std::optional<std::string> premature_exit_setting =
        or_fail(settings.get(PREMATURE_EXIT_FILE_SETTING));
    std::optional<std::string> premature_exit;
    if (premature_exit_setting) {
        premature_exit = absolute_path(*premature_exit_setting);
        if (int error = touch_file(*premature_exit))
            return report_file_error("create", PREMATURE_EXIT_FILE_SETTING.name,
                                     *premature_exit_setting, error);
    }
    const std::optional<Shard> shard = or_fail(settings.shard());
    // The engine's sign that this runner shards.
    if (auto status_file = or_fail(settings.get(SHARD_STATUS_FILE_SETTING))) {
        if (int error = touch_file(absolute_path(*status_file)))
            return report_file_error("create", SHARD_STATUS_FILE_SETTING.name, *status_file, error);
    }
    std::optional<JunitFile> junit_file;
    if (auto path = or_fail(settings.get(XML_OUTPUT_FILE_SETTING)))
        junit_file.emplace().path = *path;

    // The run's configuration, each setting read where it is read between
    // the run's steps: which bad one is reported, and what was done before
    // it, stays the same.
    RunConfig config;
    config.threads = thread_count(options, settings);
    config.fail_fast = options.fail_fast;
    config.plain_checks = options.plain_checks;
    config.time = options.time;
    config.capture = !options.capture_off;
    config.measure_benchmarks = options.measure_benchmarks;
    config.stack_bytes = or_fail(settings.get(MIN_STACK_SETTING));
    ScheduleHooks hooks;
    std::optional<WorkerLauncher> workers;
    // The option overrides the setting: it asks for the runner's own process.
    // Made before the runner starts any thread: it may fork the fork server.
    if (or_fail(settings.get(ISOLATION_SETTING)) == Isolation::Process &&
        !options.force_run_in_process) {
        hooks.workers = &workers.emplace(registry, program_name, config);
    }
    config.timeout = or_fail(settings.get(TIMEOUT_SETTING));
    config.retries = or_fail(settings.get(RETRIES_SETTING));
    config.temp_root = or_fail(settings.temp_root());

    config.palette = choose_palette(options);
    config.show_output = options.show_output;
    Reporter reporter;
    OutputStream out(talvo_base::stdout_descriptor());
    LogFile log;
    std::optional<OutputStream> log_out;
    if (int error = open_reports(reporter, out, make_writer(options.format, out, config), options,
                                 log, log_out))
        return report_io_error(error);
    if (junit_file) {
        if (int error = junit_file->file.open(absolute_path(junit_file->path)))
            return report_file_error("create", XML_OUTPUT_FILE_SETTING.name, junit_file->path,
                                     error);
        process::remove_on_crash(junit_file->file.temporary_path());
        OutputStream& junit_out = junit_file->out.emplace(junit_file->file.fd());
        reporter.add(report::make_junit_file_writer(junit_out, config), junit_out);
    }

    std::vector<CheckDescriptor> list = select_checks(registry, options);
    if (shard) keep_shard(list, *shard);
    RunTotals totals;
    totals.kept = kept_output(options.format, config);
    totals.flaky_fails = or_fail(settings.get(FLAKY_FAILS_SETTING));
    totals.total = list.size();
    totals.filtered_out = registry.size() - list.size();
    config.seed = options.shuffle_seed;
    if (!config.seed && options.shuffle) config.seed = clock_seed();
    config.repeat = or_fail(settings.get(REPEAT_SETTING));
    const std::optional<int> skip_status = or_fail(settings.get(SKIP_STATUS_SETTING));

    // From here a stop signal ends the run early with a complete report.
    StopSignals stop_signals;
    hooks.stop_fd = stop_signals.fd();
    if (int error = reporter.run_start(list.size(), config.seed))
        return end_of_run(report_io_error(error), stop_signals);
    // Completes the run once its checks are done, or once it must end early.
    bool ended_early = false;
    const auto finish = [&](int error) -> Ending {
        if (error != 0) return end_of_run(report_io_error(error), stop_signals);
        // Raw output still on its way belongs to no check's report.
        if (capture.raw_channel) capture.raw_channel->drain();
        totals.elapsed = std::chrono::steady_clock::now() - start;
        if (int status = finish_reports(reporter, totals, junit_file ? &*junit_file : nullptr))
            return end_of_run(status, stop_signals);
        // The whole report is written; a run a signal stopped, or one a check
        // ended by its exit, still ended early.
        if (premature_exit && !stop_signals.received() && !ended_early)
            ::unlink(premature_exit->c_str());
        const int run_status = !totals.all_passed()                   ? EXIT_CHECKS_FAILED
                               : skip_status && totals.only_skipped() ? *skip_status
                                                                      : EXIT_OK;
        Ending ending = end_of_run(run_status, stop_signals);
        ending.at_once = ended_early;
        // Output capture stays until the process ends when it ends at once: a
        // check left behind may still be printing, and what it prints goes to
        // standard error as it comes, never after the report. Decided once,
        // so that the end keeps to it.
        if (ends_at_once(ending)) {
            ending.at_once = true;
            // Its raw output, too, keeps going to standard error as it comes.
            raw_output::serve();
        } else {
            capture.c_stdio.reset();
            capture.raw_channel.reset();
        }
        return ending;
    };
    hooks.end_run = [&](int error) {
        ended_early = true;
        (void)end_process(finish(error));
    };
    // Workers capture by their own standard output and error.
    if (config.capture && !hooks.workers) {
        capture.c_stdio.emplace(true);
        capture.raw_channel.emplace();
    }
    return finish(run_rounds(list, config, hooks, reporter, totals, stop_signals));
}

Ending run_flow(Registry registry, int argc, char** argv, RunCapture& capture) {
    // A mistake in how the program registered its checks: nothing can run.
    if (const std::optional<TableFault> fault = table_fault()) {
        talvo_base::report_failure(
            fault->message,
            talvo_base::SourcePosition{fault->site.source_path,
                                       static_cast<std::uint_least32_t>(fault->site.start_line),
                                       static_cast<std::uint_least32_t>(fault->site.start_col)});
        return EXIT_CHECKS_FAILED;
    }
    if (const std::optional<std::string> error = registry_error()) {
        write_error("error: " + *error + "\n");
        return EXIT_CHECKS_FAILED;
    }
    const Settings settings(process_environment());
    talvo_base::set_backtrace_style(or_fail(settings.get(BACKTRACE_SETTING)));
    talvo_base::set_spill_directory(or_fail(settings.get(TEMPORARY_DIRECTORY_SETTING)));
    if (auto marker = settings.get(WORKER_SETTING); !marker || *marker) {
        // Returns only when the marker is not one the runner made for this process.
        if (marker) serve_as_started_worker(registry, **marker, settings);
        talvo_base::fail(std::string(WORKER_SETTING.name) +
                         " is set, but this process was not started by the runner.");
    }
    const std::vector<std::string> arguments = take_arguments(argc, argv);
    auto parsed = parse_options(arguments, settings);
    if (!parsed) {
        write_error("error: " + parsed.error() + "\n");
        return EXIT_CHECKS_FAILED;
    }
    if (auto* help = std::get_if<HelpRequest>(&*parsed)) {
        if (int error = talvo_base::write_all(talvo_base::stdout_descriptor(), help->text))
            return report_io_error(error);
        return EXIT_OK;
    }
    const RunOptions& options = std::get<RunOptions>(*parsed);
    if (options.logfile) write_error("warning: `--logfile` is deprecated");
    if (options.list) return list_checks(registry, options);
    return run_checks(registry, options, settings, argc > 0 ? argv[0] : "", capture);
}

}  // namespace

int run(Registry registry, int argc, char** argv) {
    ensure_started();
    route_standard_streams();
    process::keep_signals_for_checks();
    RunCapture capture;
    Ending ending = EXIT_CHECKS_FAILED;
    try {
        ending = run_flow(registry, argc, argv, capture);
    } catch (const talvo_base::Failure&) {
        // Reported where it was raised; a failure on the main thread fails the run.
    }
    const int status = end_process(ending);
    process::restore_program_signal_mask();
    return status;
}

}  // namespace talvo_runner
