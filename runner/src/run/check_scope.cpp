#include "run/check_scope.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "run/temp_dir.hpp"
#include "support/io.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "talvo_runner/skip.hpp"

namespace talvo_runner {
namespace {

thread_local ScopeEntry* current_entry = nullptr;

std::atomic<bool> late_failure{false};
std::atomic<std::size_t> started_running{0};

// A thread whose check has ended by its exit: it waits for the process to
// end with the run.
[[noreturn]] void park() {
    while (true) ::pause();
}

// What a thread a check started did after the check's end: it fails the run.
void report_late(const CheckScope& scope, std::string_view what) {
    late_failure = true;
    std::string note = "note: a thread started by ";
    note += scope.check().name;
    note += ' ';
    note += what;
    note += " after that check had ended\n";
    (void)talvo_base::write_all(talvo_base::stderr_descriptor(), note);
}

void observe(std::string_view message, talvo_base::FailureKind kind) {
    if (ScopeEntry* entry = current_entry)
        entry->scope().observe_failure(entry->role() == ScopeEntry::Role::Own, message, kind);
}

// The report of a failure raised on a thread that worked for no running
// check, until a check receives the failure or it is judged late.
class HeldFailure final : public talvo_base::HeldReport {
public:
    // `origin`: the check that started the raising thread; empty for none.
    explicit HeldFailure(std::string origin) : origin_(std::move(origin)) {}
    HeldFailure(const HeldFailure&) = delete;
    HeldFailure& operator=(const HeldFailure&) = delete;
    // Dropped: received by the check whose thread drops it, if one runs.
    ~HeldFailure() override { settle(); }

    // On a thread it reached.
    void settle() {
        if (settled_.exchange(true)) return;
        ScopeEntry* entry = current_entry;
        if (entry == nullptr || !entry->scope().running()) {
            judge_late();
            return;
        }
        talvo_base::write_report(std::move(report));
        observe(message, talvo_base::FailureKind::Fatal);
    }

    // At the run's end: no check will receive it.
    void judge_now() {
        if (!settled_.exchange(true)) judge_late();
    }

private:
    void judge_late() {
        late_failure = true;
        std::string text = std::move(report);
        if (origin_.empty()) {
            text +=
                "note: a thread that works for no check panicked, and no check received the "
                "failure\n";
        } else {
            text +=
                "note: a thread started by " + origin_ + " panicked after that check had ended\n";
        }
        (void)talvo_base::write_all(talvo_base::stderr_descriptor(), text);
    }

