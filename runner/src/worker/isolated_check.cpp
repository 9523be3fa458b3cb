#include "worker/isolated_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "process/process.hpp"
#include "support/io.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "worker/fd_passing.hpp"
#include "worker/worker.hpp"

extern char** environ;

namespace talvo_runner {
namespace {

using Clock = std::chrono::steady_clock;

// Through the system call: this C library's header lacks C linkage for it.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The descriptor a started worker finds its channel on.
constexpr int CHANNEL_FD = 3;
constexpr std::size_t NONCE_SIZE = 32;
// After a worker's end, how long what it left behind may take to let go of its output.
constexpr auto OUTPUT_GRACE = std::chrono::seconds(2);

// What a started worker receives on its channel, with the outcome region's descriptor.
struct StartMessage {
    std::array<char, NONCE_SIZE> nonce{};
    std::uint64_t index = 0;
    std::uint32_t measure_benchmarks = 0;
    std::uint32_t attempt = 1;
    TempDirName temp_dir;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The descriptors of one worker on the runner's side; each is closed once
// it is no longer needed.
struct WorkerFds {
    int output_read = -1;
    int output_write = -1;
    int memfd = -1;
    int ours = -1;    // the runner's end of the worker's control or start channel
    int theirs = -1;  // the other end

    ~WorkerFds() {
        for (int* fd : {&output_read, &output_write, &memfd, &ours, &theirs}) close_fd(*fd);
    }
    WorkerFds() = default;
    WorkerFds(const WorkerFds&) = delete;
    WorkerFds& operator=(const WorkerFds&) = delete;

