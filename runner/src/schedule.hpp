// The scheduler: starts the run list's checks on up to N threads or worker
// processes at once, waits for their completions, hard time limits and stop
// requests, and records each result; and the rounds of a repeated run.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "config/run_config.hpp"
#include "model/result.hpp"
#include "process/stop_signals.hpp"
#include "report/reporter.hpp"
#include "run/check_run.hpp"
#include "worker/isolated_check.hpp"

namespace talvo_runner {

// What a run's schedule works with besides the run's configuration.
struct ScheduleHooks {
    const WorkerLauncher* workers = nullptr;  // each check in a worker process; null: on threads
    // Readable when a stop signal came (StopSignals::fd); -1: nothing asks
    // the run to stop. A stop records the running checks as interrupted and
    // starts no more.
    int stop_fd = -1;
    // Called, never to return, when the run must end before the schedule
    // does (a check run on the main thread called exit), with what
    // schedule_checks would have returned: completes the reports and ends
    // the process.
    std::function<void(int error)> end_run;
};

// The checks of one round in the order they start. The results added to the
// run's totals keep these pointers until the reports are written: they
// point at descriptors that live as long as the run, never at the order.
using RunOrder = std::span<const CheckDescriptor* const>;

// Runs `list` in order, reporting each result through `reporter` and adding
// it to `totals`. Returns 0, or the errno of the first failed report write,
// which stops the run.
int schedule_checks(RunOrder list, const RunConfig& config, const ScheduleHooks& hooks,
                    Reporter& reporter, RunTotals& totals);

// Runs `list` for every round that the configuration's repeat asks for,
// each in its own order when shuffling: round k's seed is the run's seed
// plus k - 1, so that a round can be run again alone with its seed. Returns
// 0 or the errno of the first failed report write.
int run_rounds(const std::vector<CheckDescriptor>& list, const RunConfig& config,
               const ScheduleHooks& hooks, Reporter& reporter, RunTotals& totals,
               const StopSignals& stop_signals);

}  // namespace talvo_runner
