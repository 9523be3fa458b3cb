// What a check on a thread reports to the runner's main thread: how it
// ended, on the completion channel, and the settings it runs with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "model/result.hpp"

namespace talvo_runner {

// What a check's thread hands back when the check ends.
struct Completion {
    std::size_t position = 0;  // in the run list
    CheckEnd end;
};

// All check threads send; the main thread receives. A wait sleeps in poll
// on an event counter that each send bumps, so that it can also wake for a
// stop request written to a pipe by a signal handler.
class CompletionChannel {
public:
    CompletionChannel();
    // Without a descriptor, for a worker: its check may close or reuse any of
    // them. Only receive_without_descriptors waits on such a channel.
    struct NoDescriptor {};
    explicit CompletionChannel(NoDescriptor) {}
    ~CompletionChannel();
    CompletionChannel(const CompletionChannel&) = delete;
    CompletionChannel& operator=(const CompletionChannel&) = delete;

    void send(Completion completion);
    Completion receive();
    // Waits on no descriptor: in a worker, whose check may close any of them.
    Completion receive_without_descriptors();
    // Waits no later than `deadline` (none: for as long as it takes); nothing
    // when it passed first, or when a stop request is waiting to be taken.
    std::optional<Completion> receive_until(
        std::optional<std::chrono::steady_clock::time_point> deadline);

    // Stop requests arrive on `fd` as one byte each, a signal's number; the
    // first one counts.
    void watch_stops(int fd);
    // The signal of a stop request not taken yet, else 0.
    int take_stop();

private:
    // The first queued completion, under the lock.
    Completion take_first();

    std::mutex mutex_;
    std::condition_variable sent_;
    // Taken from `head_` on; its room is kept, so that a sending thread
    // does not allocate (a check thread that never allocates costs no
    // allocator state).
    std::vector<Completion> queue_;
    std::size_t head_ = 0;
    bool receiver_waits_ = false;  // the queue was empty when the receiver last looked
    int event_fd_ = -1;
    int stop_fd_ = -1;
    int stop_signal_ = 0;
    bool stop_taken_ = false;
};

struct CheckRunSettings {
    bool capture = true;
    bool measure_benchmarks = false;  // false: a benchmark runs once, as a check
    std::size_t stack_bytes = 0;      // of each check's thread
    // Runs the check on the calling thread, whose stack holds at least
    // `stack_bytes`: a worker's one thread, without starting another.
    bool on_calling_thread = false;
    std::size_t attempt = 1;  // of the check in this run: 1, then 2 for its first retry
    // Where its temporary directory is made on first use; one made already
    // (a worker's, which its TMPDIR names), or empty.
    std::string_view temp_root = {};
    std::string_view temp_dir = {};
};

// Called, never to return, when a check that runs on the main thread (no
// thread to be had) calls exit on any of its threads: it records `end` and
// ends the run.
using InlineExit = std::function<void(CheckEnd end)>;

}  // namespace talvo_runner