    std::string origin_;
    std::atomic<bool> settled_{false};
};

std::mutex held_mutex;
std::vector<std::weak_ptr<HeldFailure>> held_failures;  // guarded by held_mutex

// On the failing thread: holds the report of one that works for no running
// check. The initial thread's failures are its check's or the run's own, a
// check's own thread's (in its after-result actions) its check's.
std::shared_ptr<talvo_base::HeldReport> hold_failure() {
    if (::gettid() == ::getpid()) return nullptr;
    std::string origin;
    if (ScopeEntry* entry = current_entry) {
        if (entry->role() == ScopeEntry::Role::Own || entry->scope().running()) return nullptr;
        origin = entry->scope().check().name;
    }
    auto held = std::make_shared<HeldFailure>(std::move(origin));
    std::lock_guard lock(held_mutex);
    std::erase_if(held_failures,
                  [](const std::weak_ptr<HeldFailure>& kept) { return kept.expired(); });
    held_failures.push_back(held);
    return held;
}

}  // namespace

CheckScope::CheckScope(const CheckDescriptor& check, std::size_t position,
                       const CheckRunSettings& settings, std::shared_ptr<CompletionChannel> channel)
    : check_(check), position_(position), settings_(settings), channel_(std::move(channel)) {
    if (settings_.capture)
        capture_ = std::make_shared<talvo_base::CaptureBuffer>(std::string(check_.name));
}

std::string CheckScope::temp_dir() {
    const std::lock_guard lock(temp_mutex_);
    if (temp_dir_) return *temp_dir_;
    if (!settings_.temp_dir.empty()) return std::string(settings_.temp_dir);
    auto made = make_temp_dir(settings_.temp_root);
    if (!made)
        talvo_base::fail("cannot create the check's temporary directory under \"" +
                         std::string(settings_.temp_root) + "\": " + render_os_error(made.error()));
    temp_dir_ = std::move(*made);
    return *temp_dir_;
}

std::vector<pid_t> CheckScope::thread_ids() {
    std::vector<pid_t> tids;
    if (const pid_t own = own_thread_.load(std::memory_order_relaxed)) tids.push_back(own);
    const std::lock_guard lock(threads_mutex_);
    tids.insert(tids.end(), started_threads_.begin(), started_threads_.end());
    return tids;
}

std::optional<std::string> CheckScope::made_temp_dir() {
    const std::lock_guard lock(temp_mutex_);
    return temp_dir_;
}

void CheckScope::conclude(CheckEnd end) {
    // Text the check left in C stdio's buffers, and its raw output so far.
    capture_hooks::check_ends(capture_.get());
    if (const char* sanitizer = sanitizer_finding_.load()) {
        observe_failure(false,
                        std::string(sanitizer) +
                            " reported a finding while the check ran; its report is in the "
                            "check's output",
                        talvo_base::FailureKind::NonFatal);
    }
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        taken = !ended_;
        if (taken) {
            ended_ = true;
            end.failed_elsewhere = failed_elsewhere_;
            if (!end.failure && !end.skipped) end.skipped = std::move(skip_);
            // A failure the check raised before it skipped, even one it
            // caught, still fails it.
            if (end.skipped && first_failure_) end.failed_elsewhere = true;
            end.first_failure = std::move(first_failure_);
            if (capture_) end.output = capture_->close();
        }
    }
    if (!taken) {
        // An exit on another of its threads took the end; on the main
        // thread, that exit is ending the run.
        if (runs_inline()) park();
        return;
    }
    pending_ = std::move(end);
    for (auto& action : std::exchange(after_result_, {})) {
        try {
            action();
        } catch (const talvo_base::Failure& failure) {
            check_scope::receive(failure);
            pending_->failed_after_result = true;
        } catch (const Skipped& skipped) {
            // Ends that action, as a skip ends a check; the result says so
            // unless something failed.
            if (!pending_->skipped) pending_->skipped = skipped.reason;
        }
    }
    CheckEnd sent = std::move(*pending_);
    pending_.reset();
    channel_->send(Completion{position_, std::move(sent)});
}

bool CheckScope::running() {
    std::lock_guard lock(mutex_);
    return !ended_;
}

std::optional<talvo_base::CapturedOutput> CheckScope::claim_end() {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return std::nullopt;
        ended_ = true;
    }
    capture_hooks::check_stopped(capture_.get());
    return capture_ ? capture_->close() : talvo_base::CapturedOutput();
}

void CheckScope::add_after_result(std::function<void()> action) {
    // Those added while they run are dropped, as they were added too late.
    if (!pending_) after_result_.push_back(std::move(action));
}

void CheckScope::skip_from_thread(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!skip_) skip_ = std::move(reason);
}

void CheckScope::observe_failure(bool own_thread, std::string_view message,
                                 talvo_base::FailureKind kind) {
    const bool goes_on = kind == talvo_base::FailureKind::NonFatal;
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            if (!first_failure_) first_failure_.emplace(message);
            // The own thread's fatal failure ends its function, which says
            // so; any other is known only here.
            if (!own_thread || goes_on) failed_elsewhere_ = true;
            return;
        }
    }
    // The own thread's later failures belong to its after-result actions,
    // or to a check that a stop failed already. A fatal one in an action is
    // caught there; one that lets the action go on is marked here.
    if (!own_thread) {
        report_late(*this, "panicked");
    } else if (goes_on && pending_) {
        pending_->failed_after_result = true;
    }
}

