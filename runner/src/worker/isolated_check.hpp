// Running one check in a worker process: the worker's start (a fork of the
// fork server, or where that cannot be used, the executable started again),
// and a reader thread that collects its output and outcome and sends its
// completion on the same channel as a check run on a thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/run_config.hpp"
#include "config/settings.hpp"
#include "process/stacks.hpp"
#include "run/check_run.hpp"
#include "talvo_runner/check.hpp"
#include "worker/launcher.hpp"

namespace talvo_runner {

// A check running in a worker. Its process group (the worker and whatever
// it started) is what gets signalled.
class IsolatedCheck {
public:
    // `stacks_asked`: the moment of a request for the worker's stacks, shared with its reader.
    IsolatedCheck(pid_t pid, std::thread reader,
                  std::shared_ptr<std::atomic<std::uint8_t>> stacks_asked)
        : pid_(pid), reader_(std::move(reader)), stacks_asked_(std::move(stacks_asked)) {}
    IsolatedCheck(IsolatedCheck&&) noexcept = default;
    IsolatedCheck& operator=(IsolatedCheck&&) = delete;
    IsolatedCheck(const IsolatedCheck&) = delete;
    IsolatedCheck& operator=(const IsolatedCheck&) = delete;
    // Kills a worker still running; its reader ends on its own.
    ~IsolatedCheck();

    // Sends `signal` to the worker's process group.
    void signal(int signal) const;
    // Asks the worker for its threads' stacks, which its output will end
    // with; it then ends its process group by `end_signal` (sent at once
    // when the request cannot be).
    void stop(process::StacksMoment moment, int end_signal) const;
    // Waits for the reader, which has sent the completion.
    void join();

private:
    pid_t pid_;  // 0: no worker could be started
    std::thread reader_;
    std::shared_ptr<std::atomic<std::uint8_t>> stacks_asked_;
};

// Starts `check` in a worker, as its attempt number `attempt`; its completion arrives on `channel`.
// A worker that cannot be started fails that check alone. The caller's thread must live as long as
// the worker: the worker ends when it does.
IsolatedCheck start_isolated_check(const CheckDescriptor& check, std::size_t position,
                                   std::size_t attempt, std::string_view temp_dir,
                                   const WorkerLauncher& launcher,
                                   std::shared_ptr<CompletionChannel> channel);

}  // namespace talvo_runner
