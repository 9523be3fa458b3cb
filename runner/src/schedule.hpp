// The scheduler: starts the run list's checks on up to N threads at once,
// waits for their completions, and records each result.
#pragma once

#include <cstddef>
#include <vector>

#include "check_run.hpp"
#include "report/reporter.hpp"
#include "result.hpp"

namespace talvo_runner {

struct ScheduleSettings {
    std::size_t threads = 1;
    bool fail_fast = false;
    bool run_checks = true;             // false: plain checks are reported ignored (--bench)
    const TimeOptions* time = nullptr;  // null: time reporting off
    CheckRunSettings check_run;
};

// Runs `list` in order, reporting each result through `reporter` and adding
// it to `totals`. Returns 0, or the errno of the first failed report write,
// which stops the run.
int schedule_checks(const std::vector<CheckDescriptor>& list, const ScheduleSettings& settings,
                    Reporter& reporter, RunTotals& totals);

}  // namespace talvo_runner
