// The process's descriptors as the runner keeps them: 0, 1 and 2 open, the
// runner's private copies of standard output and error, and the broken-pipe
// signal.
#pragma once

#include <signal.h>

namespace talvo_runner::process {

// At process start: opens /dev/null on whichever of 0, 1 and 2 is closed.
void open_standard_descriptors();

// At process start: the runner's own copies of standard output and error,
// which every report and message goes through (talvo_base's output
// descriptors): while a run captures, 1 and 2 are its channel for raw output.
void keep_private_descriptors();

// At process start: a write to a closed pipe fails with EPIPE instead of
// ending the runner; a forked child gets the default action back, and its
// standard output and error as its own descriptors 1 and 2.
void handle_broken_pipes();

// The broken-pipe action now, for a fork that hands it on: the fork's child
// handler gives the program's own back, and a child that goes on as the
// runner (a fork server's worker) puts this one back in its place.
struct sigaction broken_pipe_action();
void restore_broken_pipe_action(const struct sigaction& action);

}  // namespace talvo_runner::process
