// What every worker of a run is started with: the fork server, or where it
// cannot be used, what starting the executable again needs.
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "config/run_config.hpp"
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

}  // namespace talvo_runner
