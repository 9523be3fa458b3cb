#include "isolated_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "io.hpp"
#include "settings.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "worker.hpp"

extern char** environ;

namespace talvo_runner {
namespace {

// Through the system call: this C library's header lacks C linkage for it.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The descriptor a worker's outcome goes to.
constexpr int OUTCOME_FD = 3;

struct Pipe {
    int read = -1;
    int write = -1;
};

// Close-on-exec, so that no other worker inherits it: the reader sees the
// end of the output only when its own worker's copies are gone.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        talvo_base::fail("failed to create a pipe for a worker: " + render_os_error(errno));
    return {fds[0], fds[1]};
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what `fd` holds now into `into`; false at its end or on an error.
template <class Into>
bool read_available(int fd, Into& into) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

// How the worker ended, from what it sent and how its process ended.
CheckEnd worker_end(std::string_view outcome, const siginfo_t& info,
                    std::chrono::nanoseconds elapsed) {
    std::optional<CheckEnd> sent = decode_outcome(outcome);
    CheckEnd end = sent ? std::move(*sent) : CheckEnd{};
    if (!sent) end.elapsed = elapsed;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        end.stop = CheckEnd::Stop::Signalled;
        end.stop_code = info.si_status;
    } else if (!sent) {
        end.stop = CheckEnd::Stop::Exited;
        end.stop_code = info.si_status;
    }
    return end;
}

// The reader thread: the worker's output and outcome until it ends, then its
// completion. Output left in the pipe by processes the worker started is
// read as far as it has come when the worker ends, not waited for.
void read_worker(std::size_t position, const std::string& name, int pidfd, int output_fd,
                 int outcome_fd, std::chrono::steady_clock::time_point started,
                 const std::shared_ptr<CompletionChannel>& channel) {
    // Bounded in memory like a capture in the runner's process.
    talvo_base::CaptureBuffer output(name);
    std::string outcome;
    std::array<pollfd, 3> polled{pollfd{pidfd, POLLIN, 0}, pollfd{outcome_fd, POLLIN, 0},
                                 pollfd{output_fd, POLLIN, 0}};
    bool exited = false;
    while (!exited) {
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        exited = polled[0].revents != 0;
        for (std::size_t i = 1; i < polled.size(); ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            const bool open = i == 1 ? read_available(polled[i].fd, outcome)
                                     : read_available(polled[i].fd, output);
            if (!open) polled[i].fd = -1;
        }
    }
    if (output_fd >= 0) (void)read_available(output_fd, output);
    (void)read_available(outcome_fd, outcome);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (output_fd >= 0) ::close(output_fd);
    ::close(outcome_fd);
    CheckEnd end = worker_end(outcome, info, elapsed);
    end.output = output.take();
    channel->send(Completion{position, std::move(end)});
}

}  // namespace

WorkerLauncher::WorkerLauncher(std::string program_name, bool capture, bool measure_benchmarks)
    : program_name_(std::move(program_name)), capture_(capture) {
    const std::string marker_prefix = std::string(WORKER_SETTING) + "=";
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string_view(*variable).starts_with(marker_prefix))
            environment_.emplace_back(*variable);
    }
    environment_.push_back(marker_prefix + std::to_string(::getpid()) + ":" +
                           std::to_string(OUTCOME_FD) + ":" + (measure_benchmarks ? "1" : "0"));
    for (std::string& variable : environment_) environment_pointers_.push_back(variable.data());
    environment_pointers_.push_back(nullptr);
}

IsolatedCheck::~IsolatedCheck() {
    if (!reader_.joinable()) return;
    signal(SIGKILL);
    reader_.detach();
}

void IsolatedCheck::signal(int signal) const {
    ::kill(-pid_, signal);
}

void IsolatedCheck::join() {
    if (reader_.joinable()) reader_.join();
}

IsolatedCheck start_isolated_check(const CheckDescriptor& check, std::size_t position,
                                   const WorkerLauncher& launcher,
                                   std::shared_ptr<CompletionChannel> channel) {
    Pipe outcome = make_pipe();
    Pipe output = launcher.capture() ? make_pipe() : Pipe{};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output.write >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output.write, STDERR_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, outcome.write, OUTCOME_FD);

    // Its own process group: a terminal's interrupt reaches the run, which
    // decides what becomes of its workers, and a time limit reaches whatever
    // the check started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, number);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string exact = "--exact";
    std::string name(check.name);
    std::string program_name = launcher.program_name();
    char* arguments[] = {program_name.data(), exact.data(), name.data(), nullptr};
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    const int error = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, arguments,
                                    launcher.environment());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close_fd(outcome.write);
    close_fd(output.write);
    if (error != 0) {
        close_fd(outcome.read);
        close_fd(output.read);
        talvo_base::fail("failed to start a worker process: " + render_os_error(error));
    }
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        const int open_error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        close_fd(outcome.read);
        close_fd(output.read);
        talvo_base::fail("failed to watch a worker process: " + render_os_error(open_error));
    }
    for (int fd : {outcome.read, output.read})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    try {
        return IsolatedCheck(pid, std::thread(read_worker, position, std::string(check.name), pidfd,
                                              output.read, outcome.read, started, channel));
    } catch (const std::system_error& refused) {
        if (refused.code().value() != EAGAIN) {
            ::kill(-pid, SIGKILL);
            talvo_base::fail("failed to spawn thread to run test: " +
                             render_os_error(refused.code().value()));
        }
    }
    // No thread to be had: read it here, to its end, as a check runs on the
    // calling thread then.
    read_worker(position, std::string(check.name), pidfd, output.read, outcome.read, started,
                channel);
    return IsolatedCheck(pid, std::thread());
}

}  // namespace talvo_runner
