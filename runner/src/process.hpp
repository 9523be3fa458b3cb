// Process-wide arrangements made before main: standard descriptors, the
// broken-pipe signal, a stack-overflow guard on every runner thread, and a
// crash handler that writes the running checks' captured output.
#pragma once

#include <cstddef>
#include <string_view>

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

// The status of a run that did not pass, and of every error of the runner's own.
inline constexpr int FAILED_STATUS = 101;

// Ends the process with `status` at once, without static destructors or
// exit handlers: threads the run abandoned may still be running under them.
// What C stdio holds for standard output and error is written first, unless
// another thread is in the middle of using the stream.
[[noreturn]] void end(int status);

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
