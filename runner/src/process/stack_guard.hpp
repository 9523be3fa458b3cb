// The stack-overflow guard: on every thread that runs a check or the
// runner, an alternate signal stack and the thread's stack bounds, so that
// the crash handler tells an overflow from any other fault.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Stacks of `bytes` for check threads, kept for reuse once their thread is
// joined: reusing one costs no mapping, and its pages stay with the process,
// where the C library's own stacks give them back to the system at each
// thread's end and fault them in again at the next thread's start.
ThreadStack take_thread_stack(std::size_t bytes);
// Only for the stack of a thread that has been joined, or was never started.
void return_thread_stack(ThreadStack stack);

// At process start, on the initial thread: its guard, for the life of the
// process (exit handlers included).
void guard_initial_thread();

// In the SIGSEGV handler: true when `fault` lies in the calling thread's
// stack or the guard below it. Async-signal-safe.
bool is_stack_overflow(std::uintptr_t fault);

}  // namespace talvo_runner::process
