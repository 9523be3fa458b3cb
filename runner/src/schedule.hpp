// The scheduler: starts the run list's checks on up to N threads or worker
// processes at once, waits for their completions, hard time limits and stop
// requests, and records each result.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "check_run.hpp"
#include "isolated_check.hpp"
#include "report/reporter.hpp"
#include "result.hpp"
#include "stop_signals.hpp"

namespace talvo_runner {

struct ScheduleSettings {
    std::size_t threads = 1;
    bool fail_fast = false;
    bool plain_checks = true;           // false: plain checks are reported ignored (--bench)
    const TimeOptions* time = nullptr;  // null: time reporting off
    CheckRunSettings check_run;
    const WorkerLauncher* workers = nullptr;  // each check in a worker process; null: on threads
    std::optional<std::chrono::seconds> timeout;  // the hard time limit of each check
    StopSignals* stop_signals = nullptr;          // null: nothing asks the run to stop
};

// How scheduling ended.
struct ScheduleEnd {
    int write_error = 0;  // the errno of the first failed report write, which stops the run
    int stop_signal = 0;  // the signal that stopped the run: running checks were recorded
                          // as interrupted and the rest not started
};

// Runs `list` in order, reporting each result through `reporter` and adding
// it to `totals`.
ScheduleEnd schedule_checks(const std::vector<CheckDescriptor>& list,
                            const ScheduleSettings& settings, Reporter& reporter,
                            RunTotals& totals);

}  // namespace talvo_runner
