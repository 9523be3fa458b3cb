// Running one check: its thread, its capture, and the completion message,
// how the check ended, that it sends to the runner's main thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "talvo_runner/check.hpp"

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

class CheckScope;

// Called, never to return, when a check that runs on the main thread (no
// thread to be had) calls exit on any of its threads: it records `end` and
// ends the run.
using InlineExit = std::function<void(CheckEnd end)>;

// A check that was started on a thread of its own, or run to its end on the
// calling thread when the system had no thread to give ("would block").
class StartedCheck {
public:
    StartedCheck(std::shared_ptr<CheckScope> scope, std::optional<pthread_t> thread);
    // A moved-from check owns no thread: only one owner may join or detach it.
    StartedCheck(StartedCheck&& other) noexcept;
    StartedCheck& operator=(StartedCheck&&) = delete;
    StartedCheck(const StartedCheck&) = delete;
    StartedCheck& operator=(const StartedCheck&) = delete;
    ~StartedCheck();

    // Waits for the thread, which has sent its completion, to end.
    void join();
    // Lets the thread end with the process: it will not end by itself.
    void abandon();
    // Takes the check's end away from its thread, which will then never send
    // it: the captured output so far, or nothing when the completion was sent
    // already and is on its way.
    std::optional<talvo_base::CapturedOutput> claim_end();
    // The temporary directory the check made, if it asked for one.
    std::optional<std::string> temp_dir() const;

private:
    std::shared_ptr<CheckScope> scope_;
    std::optional<pthread_t> thread_;
};

// Starts `check`; its completion arrives on `channel`, unless it runs on the
// calling thread and exits, which calls `inline_exit`. A refusal other than
// "would block" raises a failure on the calling (main) thread.
StartedCheck start_check(const CheckDescriptor& check, std::size_t position,
                         const CheckRunSettings& settings,
                         std::shared_ptr<CompletionChannel> channel, InlineExit inline_exit);

}  // namespace talvo_runner
