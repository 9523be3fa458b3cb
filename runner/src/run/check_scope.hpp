// A check's hold on the threads that work for it. Every thread that runs a
// check's code enters the check's scope through a `ScopeEntry` and leaves it
// the same way: the check's own thread (or the main thread, when the check
// runs there because no thread could be had) and every thread the check
// starts, whatever API starts it. The scope alone says which check a thread
// works for: it sets the thread's capture, its name in failure reports and
// its stack guard, keeps the check's after-result actions, and is what the
// runner's `exit`, `pthread_create` and failure observer consult. A forked
// child drops its scope at once: it is not the check.
//
// A check's end is taken once: when its function returns, when it calls
// exit, or when the scheduler stops it from outside. From then on its result
// is final: what its threads print goes to standard error as it comes, and a
// failure or an exit on a thread it started is reported there, naming the
// check, and fails the run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process/stack_guard.hpp"
#include "run/completion.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"

namespace talvo_runner {

class CheckScope {
public:
    CheckScope(const CheckDescriptor& check, std::size_t position, const CheckRunSettings& settings,
               std::shared_ptr<CompletionChannel> channel);
    CheckScope(const CheckScope&) = delete;
    CheckScope& operator=(const CheckScope&) = delete;

    const CheckDescriptor& check() const { return check_; }
    const CheckRunSettings& settings() const { return settings_; }
    const std::shared_ptr<talvo_base::CaptureBuffer>& capture() const { return capture_; }
    // The check's own thread's stack; empty once returned for reuse.
    process::ThreadStack& stack() { return stack_; }
    // The own thread's share of the scope, held here from before its start
    // until it takes it: handed over without an allocation that the thread
    // would have to free.
    std::shared_ptr<CheckScope>& share_for_thread() { return share_for_thread_; }

    // The check runs on the main thread: an exit on any of its threads
    // calls `inline_exit` instead of sending the completion.
    void run_inline(InlineExit inline_exit) { inline_exit_ = std::move(inline_exit); }
    bool runs_inline() const { return static_cast<bool>(inline_exit_); }

    // On the own thread, once the check's function has returned: takes the
    // end, runs the after-result actions and sends how the check ended.
    // Does nothing when the end was taken already (the main thread, for a
    // check run there, then waits for the run to end).
    void conclude(CheckEnd end);

    // The scheduler stops the check from outside: the captured output so
    // far, or nothing when its end was taken already.
    std::optional<talvo_base::CapturedOutput> claim_end();

    // False once the check's end was taken.
    bool running();

    // A sanitizer reported a finding on one of the check's threads: it fails
    // when it ends. Takes no lock and allocates nothing: it runs inside the
    // sanitizer's report.
    void mark_sanitizer_finding(const char* sanitizer) noexcept {
        const char* none = nullptr;
        sanitizer_finding_.compare_exchange_strong(none, sanitizer);
    }

    // The threads in the scope now, by tid: its own thread first, while it is in.
    std::vector<pid_t> thread_ids();

    // The check's temporary directory, made on its first use; a failure on
    // the calling thread when it cannot be made.
    std::string temp_dir();
    // The one it made, if any.
    std::optional<std::string> made_temp_dir();

    // For the scope's threads, through their `ScopeEntry`.
    void add_after_result(std::function<void()> action);
    void observe_failure(bool own_thread, std::string_view message, talvo_base::FailureKind kind);
    // A skip on a thread the check started: the first reason counts.
    void skip_from_thread(std::string reason);
    [[noreturn]] void exit_from(bool own_thread, int status);

private:
    friend class ScopeEntry;

    [[noreturn]] void end_by_exit(CheckEnd end);

    CheckDescriptor check_;
    std::size_t position_;
    CheckRunSettings settings_;
    std::shared_ptr<CompletionChannel> channel_;
    InlineExit inline_exit_;                              // empty unless run on the main thread
    std::shared_ptr<talvo_base::CaptureBuffer> capture_;  // null with capture off
    process::ThreadStack stack_;
    std::shared_ptr<CheckScope> share_for_thread_;

    std::atomic<const char*> sanitizer_finding_{nullptr};  // the first sanitizer's name
    // The threads in the scope, for their stacks: the own one without a lock.
    std::atomic<pid_t> own_thread_{0};
    std::mutex threads_mutex_;  // guards the one below
    std::vector<pid_t> started_threads_;
    std::mutex temp_mutex_;  // guards the one below
    std::optional<std::string> temp_dir_;

    std::mutex mutex_;  // guards the four below
    bool ended_ = false;
    bool failed_elsewhere_ = false;
    std::optional<std::string> skip_;
    std::optional<std::string> first_failure_;

    // The check's own thread alone touches these.
    std::vector<std::function<void()>> after_result_;
    std::optional<CheckEnd> pending_;  // taken, while its after-result actions run
};

// A thread's membership of a scope, for the life of the object.
class ScopeEntry {
public:
    enum class Role {
        Own,      // the check's own thread, which calls its function
        Started,  // a thread the check started
    };

    // `alt_stack` as for process::ThreadGuard. The own thread takes the
    // check's name for failure reports, and gives back the one it had when
    // the entry ends (the main thread's, for a check run there).
    ScopeEntry(std::shared_ptr<CheckScope> scope, Role role, void* alt_stack = nullptr);
    ~ScopeEntry();
    ScopeEntry(const ScopeEntry&) = delete;
    ScopeEntry& operator=(const ScopeEntry&) = delete;

    CheckScope& scope() const { return *scope_; }
    const std::shared_ptr<CheckScope>& shared_scope() const { return scope_; }
    Role role() const { return role_; }
    // Leaves the scope before the entry ends: the thread will not come back.
    void leave();
    // In a forked child: the thread no longer works for the check, and
    // keeps nothing of it but its name.
    void drop();

private:
    std::shared_ptr<CheckScope> scope_;
    Role role_;
    process::ThreadGuard guard_;
    std::optional<std::string_view> restored_name_;
    bool entered_ = true;
};

namespace check_scope {

// The entry of the calling thread; null outside checks.
ScopeEntry* current();

// A sanitizer reported a finding on the calling thread: the check it works
// for, if any, fails when it ends. Takes no lock and allocates nothing.
void sanitizer_finding(const char* sanitizer) noexcept;

// At process start: the initial thread's name, the failure observer and hold.
void start_process();

// In a forked child (the process start's fork handler): the thread that
// forked leaves its check's scope, and no thread a check started runs.
void in_forked_child();

// A failure raised on a thread that works for no running check (one
// started by a check that has ended, a pool made before the run) belongs to
// the check that receives it: its report is held back until then. A
// check's thread receives it when it comes out of code the runner called
// for the check (its function, a thread's routine, an after-result action),
// or when it is dropped there; then its report is that check's output and
// it fails the check as if raised there. One dropped elsewhere, or still
// held when the run ends (`judge_unreceived`), is a late failure.
void receive(const talvo_base::Failure& failure);
void judge_unreceived();

// True once a thread a check started failed or exited after the check's
// end, or a failure no check received was judged: the run fails.
bool failed_late();

// How many threads that checks started are still running: a run that ends
// with some must end at once, without static destructors under them.
std::size_t started_threads_running();

// For a failure that cannot unwind: what the calling thread captured, split
// at its last report, and the thread no longer captures. Nothing outside a
// capturing scope.
std::optional<talvo_base::CapturedFailure> take_for_abort();

}  // namespace check_scope
}  // namespace talvo_runner
