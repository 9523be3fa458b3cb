// The run: starting checks on one or several threads, collecting their
// completion messages, and recording each result.
#pragma once

#include <cstddef>
#include <vector>

#include "io.hpp"
#include "options.hpp"
#include "report/writer.hpp"

namespace talvo_runner {

struct RunSetup {
    const RunOptions& options;
    ReportWriter& writer;
    OutputStream& out;
    LogFile& log;  // may be closed
    std::size_t threads = 1;
};

// Runs `list` in order and records every result in `totals`. Returns 0, or
// the errno of the first failed report or log write, which stops the run.
int schedule_checks(const RunSetup& setup, const std::vector<CheckDescriptor>& list,
                    RunTotals& totals);

// The thread count: the option, else the thread-count setting, else the
// processors this process may use. A bad setting raises a failure.
std::size_t decide_thread_count(const RunOptions& options, const Environment& environment);

// Processors this process may run on: its affinity mask lowered to its
// control group's quota; the online count when that is unknown; at least 1.
std::size_t available_parallelism();

}  // namespace talvo_runner
