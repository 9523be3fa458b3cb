// What every thread of one running check shares: the check's capture and
// the way its completion reaches the scheduler. The check's own thread sets
// it; threads started while it is set inherit it, whatever API starts them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "check_run.hpp"
#include "process.hpp"
#include "talvo_base/output.hpp"

namespace talvo_runner {

struct CheckContext {
    CheckDescriptor check;
    std::size_t position = 0;
    CheckRunSettings settings;
    std::shared_ptr<CompletionChannel> channel;
    std::shared_ptr<talvo_base::CaptureBuffer> capture;  // null with capture off
    process::ThreadStack stack;                 // the check thread's, reused once it is joined
    std::atomic<bool> sent{false};              // the completion went out
    std::atomic<bool> failed_elsewhere{false};  // on a thread the check started
    std::atomic<bool> failed_after_result{false};
    std::atomic<bool> failed_here{false};  // a failure raised on the check's own thread

    // A skip on a thread the check started: the first reason counts.
    void skip_from_thread(std::string reason);
    std::optional<std::string> take_skip();

    // Sends how the check ended, unless that was sent already; true when this did.
    bool send(CheckEnd end);

private:
    std::mutex skip_mutex_;
    std::optional<std::string> skip_;
};

namespace check_context {

// The check the calling thread works for; null outside checks.
const std::shared_ptr<CheckContext>& current();
void set_current(std::shared_ptr<CheckContext> context);

// From now on a failure on any thread a check started fails the check.
void watch_failures();

}  // namespace check_context
}  // namespace talvo_runner
