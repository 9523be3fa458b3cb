// The fork server: a single-threaded process forked from the runner before
// the runner starts any thread, which forks a fresh worker for each check.
// Each worker so starts from the program's state as the runner's entry found
// it, at the cost of one fork, without starting the executable again.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>

#include "talvo_runner/check.hpp"
#include "worker/worker.hpp"

namespace talvo_runner {

// At process start, before any initialiser of the program: the threads
// that run then are a runtime's, which a fork leaves behind harmlessly.
void record_threads_at_start();

// True while this process runs no thread but those it had before its first
// initialiser (a sanitizer's): a fork then copies a consistent state.
bool may_fork_server();

// What the server tells the runner about one worker, on the worker's
// control socket.
struct WorkerEvent {
    enum Kind : std::uint32_t { Started = 1, Refused = 2, Ended = 3 };
    std::uint32_t kind = 0;
    std::int32_t pid = 0;     // Started
    std::int32_t error = 0;   // Refused: the errno of the fork
    std::int32_t how = 0;     // Ended: the CLD_ code of the worker's end
    std::int32_t status = 0;  // Ended: its exit status or signal
};

class ForkServer {
public:
    // Forks the server; the errno of a refusal. `mask` is the signal mask
    // each worker starts with.
    static std::expected<ForkServer, int> start(Registry registry, const RunConfig& config,
                                                const sigset_t& mask);
    ForkServer(ForkServer&& other) noexcept;
    ForkServer& operator=(ForkServer&&) = delete;
    ForkServer(const ForkServer&) = delete;
    ForkServer& operator=(const ForkServer&) = delete;
    // Ends the server, which ends every worker and every process they left
    // behind, and waits for it.
    ~ForkServer();

    // Starts the check at `index` of the registry in a new worker, as its
    // attempt number `attempt`, with `temp_dir` as its temporary directory
    // (empty: none). `control`
    // is the server's end of the worker's control socket (closed here, once
    // sent), `runner_control` the runner's end, `memfd` its
    // outcome region, `output` where its standard output and error go (-1:
    // the runner's own). The worker's pid, or the errno of a refusal.
    std::expected<pid_t, int> launch(std::size_t index, std::size_t attempt,
                                     std::string_view temp_dir, int control, int runner_control,
                                     int memfd, int output) const;

private:
    ForkServer(pid_t pid, int requests) : pid_(pid), requests_(requests) {}

    pid_t pid_ = -1;
    int requests_ = -1;
};

}  // namespace talvo_runner
