#include "capture/raw_output.hpp"

#include "process/signal_mask.hpp"
#include "support/retry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <vector>

namespace talvo_runner::raw_output {
namespace {

constexpr std::size_t CHUNK = 65536;
// A drain stops after this much, so that a writer that never pauses cannot
// hold a check's end; the reader thread takes the rest.
constexpr std::size_t DRAIN_LIMIT = std::size_t{1} << 20;

struct ChannelState {
    std::mutex mutex;
    int read_fd = -1;
    int write_fd = -1;
    int stop_fd = -1;  // the reader's sign to end
    pthread_t reader{};
    std::atomic<bool> installed{false};
    // Started when the channel first holds bytes that no check's end takes:
    // a thread that only waits makes every thread start and end in the
    // process cost the system more.
    std::atomic<bool> reading{false};
    // The captures of the checks that run, in start order.
    std::vector<std::shared_ptr<talvo_base::CaptureBuffer>> running;
    char buffer[CHUNK];
};

// Never destroyed: the reader thread and late writers outlive the run.
ChannelState& state() {
    static auto* const channel = new ChannelState;
    return *channel;
}

void deliver(ChannelState& channel, std::string_view bytes) {
    if (channel.running.size() == 1) {
        channel.running.front()->append(bytes);
    } else {
        (void)talvo_base::write_all(talvo_base::stderr_descriptor(), bytes);
    }
}

// Reads what the channel holds now; false once every writer has gone.
bool drain_locked(ChannelState& channel) {
    std::size_t total = 0;
    while (total < DRAIN_LIMIT) {
        const ssize_t n = retry_interrupted("read", [&] {
                              return ::read(channel.read_fd, channel.buffer, CHUNK);
                          }).value_or(-1);
        if (n > 0) {
            deliver(channel, std::string_view(channel.buffer, static_cast<std::size_t>(n)));
            total += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < CHUNK) return true;
            continue;
        }
        return n < 0;
    }
    return true;
}

void* read_channel(void*) {
    process::block_runner_signals(false);
    ChannelState& channel = state();
    pollfd polled[2] = {{channel.read_fd, POLLIN, 0}, {channel.stop_fd, POLLIN, 0}};
    while (true) {
        if (!retry_interrupted("poll", [&] { return ::poll(polled, 2, -1); })) return nullptr;
        const std::lock_guard lock(channel.mutex);
        if (!drain_locked(channel) || polled[1].revents != 0) return nullptr;
    }
}

void drain_now(ChannelState& channel) {
    const std::lock_guard lock(channel.mutex);
    (void)drain_locked(channel);
}

// Starts the reader once; false when no thread can be had (yet).
bool start_reader(ChannelState& channel) {
    const std::lock_guard lock(channel.mutex);
    if (channel.reading.load(std::memory_order_relaxed)) return true;
    if (::pthread_create(&channel.reader, nullptr, read_channel, nullptr) != 0) return false;
    channel.reading.store(true, std::memory_order_relaxed);
    return true;
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) (void)::close(fd);
}

// Whatever a check did to 1 and 2 (dup2, close, a direct system call) is
// undone: two system calls per check start, where counting the changes
// would need every way of making them.
void put_channel_back(const ChannelState& channel) {
    (void)::dup2(channel.write_fd, STDOUT_FILENO);
    (void)::dup2(channel.write_fd, STDERR_FILENO);
}

}  // namespace

Channel::Channel() {
    ChannelState& channel = state();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    channel.read_fd = fds[0];
    channel.write_fd = fds[1];
    channel.stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (channel.stop_fd < 0) {
        close_all({channel.read_fd, channel.write_fd});
        return;
    }
    put_channel_back(channel);
    channel.installed.store(true, std::memory_order_relaxed);
}

Channel::~Channel() {
    ChannelState& channel = state();
    if (!channel.installed.load(std::memory_order_relaxed)) return;
    drain();
    channel.installed.store(false, std::memory_order_relaxed);
    (void)::dup2(talvo_base::stdout_descriptor(), STDOUT_FILENO);
    (void)::dup2(talvo_base::stderr_descriptor(), STDERR_FILENO);
    // The reader ends with the run, after what has come so far. The read
    // end stays open: a process a check left may still hold the pipe, and
    // should not die of it before the runner does.
    if (channel.reading.load(std::memory_order_relaxed)) {
        const std::uint64_t one = 1;
        (void)!::write(channel.stop_fd, &one, sizeof one);
        ::pthread_join(channel.reader, nullptr);
    } else {
        drain_now(channel);
    }
    close_all({channel.write_fd, channel.stop_fd});
}

int unserved_fd() {
    const ChannelState& channel = state();
    if (!channel.installed.load(std::memory_order_relaxed) ||
        channel.reading.load(std::memory_order_relaxed))
        return -1;
    return channel.read_fd;
}

void serve() {
    ChannelState& channel = state();
    if (channel.installed.load(std::memory_order_relaxed) && !start_reader(channel))
        drain_now(channel);
}

void serve_if_holding() {
    const int fd = unserved_fd();
    if (fd < 0) return;
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, 0) == 1) serve();
}

void before_running_here() {
    ChannelState& channel = state();
    if (!channel.installed.load(std::memory_order_relaxed) || start_reader(channel)) return;
    // No reader, and this thread will not read while the check runs: the
    // channel comes off 1 and 2 for the rest of the run, as when a run
    // cannot have it at all.
    drain_now(channel);
    channel.installed.store(false, std::memory_order_relaxed);
    (void)::dup2(talvo_base::stdout_descriptor(), STDOUT_FILENO);
    (void)::dup2(talvo_base::stderr_descriptor(), STDERR_FILENO);
    const std::lock_guard lock(channel.mutex);
    (void)drain_locked(channel);
    channel.running.clear();
}

void Channel::drain() {
    ChannelState& channel = state();
    if (channel.installed.load(std::memory_order_relaxed)) drain_now(channel);
}

void drain_before_exit() {
    ChannelState& channel = state();
    if (!channel.installed.load(std::memory_order_relaxed)) return;
    // The reader may be handing bytes on; a reader stuck for longer is left.
    for (int tries = 0; tries < 100; ++tries) {
        if (channel.mutex.try_lock()) {
            (void)drain_locked(channel);
            channel.mutex.unlock();
            return;
        }
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

void check_starts(const std::shared_ptr<talvo_base::CaptureBuffer>& capture) {
    ChannelState& channel = state();
    if (capture == nullptr || !channel.installed.load(std::memory_order_relaxed)) return;
    put_channel_back(channel);
    const std::lock_guard lock(channel.mutex);
    channel.running.push_back(capture);
}

void check_ends(const talvo_base::CaptureBuffer* capture) {
    ChannelState& channel = state();
    if (capture == nullptr || !channel.installed.load(std::memory_order_relaxed)) return;
    const std::lock_guard lock(channel.mutex);
    const auto found = std::ranges::find(channel.running, capture,
                                         &std::shared_ptr<talvo_base::CaptureBuffer>::get);
    if (found == channel.running.end()) return;
    (void)drain_locked(channel);
    channel.running.erase(found);
}

}  // namespace talvo_runner::raw_output
