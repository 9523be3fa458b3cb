/*
 * Hands completions from sending threads to a receiver through a locked queue. A send notifies a
 * condition variable and, when the receiver last found the queue empty, also writes to an event
 * counter, so the receiver can sleep on either. The poll loop also collects stop requests and
 * serves raw output, then looks at the queue again.
 */
#include "run/completion.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "capture/raw_output.hpp"
#include "support/io.hpp"
#include "talvo_base/failure.hpp"

namespace talvo_runner {

CompletionChannel::CompletionChannel() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    queue_.reserve(64);
    if (event_fd_ < 0)
        talvo_base::fail("failed to create an event counter: " + render_os_error(errno));
}

CompletionChannel::~CompletionChannel() {
    if (event_fd_ >= 0) ::close(event_fd_);
}

void CompletionChannel::send(Completion completion) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(completion));
        // Read under the queue's lock: the receiver sets the flag in the same locked look, so a
        // completion is either seen there or followed by a write that ends its poll.
        wake = receiver_waits_;
    }
    sent_.notify_all();
    // A receiver that is not waiting finds the completion when it next looks.
    if (event_fd_ < 0 || !wake) return;
    const std::uint64_t one = 1;
    (void)!::write(event_fd_, &one, sizeof one);
}

Completion CompletionChannel::take_first() {
    // Needs a non-empty queue. With two queued, head_ goes 0, 1, 2; at 2 the vector is cleared and
    // head_ returns to 0.
    Completion completion = std::move(queue_[head_++]);
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    }
    return completion;
}

Completion CompletionChannel::receive() {
    while (true) {
        if (std::optional<Completion> completion = receive_until(std::nullopt))
            return std::move(*completion);
    }
}

Completion CompletionChannel::receive_without_descriptors() {
    std::unique_lock lock(mutex_);
    sent_.wait(lock, [this] { return head_ < queue_.size(); });
    return take_first();
}

std::optional<Completion> CompletionChannel::receive_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (true) {
        {
            std::lock_guard lock(mutex_);
            receiver_waits_ = head_ == queue_.size();
            if (!receiver_waits_) return take_first();
            // Checked after the queue, so queued completions go out ahead of a stop.
            if (stop_signal_ != 0 && !stop_taken_) return std::nullopt;
        }
        int timeout_ms = -1;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) return std::nullopt;
            // Rounded up, so that the wait does not end just short of the deadline.
            const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeout_ms = static_cast<int>(std::min<decltype(millis)>(millis, 1 << 30));
        }
        // Checks' raw output, while no reader thread takes it.
        const int raw_fd = raw_output::unserved_fd();
        // poll skips entries whose descriptor is negative.
        pollfd polled[3] = {{event_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {raw_fd, POLLIN, 0}};
        // A timeout or an interrupted poll loops back, and the deadline check above decides.
        if (::poll(polled, 3, timeout_ms) <= 0) continue;
        if (raw_fd >= 0 && polled[2].revents != 0) raw_output::serve();
        if (polled[0].revents != 0) {
            // Reading resets the counter; otherwise the next poll would return at once.
            std::uint64_t count = 0;
            (void)!::read(event_fd_, &count, sizeof count);
        }
        if (stop_fd_ >= 0 && polled[1].revents != 0) {
            unsigned char number = 0;
            if (::read(stop_fd_, &number, 1) == 1 && number != 0) {
                std::lock_guard lock(mutex_);
                if (stop_signal_ == 0) stop_signal_ = number;
            }
        }
    }
}

void CompletionChannel::watch_stops(int fd) {
    stop_fd_ = fd;
}

int CompletionChannel::take_stop() {
    std::lock_guard lock(mutex_);
    if (stop_signal_ == 0 || stop_taken_) return 0;
    // The signal stays stored, so later bytes are read but cannot raise a second stop.
    stop_taken_ = true;
    return stop_signal_;
}

}  // namespace talvo_runner
