#include "worker/fork_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/registry_storage.hpp"
#include "process/descriptors.hpp"
#include "process/end.hpp"
#include "support/retry.hpp"
#include "talvo_base/output.hpp"
#include "worker/child_setup.hpp"
#include "worker/fd_passing.hpp"

namespace talvo_runner {
namespace {

std::size_t count_threads() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

// Threads that run before any initialiser of the program are a runtime's.
std::size_t threads_at_start = 0;

// The descriptors open now, in increasing order.
std::vector<int> open_descriptors() {
    std::vector<int> found;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return found;
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        int fd = -1;
        const std::string_view name(entry->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc{} &&
            fd != own)
            found.push_back(fd);
    }
    ::closedir(fds);
    std::ranges::sort(found);
    return found;
}

// Closes every descriptor from 3 up but those in `kept` (in increasing order).
void close_all_but(const std::vector<int>& kept) {
    unsigned int from = 3;
    for (int fd : kept) {
        const auto number = static_cast<unsigned int>(fd);
        if (number < from) continue;
        if (number > from) ::close_range(from, number - 1, 0);
        from = number + 1;
    }
    ::close_range(from, ~0U, 0);
}

struct Request {
    std::uint64_t index = 0;
    std::uint32_t has_output = 0;
    std::uint32_t attempt = 1;
    TempDirName temp_dir;
};

void send_event(int control, const WorkerEvent& event) {
    (void)send_with_fds(control, &event, sizeof event, {});
}

// The children of this single-threaded process.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    const std::string path = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return found;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
        pid_t pid = 0;
        auto [next, error] = std::from_chars(at, end, pid);
        if (error == std::errc{}) found.push_back(pid);
        at = next == at ? at + 1 : next;
    }
    return found;
}

struct Worker {
    pid_t pid;
    int control;
};

class Server {
public:
    Server(int requests, Registry registry, const RunConfig& config, const sigset_t& mask,
           const struct sigaction& broken_pipe, std::vector<int> program_fds)
        : requests_(requests),
          registry_(registry),
          config_(config),
          mask_(mask),
          broken_pipe_(broken_pipe),
          program_fds_(std::move(program_fds)) {}

    [[noreturn]] void serve() {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &child, nullptr);
        signals_ = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signals_ < 0) process::end_child(process::FAILED_STATUS);
        std::array<pollfd, 2> polled{pollfd{requests_, POLLIN, 0}, pollfd{signals_, POLLIN, 0}};
        while (true) {
            if (!retry_interrupted("poll",
                                   [&] { return ::poll(polled.data(), polled.size(), -1); }))
                break;
            if (polled[1].revents != 0) reap();
            if (polled[0].revents != 0 && !take_request()) break;
        }
        shut_down();
    }

private:
    // False at the end of the requests: the runner is done or gone.
    bool take_request() {
        Request request;
        std::array<int, MAX_PASSED_FDS> fds{-1, -1, -1};
        const Received received = receive_with_fds(requests_, &request, sizeof request, fds);
        const ssize_t n = received.size;
        const std::size_t count = received.fds;
        if (n <= 0) return false;
        const std::size_t wanted = request.has_output != 0 ? 3 : 2;
        if (static_cast<std::size_t>(n) == sizeof request && count == wanted &&
            request.index < registry_.size())
            launch(request, fds[0], fds[1], wanted == 3 ? fds[2] : -1);
        for (std::size_t i = 1; i < count; ++i) ::close(fds[i]);
        if (count > 0 && (static_cast<std::size_t>(n) != sizeof request || count != wanted))
            ::close(fds[0]);
        return true;
    }

    void launch(const Request& request, int control, int memfd, int output) {
        const pid_t server = ::getpid();
        // The worker's own copy: the registry is not forked.
        const CheckDescriptor check = *registry_[request.index];
        const pid_t pid = ::fork();
        if (pid == 0) become_worker(check, request, server, control, memfd, output);
        WorkerEvent event;
        if (pid < 0) {
            event.kind = WorkerEvent::Refused;
            event.error = errno;
            send_event(control, event);
            ::close(control);
            return;
        }
        // Also here, so that the group exists before the runner signals it.
        (void)::setpgid(pid, pid);
        workers_.push_back({pid, control});
        event.kind = WorkerEvent::Started;
        event.pid = pid;
        send_event(control, event);
    }

    [[noreturn]] void become_worker(const CheckDescriptor& check, const Request& request,
                                    pid_t server, int control, int memfd, int output) {
        // Ends with the server, which ends with the run; what the check
        // starts stays below the worker however it leaves the worker's
        // group, so that the server can end it with the worker.
        if (!set_up_child(server, Group::Own)) process::end_child(process::FAILED_STATUS);
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
        }
        // Its standard output and error are the check's: nothing of the worker's own goes there.
        talvo_base::set_output_descriptors(STDOUT_FILENO, STDERR_FILENO);
        // As the runner's process start left it: a fork's child handler resets it.
        process::restore_broken_pipe_action(broken_pipe_);
        void* region = map_outcome(memfd);
        // No descriptor of the runner's or the server's stays open in the
        // check; the program's own (a file it opened before the run) do.
        close_all_but(program_fds_);
        (void)control;
        ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
        if (region == nullptr) process::end_child(process::FAILED_STATUS);
        run_worker(check, region, config_, request.attempt, request.temp_dir.view());
    }

    // Reaps what ended; a worker's end ends what it left behind and is told.
    void reap() {
        signalfd_siginfo drained{};
        while (::read(signals_, &drained, sizeof drained) > 0) {
        }
        while (true) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
            const auto worker = std::ranges::find(workers_, info.si_pid, &Worker::pid);
            if (worker == workers_.end()) continue;
            // The group outlives its leader while members remain: its id is not reused.
            ::kill(-worker->pid, SIGKILL);
            WorkerEvent event;
            event.kind = WorkerEvent::Ended;
            event.how = info.si_code;
            event.status = info.si_status;
            send_event(worker->control, event);
            ::close(worker->control);
            workers_.erase(worker);
        }
        end_orphans();
    }

    // A child that is not a worker was left behind by one that ended: its
    // descendants come here as each ends, until none is left.
    void end_orphans() const {
        for (pid_t pid : children())
            if (std::ranges::find(workers_, pid, &Worker::pid) == workers_.end())
                ::kill(pid, SIGKILL);
    }

    [[noreturn]] void shut_down() {
        for (const Worker& worker : workers_) {
            ::kill(-worker.pid, SIGKILL);
            ::kill(worker.pid, SIGKILL);
        }
        while (true) {
            end_orphans();
            siginfo_t info{};
            if (!retry_interrupted("waitid", [&] { return ::waitid(P_ALL, 0, &info, WEXITED); }))
                break;
            const auto worker = std::ranges::find(workers_, info.si_pid, &Worker::pid);
            if (worker != workers_.end()) {
                ::kill(-worker->pid, SIGKILL);
                workers_.erase(worker);
            }
        }
        process::end_child(0);
    }

    int requests_;
    int signals_ = -1;
    Registry registry_;
    const RunConfig& config_;  // the fork's copy of the run's memory holds it
    sigset_t mask_;
    struct sigaction broken_pipe_;
    std::vector<int> program_fds_;  // open when the run started, not the runner's
    std::vector<Worker> workers_;
};

}  // namespace

