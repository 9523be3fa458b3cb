#include "worker/isolated_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "process/end.hpp"
#include "process/signal_mask.hpp"
#include "support/io.hpp"
#include "support/retry.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "worker/fd_passing.hpp"
#include "worker/restart.hpp"
#include "worker/worker.hpp"

namespace talvo_runner {
namespace {

using Clock = std::chrono::steady_clock;

// Through the system call: this C library's header lacks C linkage for it.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// After a worker's end, how long what it left behind may take to let go of its output.
constexpr auto OUTPUT_GRACE = std::chrono::seconds(2);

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
        if (::ftruncate(memfd, static_cast<off_t>(REGION_BYTES)) != 0) return errno;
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
        const ssize_t n = retry_interrupted("read", [&] {
                              return ::read(fd, buffer, sizeof buffer);
                          }).value_or(-1);
        if (n > 0) {
            into.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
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
            const auto n =
                retry_interrupted("recv", [&] { return ::recv(control, &event, sizeof event, 0); });
            if (n && *n == sizeof event && event.kind == WorkerEvent::Ended) {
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
        // Reaped; a failure leaves `info` empty.
        [[maybe_unused]] const auto reaped = retry_interrupted(
            "waitid", [&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED); });
        return info;
    }

    void close_all() {
        close_fd(control);
        close_fd(pidfd);
    }
};

// The stacks the worker was asked for, once it has ended: empty when none
// were asked for, and when it ended before it could answer.
std::string stacks_of(int memfd, std::uint8_t asked, const siginfo_t& info) {
    // Most workers are never asked: their end reads nothing more.
    if (asked == 0) return {};
    std::string bytes(sizeof(process::StackDump), '\0');
    const ssize_t n = ::pread(memfd, bytes.data(), bytes.size(), STACKS_OFFSET);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const bool written =
        bytes.size() >= sizeof(std::uint64_t) &&
        std::ranges::any_of(std::string_view(bytes).substr(0, sizeof(std::uint64_t)),
                            [](char byte) { return byte != 0; });
    const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    if (!written && !signalled) return {};
    return process::worker_stacks(bytes, static_cast<process::StacksMoment>(asked));
}

// The reader thread: the worker's output until it ends, then its completion.
void read_worker(std::size_t position, const std::string& name, EndWatch watch, int output_fd,
                 int memfd, Clock::time_point started,
                 const std::shared_ptr<CompletionChannel>& channel,
                 const std::shared_ptr<std::atomic<std::uint8_t>>& stacks_asked) {
    process::block_runner_signals(false);
    // Bounded in memory like a capture in the runner's process.
    talvo_base::CaptureBuffer output(name);
    std::array<pollfd, 2> polled{pollfd{watch.fd(), POLLIN, 0}, pollfd{output_fd, POLLIN, 0}};
    while (true) {
        if (!retry_interrupted("poll", [&] { return ::poll(polled.data(), polled.size(), -1); }))
            break;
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
    // After what it printed, as on threads.
    if (const std::string stacks = stacks_of(memfd, stacks_asked->load(), info); !stacks.empty()) {
        if (output_fd >= 0) {
            output.append(stacks);
        } else {
            (void)talvo_base::write_all(talvo_base::stderr_descriptor(), stacks);
        }
    }
    ::close(memfd);
    end.output = output.take();
    channel->send(Completion{position, std::move(end)});
}

IsolatedCheck not_started(std::size_t position, int error,
                          const std::shared_ptr<CompletionChannel>& channel) {
    CheckEnd end;
    end.stop = CheckEnd::NotStarted{error};
    channel->send(Completion{position, std::move(end)});
    return IsolatedCheck(0, std::thread(), nullptr);
}

}  // namespace

IsolatedCheck::~IsolatedCheck() {
    if (!reader_.joinable()) return;
    signal(SIGKILL);
    process::abandon_thread(reader_);
}

void IsolatedCheck::signal(int signal) const {
    if (pid_ > 0) ::kill(-pid_, signal);
}

void IsolatedCheck::stop(process::StacksMoment moment, int end_signal) const {
    if (pid_ <= 0) return;
    stacks_asked_->store(static_cast<std::uint8_t>(moment));
    if (!process::request_worker_stacks(pid_, moment, end_signal)) signal(end_signal);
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
        auto pid = start_again(index, attempt, temp_dir, launcher,
                               {fds.ours, fds.theirs, fds.memfd, fds.output_write});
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
    auto stacks_asked = std::make_shared<std::atomic<std::uint8_t>>(0);
    try {
        return IsolatedCheck(pid,
                             std::thread(read_worker, position, std::string(check.name), watch,
                                         output_fd, memfd, started, channel, stacks_asked),
                             stacks_asked);
    } catch (const std::system_error& refused) {
        if (refused.code().value() != EAGAIN) {
            ::kill(-pid, SIGKILL);
            talvo_base::fail("failed to spawn thread to run test: " +
                             render_os_error(refused.code().value()));
        }
    }
    // No thread to be had: read it here, to its end, as a check runs on the
    // calling thread then.
    read_worker(position, std::string(check.name), watch, output_fd, memfd, started, channel,
                stacks_asked);
    return IsolatedCheck(pid, std::thread(), stacks_asked);
}

}  // namespace talvo_runner
