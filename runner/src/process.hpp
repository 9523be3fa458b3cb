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

// Makes sure the process start has run (it runs before main; this only
// anchors it in the link).
void ensure_started();

}  // namespace talvo_runner::process
