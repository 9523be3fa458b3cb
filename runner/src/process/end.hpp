// The ends of the process: every way the runner ends it goes through here
// (a run's flow, a worker, a start-up failure, a crash already reported, a
// forked child of the runner's own). What a check's code calls (exit,
// abort, a signal) is the check's, observed where the check runs.
#pragma once

#include <pthread.h>

#include <thread>

namespace talvo_runner::process {

// The status of a run that did not pass, and of every error of the runner's own.
inline constexpr int FAILED_STATUS = 101;

// Lets a thread the runner started end with the process (a check stopped
// from outside, the reader of a worker left behind): from then on the
// process ends at once.
void abandon_thread(pthread_t thread);
void abandon_thread(std::thread& thread);

// True when the process must end at once: it abandoned a thread, or a
// thread a check started is still running.
bool must_end_at_once();

// Ends the process with `status` at once, without static destructors or
// exit handlers: threads the run abandoned may still be running under them.
// What C stdio holds for standard output and error is written first, unless
// another thread is in the middle of using the stream.
[[noreturn]] void end(int status);

// Ends the process as a program ends, by `exit` (exit handlers, static
// destructors, every stream flushed), unless it must end at once (`end`).
[[noreturn]] void finish(int status);

// Ends the process by `signal` with its default action, so that whoever
// started it sees the termination; C stdio is written out first as by `end`.
[[noreturn]] void end_by_signal(int signal);

// Ends the process by `signal` from the signal's handler: with the default
// action and the signal pending (it is blocked while its handler runs),
// returning from the handler delivers it, whether it came from a fault,
// abort or another process. Async-signal-safe.
void end_on_return_from_handler(int signal);

// Ends the process by SIGABRT with its default action, whatever handles it
// now: a crash already reported, or a start that cannot go on.
[[noreturn]] void end_by_abort();

// Ends a process the runner forked (the fork server, a worker before its
// check) with `status`: nothing of the copy of the runner's process it holds
// is flushed or destroyed, since the runner still owns all of it.
[[noreturn]] void end_child(int status);

}  // namespace talvo_runner::process
