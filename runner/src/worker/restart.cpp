#include "worker/restart.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_config.hpp"
#include "process/end.hpp"
#include "support/retry.hpp"
#include "talvo_base/output.hpp"
#include "worker/child_setup.hpp"
#include "worker/fd_passing.hpp"
#include "worker/launcher.hpp"
#include "worker/worker.hpp"

extern char** environ;

namespace talvo_runner {
namespace {

// The descriptor a started worker finds its channel on.
constexpr int CHANNEL_FD = 3;
constexpr std::size_t NONCE_SIZE = 32;

// What a started worker receives on its channel, with the outcome region's descriptor.
struct StartMessage {
    std::array<char, NONCE_SIZE> nonce{};
    std::uint64_t index = 0;
    std::uint32_t measure_benchmarks = 0;
    std::uint32_t attempt = 1;
    TempDirName temp_dir;
};

// The errno of a refusal.
std::expected<std::string, int> make_nonce() {
    std::array<unsigned char, NONCE_SIZE / 2> random{};
    std::size_t got = 0;
    while (got < random.size()) {
        const ssize_t n = retry_interrupted("getrandom", [&] {
                              return ::getrandom(random.data() + got, random.size() - got, 0);
                          }).value_or(-1);
        if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string nonce;
    for (unsigned char byte : random) {
        nonce += DIGITS[byte >> 4];
        nonce += DIGITS[byte & 15];
    }
    return nonce;
}

}  // namespace

std::expected<pid_t, int> start_again(std::size_t index, std::size_t attempt,
                                      std::string_view temp_dir, const WorkerLauncher& launcher,
                                      const RestartFds& fds) {
    const auto made = make_nonce();
    if (!made) return std::unexpected(made.error());
    const std::string& nonce = *made;
    StartMessage message;
    std::memcpy(message.nonce.data(), nonce.data(), NONCE_SIZE);
    message.index = index;
    message.attempt = static_cast<std::uint32_t>(attempt);
    message.temp_dir.set(temp_dir);
    message.measure_benchmarks = launcher.config().measure_benchmarks ? 1 : 0;
    if (int error = send_with_fds(fds.ours, &message, sizeof message, std::span(&fds.memfd, 1)))
        return std::unexpected(error);

    std::vector<char*> environment;
    environment.reserve(launcher.environment().size() + 2);
    for (const std::string& variable : launcher.environment())
        environment.push_back(const_cast<char*>(variable.c_str()));
    std::string marker =
        std::string(WORKER_SETTING.name) + "=" + std::to_string(CHANNEL_FD) + ":" + nonce;
    environment.push_back(marker.data());
    environment.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fds.output_write >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fds.output_write, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds.output_write, STDERR_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, fds.theirs, CHANNEL_FD);
    // Its own process group: a terminal's interrupt reaches the run, which
    // decides what becomes of its workers, and a time limit reaches whatever
    // the check started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &launcher.mask());
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string program_name = launcher.program_name();
    char* arguments[] = {program_name.data(), nullptr};
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::unexpected(error);
    return pid;
}

void serve_as_started_worker(Registry registry, const WorkerMarker& marker,
                             const Settings& settings) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(marker.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        size != sizeof peer || peer.pid != ::getppid())
        return;
    StartMessage message;
    std::array<int, MAX_PASSED_FDS> passed{-1, -1, -1};
    const Received received =
        receive_with_fds(marker.fd, &message, sizeof message, passed, MSG_DONTWAIT);
    // Exactly the outcome region's descriptor comes with a genuine message.
    for (std::size_t i = 1; i < received.fds; ++i) ::close(passed[i]);
    const int memfd = received.fds == 1 ? passed[0] : -1;
    if (received.fds > 1) ::close(passed[0]);
    const bool genuine = received.size == sizeof message && memfd >= 0 &&
                         std::string_view(message.nonce.data(), NONCE_SIZE) == marker.nonce &&
                         message.index < registry.size();
    if (!genuine) {
        if (memfd >= 0) ::close(memfd);
        return;
    }
    ::close(marker.fd);
    // Not handed on to what the check itself starts.
    ::unsetenv(std::string(WORKER_SETTING.name).c_str());
    // Its standard output and error are the check's: nothing of the worker's own goes there.
    talvo_base::set_output_descriptors(STDOUT_FILENO, STDERR_FILENO);
    // Ends with the run that started it, even when that run is killed.
    if (!set_up_child(peer.pid, Group::Kept)) process::end(process::FAILED_STATUS);
    void* region = map_outcome(memfd);
    if (region == nullptr) process::end(process::FAILED_STATUS);
    // What the run's configuration holds for a worker: measuring comes with
    // the check, the stack from the same environment the run read it from.
    RunConfig config;
    config.measure_benchmarks = message.measure_benchmarks != 0;
    config.stack_bytes = or_fail(settings.get(MIN_STACK_SETTING));
    config.temp_root = or_fail(settings.temp_root());
    run_worker(*registry[message.index], region, config, message.attempt, message.temp_dir.view());
}

}  // namespace talvo_runner
