#include "run/check_run.hpp"

#include <cxxabi.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "capture/capture.hpp"
#include "capture/raw_output.hpp"
#include "model/bench.hpp"
#include "process/end.hpp"
#include "process/signal_mask.hpp"
#include "process/stack_guard.hpp"
#include "process/stacks.hpp"
#include "run/check_scope.hpp"
#include "start.hpp"
#include "support/exception_type.hpp"
#include "support/io.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "talvo_runner/skip.hpp"

namespace talvo_runner {
namespace {

// A program that starts a check has the runner's process start (start.cpp),
// whatever else of the runner it links.
[[gnu::used]] void (*const keep_start)() = ensure_started;

// An exception that escaped the check, reported at the check's own position:
// where it was thrown is no longer known.
std::string report_escaped_exception(const CheckDescriptor& check, std::string_view what) {
    std::string message =
        "uncaught exception of type `" + talvo_base::current_exception_type() + "`";
    if (!what.empty()) {
        message += ": ";
        message += what;
    }
    talvo_base::report_failure(
        message,
        talvo_base::SourcePosition{check.site.source_path,
                                   static_cast<std::uint_least32_t>(check.site.start_line),
                                   static_cast<std::uint_least32_t>(check.site.start_col)});
    return message;
}

// Runs a check's function, or a benchmark's under `bencher`.
CheckResult call(const CheckDescriptor& check, Bencher& bencher) {
    if (check.bench_fn == nullptr) return check.check_fn();
    check.bench_fn(bencher);
    return {};
}

// Calls the check and records how it ended. pthread_exit and cancellation
// unwind as an exception without an object: the handler of
// abi::__forced_unwind binds its reference to none, which UBSan's null check
// would report (so in execute_check).
__attribute__((no_sanitize("null"))) CheckEnd invoke(const CheckDescriptor& check,
                                                     const CheckRunSettings& settings) {
    const bool measured = check.bench_fn != nullptr && settings.measure_benchmarks;
    Bencher bencher(measured ? Bencher::Mode::Measured : Bencher::Mode::Once);
    CheckEnd end;
    const auto start = std::chrono::steady_clock::now();
    try {
        CheckResult result = call(check, bencher);
        if (!result) {
            end.failure = result.error();
            talvo_base::print_stderr("Error: " + *end.failure + "\n");
        }
    } catch (const talvo_base::Failure& failure) {
        check_scope::receive(failure);
        end.failure = failure.message;
    } catch (const Skipped& skipped) {
        end.skipped = skipped.reason;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& exception) {
        end.failure = report_escaped_exception(check, exception.what());
    } catch (...) {
        end.failure = report_escaped_exception(check, {});
    }
    end.elapsed = std::chrono::steady_clock::now() - start;
    if (measured && !end.failure && !end.skipped) end.measurement = summarize(bencher.samples());
    return end;
}

// The check's life on whichever thread runs it, entered in its scope.
__attribute__((no_sanitize("null"))) void execute_check(ScopeEntry& entry) {
    CheckScope& scope = entry.scope();
    CheckEnd end;
    try {
        end = invoke(scope.check(), scope.settings());
    } catch (abi::__forced_unwind&) {
        // pthread_exit (or a cancellation) of the check's own thread ends the
        // check as it ends an isolated one, whose thread is its process's
        // only one: as an exit with status 0. The thread stays, as after exit.
        if (check_scope::current() == &entry) scope.exit_from(true, 0);
        throw;
    }
    // A forked child that came back from the check's function is not the
    // check: it ends as a program ends when main returns.
    if (check_scope::current() != &entry) process::end(end.failure ? process::FAILED_STATUS : 0);
    scope.conclude(std::move(end));
}

void* check_thread_main(void* argument) {
    std::shared_ptr<CheckScope> scope =
        std::move(static_cast<CheckScope*>(argument)->share_for_thread());
    ScopeEntry entry(scope, ScopeEntry::Role::Own, scope->stack().alt());
    // The system keeps at most 15 bytes of a thread's name.
    std::string short_name(scope->check().name.substr(0, 15));
    pthread_setname_np(pthread_self(), short_name.c_str());
    execute_check(entry);
    return nullptr;
}

}  // namespace

StartedCheck::StartedCheck(std::shared_ptr<CheckScope> scope, std::optional<pthread_t> thread)
    : scope_(std::move(scope)), thread_(thread) {}

StartedCheck::StartedCheck(StartedCheck&& other) noexcept
    : scope_(std::move(other.scope_)), thread_(std::exchange(other.thread_, std::nullopt)) {}

StartedCheck::~StartedCheck() {
    abandon();
}

void StartedCheck::abandon() {
    if (thread_) process::abandon_thread(*thread_);
    thread_.reset();
}

std::optional<talvo_base::CapturedOutput> StartedCheck::claim_end(
    std::optional<process::StacksMoment> stacks) {
    // Taken while the check still runs: its threads are where it hangs.
    std::string text;
    if (stacks && scope_->running()) text = process::thread_stacks(scope_->thread_ids(), *stacks);
    std::optional<talvo_base::CapturedOutput> output = scope_->claim_end();
    if (output && !text.empty()) {
        if (scope_->capture()) {
            output->append(text);
        } else {
            (void)talvo_base::write_all(talvo_base::stderr_descriptor(), text);
        }
    }
    return output;
}

std::optional<std::string> StartedCheck::temp_dir() const {
    return scope_->made_temp_dir();
}

void StartedCheck::join() {
    if (!thread_) return;
    // The thread has sent its completion, but code of the check's may still
    // run on it (thread-local destructors) and write to descriptor 1 or 2,
    // which no reader may be taking: it is served while the join waits. (By
    // the realtime clock: the monotonic join is one the thread sanitizer
    // does not know.)
    while (true) {
        timespec soon{};
        ::clock_gettime(CLOCK_REALTIME, &soon);
        soon.tv_nsec += 10'000'000;
        if (soon.tv_nsec >= 1'000'000'000) {
            soon.tv_nsec -= 1'000'000'000;
            ++soon.tv_sec;
        }
        if (::pthread_timedjoin_np(*thread_, nullptr, &soon) != ETIMEDOUT) break;
        raw_output::serve_if_holding();
    }
    thread_.reset();
    process::return_thread_stack(std::exchange(scope_->stack(), {}));
}

namespace {

// What every check thread starts with. Setting the signal mask allocates, so
// the attributes of threads on the runner's own stacks are made once for each
// thread that starts checks, each start giving only its stack.
class CheckThreadAttributes {
public:
    CheckThreadAttributes() {
        pthread_attr_init(&attributes_);
        // Not the mask of the thread that starts it, one of the runner's own.
        pthread_attr_setsigmask_np(&attributes_, &process::check_signal_mask());
    }
    ~CheckThreadAttributes() { pthread_attr_destroy(&attributes_); }
    CheckThreadAttributes(const CheckThreadAttributes&) = delete;
    CheckThreadAttributes& operator=(const CheckThreadAttributes&) = delete;