    // The errno of the first refusal.
    int open(bool capture) {
        if (capture) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
            output_read = fds[0];
            output_write = fds[1];
        }
        memfd = ::memfd_create("talvo-outcome", MFD_CLOEXEC);
        if (memfd < 0) return errno;
        if (::ftruncate(memfd, static_cast<off_t>(OUTCOME_CAPACITY)) != 0) return errno;
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return errno;
        ours = fds[0];
        theirs = fds[1];
        return 0;
    }
};

// Reads what `fd` holds now into `into`; false at its end or on an error.
bool read_available(int fd, talvo_base::CaptureBuffer& into) {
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

// Reads `fd` to its end: what the worker's leftovers wrote before they were
// ended comes after the worker's own end.
void read_to_end(int fd, talvo_base::CaptureBuffer& into) {
    const auto deadline = Clock::now() + OUTPUT_GRACE;
    pollfd polled{fd, POLLIN, 0};
    while (read_available(fd, into)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        if (::poll(&polled, 1, static_cast<int>(left.count())) == 0) return;
    }
}

// The outcome record the worker left in `memfd`.
std::expected<std::optional<CheckEnd>, std::string> read_outcome(int memfd) {
    std::string bytes(sizeof(OutcomeHeader), '\0');
    if (::pread(memfd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return std::unexpected("the worker's outcome record could not be read: " +
                               render_os_error(errno));
    OutcomeHeader header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    const std::size_t size = outcome_text_size(header);
    if (size > 0) {
        bytes.resize(sizeof header + size);
        if (::pread(memfd, bytes.data() + sizeof header, size, sizeof header) !=
            static_cast<ssize_t>(size))
            return std::unexpected("the worker's outcome record could not be read: " +
                                   render_os_error(errno));
    }
    return decode_outcome(bytes);
}

// How the worker ended, from its outcome record and how its process ended.
CheckEnd worker_end(int memfd, const siginfo_t& info, std::chrono::nanoseconds elapsed) {
    auto sent = read_outcome(memfd);
    CheckEnd end;
    if (!sent) {
        end.stop = CheckEnd::BadOutcome{};
        end.failure = std::move(sent.error());
        end.elapsed = elapsed;
        return end;
    }
    if (*sent) {
        end = std::move(**sent);
    } else {
        end.elapsed = elapsed;
    }
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        end.stop = CheckEnd::Signalled{info.si_status};
    } else if (!*sent) {
        end.stop = CheckEnd::Exited{info.si_status};
    }
    return end;
}

// How a reader learns of its worker's end: the server's word on the control
// socket, or the pid descriptor of a worker that is the runner's child.
struct EndWatch {
    pid_t pid = 0;
    int control = -1;  // fork server
    int pidfd = -1;    // a started worker

    int fd() const { return control >= 0 ? control : pidfd; }

    siginfo_t take_end() const {
        siginfo_t info{};
        if (control >= 0) {
            WorkerEvent event;
            ssize_t n = 0;
            while ((n = ::recv(control, &event, sizeof event, 0)) < 0 && errno == EINTR) {
            }
            if (n == sizeof event && event.kind == WorkerEvent::Ended) {
                info.si_code = event.how;
                info.si_status = event.status;
            } else {
                // The server is gone, and its workers with it.
                info.si_code = CLD_KILLED;
                info.si_status = SIGKILL;
            }
            return info;
        }
        // Still a zombie: its group id cannot have been reused.
        ::kill(-pid, SIGKILL);
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return info;
    }

    void close_all() {
        close_fd(control);
        close_fd(pidfd);
    }
};

// The reader thread: the worker's output until it ends, then its completion.
void read_worker(std::size_t position, const std::string& name, EndWatch watch, int output_fd,
                 int memfd, Clock::time_point started,
                 const std::shared_ptr<CompletionChannel>& channel) {
    process::block_runner_signals(false);
    // Bounded in memory like a capture in the runner's process.
    talvo_base::CaptureBuffer output(name);
    std::array<pollfd, 2> polled{pollfd{watch.fd(), POLLIN, 0}, pollfd{output_fd, POLLIN, 0}};
    while (true) {
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (polled[1].fd >= 0 && polled[1].revents != 0 && !read_available(output_fd, output))
            polled[1].fd = -1;
        if (polled[0].revents != 0) break;
    }
    const siginfo_t info = watch.take_end();
    const auto elapsed = Clock::now() - started;
    if (output_fd >= 0) read_to_end(output_fd, output);
    watch.close_all();
    if (output_fd >= 0) ::close(output_fd);
    CheckEnd end = worker_end(memfd, info, elapsed);
    ::close(memfd);
    end.output = output.take();
    channel->send(Completion{position, std::move(end)});
}

IsolatedCheck not_started(std::size_t position, int error,
                          const std::shared_ptr<CompletionChannel>& channel) {
    CheckEnd end;
    end.stop = CheckEnd::NotStarted{error};
    channel->send(Completion{position, std::move(end)});
    return IsolatedCheck(0, std::thread());
}

// The errno of a refusal.
std::expected<std::string, int> make_nonce() {
    std::array<unsigned char, NONCE_SIZE / 2> random{};
    std::size_t got = 0;
    while (got < random.size()) {
        const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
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

// Starts the executable again as a worker: the check travels on its channel,
// with a nonce that its marker repeats; the pid, or the errno of a refusal.
std::expected<pid_t, int> start_again(std::size_t index, std::size_t attempt,
                                      std::string_view temp_dir, const WorkerLauncher& launcher,
                                      WorkerFds& fds) {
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

}  // namespace

WorkerLauncher::WorkerLauncher(Registry registry, std::string program_name, const RunConfig& config)
    : registry_(registry), program_name_(std::move(program_name)), config_(config) {
    mask_ = process::check_signal_mask();
    if (may_fork_server()) {
        auto server = ForkServer::start(registry, config, mask_);
        if (server) {
            server_.emplace(std::move(*server));
            return;
        }
    }
    const std::string marker_prefix = std::string(WORKER_SETTING.name) + "=";
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string_view(*variable).starts_with(marker_prefix))
            environment_.emplace_back(*variable);
    }
}

IsolatedCheck::~IsolatedCheck() {
    if (!reader_.joinable()) return;
    signal(SIGKILL);
    process::abandon_thread(reader_);
}

void IsolatedCheck::signal(int signal) const {
    if (pid_ > 0) ::kill(-pid_, signal);
}

void IsolatedCheck::join() {
    if (reader_.joinable()) reader_.join();
}

IsolatedCheck start_isolated_check(const CheckDescriptor& check, std::size_t position,
                                   std::size_t attempt, std::string_view temp_dir,
                                   const WorkerLauncher& launcher,
                                   std::shared_ptr<CompletionChannel> channel) {
    const Registry registry = launcher.registry();
    const auto found = std::ranges::lower_bound(registry, check.name, {}, &CheckDescriptor::name);
    if (found == registry.end() || (*found)->name != check.name)
        return not_started(position, ENOENT, channel);
    const auto index = static_cast<std::size_t>(found - registry.begin());

    WorkerFds fds;
    if (int error = fds.open(launcher.config().capture))
        return not_started(position, error, channel);
    const auto started = Clock::now();
    EndWatch watch;
    if (const ForkServer* server = launcher.server()) {
        auto pid = server->launch(index, attempt, temp_dir, std::exchange(fds.theirs, -1), fds.ours,
                                  fds.memfd, fds.output_write);
        if (!pid) return not_started(position, pid.error(), channel);
        watch.pid = *pid;
        watch.control = std::exchange(fds.ours, -1);
    } else {
        auto pid = start_again(index, attempt, temp_dir, launcher, fds);
        if (!pid) return not_started(position, pid.error(), channel);
        watch.pid = *pid;
        watch.pidfd = open_pidfd(*pid);
        if (watch.pidfd < 0) {
            const int error = errno;
            ::kill(-*pid, SIGKILL);
            ::waitpid(*pid, nullptr, 0);
            return not_started(position, error, channel);
        }
    }
    close_fd(fds.theirs);
    close_fd(fds.output_write);
    const int output_fd = std::exchange(fds.output_read, -1);
    const int memfd = std::exchange(fds.memfd, -1);
    if (output_fd >= 0) ::fcntl(output_fd, F_SETFL, ::fcntl(output_fd, F_GETFL) | O_NONBLOCK);
    const pid_t pid = watch.pid;
    try {
        return IsolatedCheck(pid, std::thread(read_worker, position, std::string(check.name), watch,
                                              output_fd, memfd, started, channel));
    } catch (const std::system_error& refused) {
        if (refused.code().value() != EAGAIN) {
            ::kill(-pid, SIGKILL);
            talvo_base::fail("failed to spawn thread to run test: " +
                             render_os_error(refused.code().value()));
        }
    }
    // No thread to be had: read it here, to its end, as a check runs on the
    // calling thread then.
    read_worker(position, std::string(check.name), watch, output_fd, memfd, started, channel);
    return IsolatedCheck(pid, std::thread());
}

void serve_as_started_worker(Registry registry, const WorkerMarker& marker,
                             const Settings& settings) {
    // Ends with the run that started it, even when that run is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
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
