// A worker started as the executable again, where the fork server cannot
// be used (threads run already): both ends of that start. The check travels
// on a channel the worker finds on descriptor 3, with a nonce that the
// worker's marker setting repeats, so that nothing but this runner's start
// makes a process a worker.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>

#include "config/settings.hpp"
#include "talvo_runner/check.hpp"
#include "worker/launcher.hpp"

namespace talvo_runner {

// The runner's ends of one worker's descriptors, and the ones it hands on.
struct RestartFds {
    int ours;          // the runner's end of the channel
    int theirs;        // the worker's end, its descriptor 3
    int memfd;         // the outcome region
    int output_write;  // its standard output and error; -1: the runner's
};

// Starts the executable again as a worker of the check at `index`, as its
// attempt number `attempt`, with `temp_dir` (empty: none) as its temporary
// directory: the pid, or the errno of a refusal.
std::expected<pid_t, int> start_again(std::size_t index, std::size_t attempt,
                                      std::string_view temp_dir, const WorkerLauncher& launcher,
                                      const RestartFds& fds);

// In a process started as a worker: takes the check from the runner that
// started it on the channel `marker` names, and runs it. A marker the runner
// did not make for this very process returns; any other ends the process.
void serve_as_started_worker(Registry registry, const WorkerMarker& marker,
                             const Settings& settings);

}  // namespace talvo_runner
