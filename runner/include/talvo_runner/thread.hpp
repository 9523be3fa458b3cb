// Threads for checks that start threads of their own. A thread started here
// shares the starting thread's output capture, so what it prints lands in
// the check's output, and its stack is guarded like the runner's own.
//
//   talvo_runner::Thread child([] { std::cout << "from child\n"; });
//   child.join();
#pragma once

#include <functional>
#include <thread>

namespace talvo_runner {

class Thread {
public:
    explicit Thread(std::function<void()> body);
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&&) noexcept = default;
    ~Thread();

    void join();

private:
    std::thread thread_;
};

// Runs `action` on the calling check's thread once the check's function has
// returned, before its result is recorded; a failure it raises turns a
// passing result into "failed with note", and a skip (TALVO_SKIP) reports a
// check that nothing failed in as ignored. Called outside a check's own
// thread, it does nothing.
void after_result(std::function<void()> action);

}  // namespace talvo_runner
