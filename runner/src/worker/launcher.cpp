/*
 * Settles once per run how workers start: through a fork server or, where none may be or could be
 * started, with a saved environment for start_again.
 */
#include "worker/launcher.hpp"

#include <string_view>
#include <utility>

#include "config/settings.hpp"
#include "process/signal_mask.hpp"

extern char** environ;

namespace talvo_runner {

WorkerLauncher::WorkerLauncher(Registry registry, std::string program_name, const RunConfig& config)
    : registry_(registry), program_name_(std::move(program_name)), config_(config) {
    mask_ = process::check_signal_mask();
    if (may_fork_server()) {
        auto server = ForkServer::start(registry, config, mask_);
        if (server) {
            server_.emplace(std::move(*server));
            // environment_ stays empty here: start_isolated_check calls start_again only when
            // server() is null.
            return;
        }
    }
    // With the "=", variables whose names merely begin with the setting's name are kept;
    // start_again appends each worker's own marker.
    const std::string marker_prefix = std::string(WORKER_SETTING.name) + "=";
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string_view(*variable).starts_with(marker_prefix))
            environment_.emplace_back(*variable);
    }
}

}  // namespace talvo_runner
