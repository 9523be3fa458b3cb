// Running one check in a worker process: the worker's start (a fork of the
// fork server, or where that cannot be used, the executable started again),
// and a reader thread that collects its output and outcome and sends its
// completion on the same channel as a check run on a thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/run_config.hpp"
#include "config/settings.hpp"
#include "run/check_run.hpp"
#include "talvo_runner/check.hpp"
#include "worker/fork_server.hpp"

namespace talvo_runner {

// What every worker of one run is started with. Made on the main thread
// before the runner starts any thread of its own.
class WorkerLauncher {
public:
    // `program_name` becomes a started worker's argv[0]; `config` (which
    // outlives the launcher) without capture lets workers write straight to
    // the runner's standard output and error.
    WorkerLauncher(Registry registry, std::string program_name, const RunConfig& config);

    Registry registry() const { return registry_; }
    const std::string& program_name() const { return program_name_; }
    const RunConfig& config() const { return config_; }
    const sigset_t& mask() const { return mask_; }
    // Null when each worker starts the executable again.
    const ForkServer* server() const { return server_ ? &*server_ : nullptr; }
    // This process's environment without a worker marker.
    const std::vector<std::string>& environment() const { return environment_; }

private:
    Registry registry_;
    std::string program_name_;
    const RunConfig& config_;
    sigset_t mask_;
    std::vector<std::string> environment_;
    std::optional<ForkServer> server_;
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
    pid_t pid_;  // 0: no worker could be started
    std::thread reader_;
};

// Starts `check` in a worker, as its attempt number `attempt`; its completion arrives on `channel`.
// A worker that cannot be started fails that check alone. The caller's thread must live as long as
// the worker: the worker ends when it does.
IsolatedCheck start_isolated_check(const CheckDescriptor& check, std::size_t position,
                                   std::size_t attempt, std::string_view temp_dir,
                                   const WorkerLauncher& launcher,
                                   std::shared_ptr<CompletionChannel> channel);

// In a process started as a worker: takes the check from the runner that
// started it on the channel `marker` names, and runs it. A marker the runner
// did not make for this very process returns; any other ends the process.
void serve_as_started_worker(Registry registry, const WorkerMarker& marker,
                             const Settings& settings);

}  // namespace talvo_runner
