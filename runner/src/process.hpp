// Process-wide arrangements made before main: standard descriptors, the
// broken-pipe signal, and a stack-overflow guard on every runner thread.
#pragma once

#include <cstddef>

namespace talvo_runner::process {

// Installs the stack-overflow guard for the calling thread: an alternate
// signal stack and the thread's stack bounds. Call once at thread start;
// `ThreadGuard` undoes it when the thread ends.
class ThreadGuard {
public:
    ThreadGuard();
    ~ThreadGuard();
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;

    // The initial thread's, made at process start: its bounds are looked up
    // only by the overflow handler.
    struct InitialThread {};
    explicit ThreadGuard(InitialThread);

private:
    void* alt_stack_ = nullptr;
};

// The guard of a thread the runner starts for a check: its alternate stack
// comes with the thread's stack (`ThreadStack::alt`), or is mapped when that
// is null, and the thread's stack bounds are looked up only by the overflow
// handler. Cheaper to set up than `ThreadGuard`, which asks for the bounds.
class CheckThreadGuard {
public:
    explicit CheckThreadGuard(void* alt_stack);
    ~CheckThreadGuard();
    CheckThreadGuard(const CheckThreadGuard&) = delete;
    CheckThreadGuard& operator=(const CheckThreadGuard&) = delete;

private:
    void* mapped_ = nullptr;  // the alternate stack this guard mapped
};

// A stack for a thread the runner starts, with a guard page below it and
// an alternate signal stack above it.
struct ThreadStack {
    void* low = nullptr;  // null: none could be mapped
    std::size_t size = 0;
    void* alt = nullptr;
};

// Stacks of `bytes` for check threads, kept for reuse once their thread is
// joined: reusing one costs no mapping, and its pages stay with the process,
// where the C library's own stacks give them back to the system at each
// thread's end and fault them in again at the next thread's start.
ThreadStack take_thread_stack(std::size_t bytes);
// Only for the stack of a thread that has been joined, or was never started.
void return_thread_stack(ThreadStack stack);

// Ends the process with `status` at once, without static destructors or
// exit handlers: threads the run abandoned may still be running under them.
// What C stdio holds for standard output and error is written first, unless
// another thread is in the middle of using the stream.
[[noreturn]] void end(int status);

// Ends the process by `signal` with its default action, so that whoever
// started it sees the termination; C stdio is written out first as by `end`.
[[noreturn]] void end_by_signal(int signal);

// Makes sure the process start has run (it runs before main; this only
// anchors it in the link).
void ensure_started();

}  // namespace talvo_runner::process
