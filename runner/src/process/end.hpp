// The ends of the process: every way the runner ends it goes through here.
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

}  // namespace talvo_runner::process
