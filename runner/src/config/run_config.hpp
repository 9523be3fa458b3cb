// What a run is configured with: the command line and the settings, each
// taken once, at the point of the run that reads it, into this one record.
// run_checks builds it before the first check starts; the schedule, the
// writers and the workers read it and keep no copy of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "config/terminal.hpp"
#include "model/result.hpp"

namespace talvo_runner {

struct RunConfig {
    std::size_t threads = 1;
    bool fail_fast = false;
    bool plain_checks = true;         // false: plain checks are reported ignored (--bench)
    bool measure_benchmarks = false;  // false: a benchmark runs once, as a check
    bool capture = true;
    bool show_output = false;
    std::optional<TimeOptions> time;                    // none: time reporting off
    std::size_t stack_bytes = MIN_STACK_SETTING.unset;  // of each check's thread
    std::optional<std::chrono::seconds> timeout;        // the hard time limit of each check
    std::size_t retries = 0;                            // further attempts of a check that failed
    std::string temp_root;                              // where checks' temporary directories go
    std::optional<Palette> palette;                     // none: no colour
    // The run's shuffle seed, when it shuffles, and its rounds.
    std::optional<std::uint64_t> seed;
    Repeat repeat;

    const TimeOptions* time_options() const { return time ? &*time : nullptr; }
    const Palette* colours() const { return palette ? &*palette : nullptr; }
};

}  // namespace talvo_runner