void record_threads_at_start() {
    threads_at_start = count_threads();
}

bool may_fork_server() {
    const std::size_t now = count_threads();
    return now != 0 && now <= std::max<std::size_t>(threads_at_start, 1);
}

std::expected<ForkServer, int> ForkServer::start(Registry registry, const RunConfig& config,
                                                 const sigset_t& mask) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return std::unexpected(errno);
    const pid_t runner = ::getpid();
    const struct sigaction broken_pipe = process::broken_pipe_action();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(sockets[0]);
        ::close(sockets[1]);
        return std::unexpected(error);
    }
    if (pid == 0) {
        if (!set_up_child(runner, Group::Own)) process::end_child(process::FAILED_STATUS);
        // The program's descriptors are every worker's; the runner's own
        // copies of standard output and error are not.
        std::vector<int> program_fds = open_descriptors();
        std::erase_if(program_fds, [&](int fd) {
            return fd == sockets[0] || fd == sockets[1] || fd == talvo_base::stdout_descriptor() ||
                   fd == talvo_base::stderr_descriptor();
        });
        const int requests = sockets[1];
        std::vector<int> kept = program_fds;
        kept.insert(std::ranges::upper_bound(kept, requests), requests);
        close_all_but(kept);
        leave_registry_out_of_forks();
        Server(requests, registry, config, mask, broken_pipe, std::move(program_fds)).serve();
    }
    ::close(sockets[1]);
    return ForkServer(pid, sockets[0]);
}

ForkServer::ForkServer(ForkServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), requests_(std::exchange(other.requests_, -1)) {}

ForkServer::~ForkServer() {
    if (pid_ < 0) return;
    ::close(requests_);
    // Reaped, or already gone: nothing more to do either way.
    [[maybe_unused]] const auto reaped =
        retry_interrupted("waitpid", [&] { return ::waitpid(pid_, nullptr, 0); });
}

std::expected<pid_t, int> ForkServer::launch(std::size_t index, std::size_t attempt,
                                             std::string_view temp_dir, int control,
                                             int runner_control, int memfd, int output) const {
    Request request;
    request.index = index;
    request.attempt = static_cast<std::uint32_t>(attempt);
    request.temp_dir.set(temp_dir);
    request.has_output = output >= 0 ? 1 : 0;
    const int fds[] = {control, memfd, output};
    const int error = send_with_fds(requests_, &request, sizeof request,
                                    std::span<const int>(fds, output >= 0 ? 3 : 2));
    // Only the server's copy stays: if it goes, the wait below ends.
    ::close(control);
    if (error != 0) return std::unexpected(error);
    WorkerEvent event;
    const auto n =
        retry_interrupted("recv", [&] { return ::recv(runner_control, &event, sizeof event, 0); });
    if (!n) return std::unexpected(n.error().error);
    if (*n != sizeof event) return std::unexpected(EPIPE);
    if (event.kind == WorkerEvent::Refused) return std::unexpected(event.error);
    if (event.kind != WorkerEvent::Started) return std::unexpected(EPROTO);
    return static_cast<pid_t>(event.pid);
}

}  // namespace talvo_runner
