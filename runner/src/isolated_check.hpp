// Running one check in a worker process: the child's start, and a reader
// thread that collects its output and outcome and sends its completion on
// the same channel as a check run on a thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check_run.hpp"
#include "talvo_runner/check.hpp"

namespace talvo_runner {

// What every worker of one run is started with.
class WorkerLauncher {
public:
    // `program_name` becomes the workers' argv[0]; `capture` false lets them
    // write straight to the runner's standard output and error.
    WorkerLauncher(std::string program_name, bool capture, bool measure_benchmarks);

    const std::string& program_name() const { return program_name_; }
    bool capture() const { return capture_; }
    char* const* environment() const { return environment_pointers_.data(); }

private:
    std::string program_name_;
    bool capture_;
    std::vector<std::string> environment_;  // this process's, with the worker marker
    std::vector<char*> environment_pointers_;
};

// A check running in a worker. Its process group (the worker and whatever
// it started) is what gets signalled.
class IsolatedCheck {
public:
    IsolatedCheck(pid_t pid, std::thread reader) : pid_(pid), reader_(std::move(reader)) {}
    IsolatedCheck(IsolatedCheck&&) noexcept = default;
    IsolatedCheck& operator=(IsolatedCheck&&) = delete;
    IsolatedCheck(const IsolatedCheck&) = delete;
    IsolatedCheck& operator=(const IsolatedCheck&) = delete;
    // Kills a worker still running; its reader ends on its own.
    ~IsolatedCheck();

    // Sends `signal` to the worker's process group.
    void signal(int signal) const;
    // Waits for the reader, which has sent the completion.
    void join();

private:
    pid_t pid_;
    std::thread reader_;
};

// Starts `check` in a worker; its completion arrives on `channel`. A refusal
// raises a failure on the calling (main) thread. The caller's thread must
// live as long as the worker: the worker ends when it does.
IsolatedCheck start_isolated_check(const CheckDescriptor& check, std::size_t position,
                                   const WorkerLauncher& launcher,
                                   std::shared_ptr<CompletionChannel> channel);

}  // namespace talvo_runner
