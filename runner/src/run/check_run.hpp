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
#include "process/stacks.hpp"
#include "run/completion.hpp"
#include "talvo_runner/check.hpp"

namespace talvo_runner {

class CheckScope;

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
    // already and is on its way. With `stacks`, the stacks of the check's
    // threads follow what it printed (on standard error without capture).
    std::optional<talvo_base::CapturedOutput> claim_end(
        std::optional<process::StacksMoment> stacks = std::nullopt);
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