void CheckScope::exit_from(bool own_thread, int status) {
    if (own_thread && pending_) {
        // In an after-result action: the end was taken, not sent yet.
        CheckEnd end = std::move(*pending_);
        pending_.reset();
        end.stop = CheckEnd::Exited{status};
        end_by_exit(std::move(end));
    }
    capture_hooks::check_ends(capture_.get());
    CheckEnd end;
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            ended_ = true;
            end.stop = CheckEnd::Exited{status};
            if (capture_) end.output = capture_->close();
        }
    }
    if (end.stopped()) end_by_exit(std::move(end));
    if (!own_thread) report_late(*this, "exited with status " + std::to_string(status));
    park();
}

void CheckScope::end_by_exit(CheckEnd end) {
    if (runs_inline()) {
        // Whichever thread exits completes the run, as the main thread would.
        if (ScopeEntry* entry = current_entry) entry->leave();
        inline_exit_(std::move(end));
        std::abort();  // not reached: the handler ends the process
    }
    channel_->send(Completion{position_, std::move(end)});
    park();
}

ScopeEntry::ScopeEntry(std::shared_ptr<CheckScope> scope, Role role, void* alt_stack)
    : scope_(std::move(scope)), role_(role), guard_(alt_stack) {
    talvo_base::set_thread_capture(scope_->capture().get());
    if (role_ == Role::Own) {
        if (scope_->runs_inline()) restored_name_.emplace(talvo_base::thread_name());
        talvo_base::set_thread_name(scope_->check().name);
        scope_->own_thread_.store(::gettid(), std::memory_order_relaxed);
    } else {
        ++started_running;
        const std::lock_guard lock(scope_->threads_mutex_);
        scope_->started_threads_.push_back(::gettid());
    }
    current_entry = this;
}

ScopeEntry::~ScopeEntry() {
    leave();
}

void ScopeEntry::leave() {
    if (!entered_) return;
    entered_ = false;
    current_entry = nullptr;
    talvo_base::set_thread_capture(nullptr);
    if (restored_name_) talvo_base::set_thread_name(*restored_name_);
    if (role_ == Role::Own) {
        scope_->own_thread_.store(0, std::memory_order_relaxed);
    } else {
        --started_running;
        const pid_t tid = ::gettid();
        const std::lock_guard lock(scope_->threads_mutex_);
        std::erase(scope_->started_threads_, tid);
    }
}

void ScopeEntry::drop() {
    entered_ = false;
    current_entry = nullptr;
    talvo_base::set_thread_capture(nullptr);
}

namespace check_scope {

ScopeEntry* current() {
    return current_entry;
}

void start_process() {
    talvo_base::set_thread_name("main");
    talvo_base::set_failure_observer(observe);
    talvo_base::set_failure_hold(hold_failure);
}

void in_forked_child() {
    if (ScopeEntry* entry = current_entry) entry->drop();
    started_running = 0;
}

void receive(const talvo_base::Failure& failure) {
    if (failure.held) static_cast<HeldFailure&>(*failure.held).settle();
}

void judge_unreceived() {
    std::vector<std::shared_ptr<HeldFailure>> still_held;
    {
        std::lock_guard lock(held_mutex);
        for (const std::weak_ptr<HeldFailure>& kept : std::exchange(held_failures, {}))
            if (auto held = kept.lock()) still_held.push_back(std::move(held));
    }
    for (const auto& held : still_held) held->judge_now();
}

bool failed_late() {
    return late_failure;
}

std::size_t started_threads_running() {
    return started_running;
}

std::optional<talvo_base::CapturedFailure> take_for_abort() {
    if (!talvo_base::thread_capture()) return std::nullopt;
    talvo_base::CapturedFailure taken = talvo_base::take_captured_failure();
    talvo_base::set_thread_capture(nullptr);
    return taken;
}

}  // namespace check_scope
}  // namespace talvo_runner

namespace talvo_runner::check_scope {

void sanitizer_finding(const char* sanitizer) noexcept {
    if (ScopeEntry* entry = current()) entry->scope().mark_sanitizer_finding(sanitizer);
}

}  // namespace talvo_runner::check_scope
