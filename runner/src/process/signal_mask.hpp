// Which thread takes which signal.
#pragma once

#include <signal.h>

namespace talvo_runner::process {

// Process-directed signals (`alarm`, `kill(getpid(), ...)`, a timer's) are
// the checks': the runner's own threads block every signal but those they
// exist for, so that such a signal goes to a thread that runs a check's code.
// At the runner's entry, on the initial thread: records the signal mask the
// program called the runner with, the mask of every thread that runs a
// check, and blocks the rest on this thread (`block_runner_signals`, with
// the stop signals). `restore_program_signal_mask` gives it back.
void keep_signals_for_checks();
void restore_program_signal_mask();
// The mask recorded at the runner's entry (the calling thread's before it).
const sigset_t& check_signal_mask();
// On one of the runner's own threads: blocks every signal but the crash
// signals, which are the faulting thread's own, and, with `stop_signals`,
// the signals that ask the run to stop. The stacks signal is blocked too:
// only threads that work for a check are asked for their stacks.
void block_runner_signals(bool stop_signals);

}  // namespace talvo_runner::process
