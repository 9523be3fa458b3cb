// Process-wide arrangements made before main: standard descriptors, the
// broken-pipe signal, and a stack-overflow guard on every runner thread.
#pragma once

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

private:
    void* alt_stack_ = nullptr;
};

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