    pthread_attr_t& attributes() { return attributes_; }

private:
    pthread_attr_t attributes_{};
};

// Runs the check on the calling thread, under its own name, and comes back
// under the thread's.
StartedCheck run_here(std::shared_ptr<CheckScope> scope, InlineExit inline_exit) {
    raw_output::before_running_here();
    scope->run_inline(std::move(inline_exit));
    sigset_t runner_mask;
    ::pthread_sigmask(SIG_SETMASK, &process::check_signal_mask(), &runner_mask);
    {
        ScopeEntry entry(scope, ScopeEntry::Role::Own);
        execute_check(entry);
    }
    ::pthread_sigmask(SIG_SETMASK, &runner_mask, nullptr);
    return StartedCheck(std::move(scope), std::nullopt);
}

}  // namespace

StartedCheck start_check(const CheckDescriptor& check, std::size_t position,
                         const CheckRunSettings& settings,
                         std::shared_ptr<CompletionChannel> channel, InlineExit inline_exit) {
    auto scope = std::make_shared<CheckScope>(check, position, settings, std::move(channel));
    capture_hooks::check_starts(scope->capture());

    if (settings.on_calling_thread) return run_here(std::move(scope), std::move(inline_exit));

    process::ThreadStack& stack = scope->stack();
    stack = process::take_thread_stack(settings.stack_bytes);
    pthread_t thread{};
    scope->share_for_thread() = scope;
    int error = 0;
    if (stack.low != nullptr) {
        thread_local CheckThreadAttributes kept;
        pthread_attr_t& attributes = kept.attributes();
        pthread_attr_setstack(&attributes, stack.low, stack.size);
        error = pthread_create(&thread, &attributes, check_thread_main, scope.get());
    } else {
        CheckThreadAttributes attributes;
        pthread_attr_setstacksize(&attributes.attributes(), settings.stack_bytes);
        error = pthread_create(&thread, &attributes.attributes(), check_thread_main, scope.get());
    }
    if (error == 0) return StartedCheck(std::move(scope), thread);

    scope->share_for_thread().reset();
    process::return_thread_stack(std::exchange(stack, {}));
    if (error != EAGAIN)
        talvo_base::fail("failed to spawn thread to run test: " + render_os_error(error));
    // No thread to be had: run it here.
    return run_here(std::move(scope), std::move(inline_exit));
}

}  // namespace talvo_runner
