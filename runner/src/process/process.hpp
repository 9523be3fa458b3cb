// Process-wide arrangements made before main: standard descriptors, the
// broken-pipe signal, a stack-overflow guard on every runner thread, and a
// crash handler that writes the running checks' captured output.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <string_view>
#include <thread>

namespace talvo_runner::process {

// The stack-overflow guard of the calling thread, for as long as the guard
// lives: an alternate signal stack, unless the thread has one already, and
// the thread's stack bounds, which only the overflow handler looks up.
class ThreadGuard {
public:
    // `alt_stack` comes with the thread's stack (`ThreadStack::alt`); when it
    // is null, the guard maps one.
    explicit ThreadGuard(void* alt_stack = nullptr);
    ~ThreadGuard();
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;

    // The initial thread's, made at process start.
    struct InitialThread {};
    explicit ThreadGuard(InitialThread);

private:
    bool active_;             // false: the thread had a guard already, which stays
    void* mapped_ = nullptr;  // the alternate stack this guard mapped
};

// A stack for a thread the runner starts, with a guard page below it and
// an alternate signal stack above it.
struct ThreadStack {
    void* low = nullptr;  // null: none could be mapped
    std::size_t size = 0;

    void* alt() const { return low == nullptr ? nullptr : static_cast<std::byte*>(low) + size; }
};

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
// the signals that ask the run to stop.
void block_runner_signals(bool stop_signals);

// Stacks of `bytes` for check threads, kept for reuse once their thread is
// joined: reusing one costs no mapping, and its pages stay with the process,
// where the C library's own stacks give them back to the system at each
// thread's end and fault them in again at the next thread's start.
ThreadStack take_thread_stack(std::size_t bytes);
// Only for the stack of a thread that has been joined, or was never started.
void return_thread_stack(ThreadStack stack);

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

// The file a crash removes before the process ends: the temporary JUnit
// file while it is written. Empty: none.
void remove_on_crash(std::string_view path);

// Makes sure the process start has run (it runs before main; this only
// anchors it in the link).
void ensure_started();

}  // namespace talvo_runner::process
