// The process-wide entry points a check's code can reach whatever API it
// uses: thread creation, so that every thread a check starts shares its
// capture and its stack guard and fails the check rather than the process;
// and exit/quick_exit, so that a check that calls them fails alone instead of
// ending the run. Each forwards to the next definition (the C library's, or a
// sanitizer's) when no check is involved.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "capture.hpp"
#include "check_context.hpp"
#include "process.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_runner/skip.hpp"

namespace talvo_runner {
namespace {

thread_local std::shared_ptr<CheckContext> current_context;
// Set on threads a check started, not on the check's own.
thread_local bool started_by_check = false;

// A failure on a thread the check started fails the check, even when the
// thread's API keeps the failure to itself (std::async's future).
void on_failure() {
    if (!current_context) return;
    if (started_by_check) {
        current_context->failed_elsewhere = true;
    } else {
        current_context->failed_here = true;
    }
}

template <class Function>
Function next_definition(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) std::abort();
    return reinterpret_cast<Function>(found);
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// True when `function` is defined in the object that defines this file's code.
bool in_this_object(CreateFn function) {
    if (function == nullptr) return false;
    Dl_info found{};
    Dl_info ours{};
    return ::dladdr(reinterpret_cast<void*>(function), &found) != 0 &&
           ::dladdr(reinterpret_cast<void*>(&in_this_object), &ours) != 0 &&
           found.dli_fbase == ours.dli_fbase;
}
using ExitFn = void (*)(int);

// A thread started on behalf of a check, and what it inherits.
struct Start {
    void* (*routine)(void*);
    void* argument;
    std::shared_ptr<CheckContext> context;
    std::shared_ptr<talvo_base::CaptureBuffer> capture;
};

void* start_inherited(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    process::ThreadGuard guard;
    talvo_base::set_thread_capture(start->capture);
    check_context::set_current(start->context);
    started_by_check = true;
    void* result = nullptr;
    try {
        result = start->routine(start->argument);
    } catch (abi::__forced_unwind&) {
        throw;  // pthread_exit and cancellation end the thread as they should
    } catch (const talvo_base::Failure&) {
        // Reported where it was raised; it ends this thread and fails the check.
        start->context->failed_elsewhere = true;
    } catch (const Skipped& skipped) {
        start->context->skip_from_thread(skipped.reason);
    }
    check_context::set_current(nullptr);
    talvo_base::set_thread_capture(nullptr);
    return result;
}

// A check's thread that asked to end the process: the check fails with the
// status, and the thread waits for the process to end with the run.
void exit_from_check(int status) {
    const std::shared_ptr<CheckContext>& context = current_context;
    if (!context) return;
    CheckEnd end;
    end.stop = CheckEnd::Stop::Exited;
    end.stop_code = status;
    if (context->capture) {
        capture_hooks::check_ends(context->capture.get());
        end.output = context->capture->take();
    }
    (void)context->send(std::move(end));
    while (true) ::pause();
}

}  // namespace

bool CheckContext::send(CheckEnd end) {
    if (sent.exchange(true)) return false;
    channel->send(Completion{position, std::move(end)});
    return true;
}

void CheckContext::skip_from_thread(std::string reason) {
    const std::scoped_lock lock(skip_mutex_);
    if (!skip_) skip_ = std::move(reason);
}

std::optional<std::string> CheckContext::take_skip() {
    const std::scoped_lock lock(skip_mutex_);
    return std::move(skip_);
}

namespace check_context {

const std::shared_ptr<CheckContext>& current() {
    return current_context;
}

void set_current(std::shared_ptr<CheckContext> context) {
    current_context = std::move(context);
}

void watch_failures() {
    talvo_base::set_failure_observer(on_failure);
}

}  // namespace check_context
}  // namespace talvo_runner

extern "C" {

// A sanitizer runtime linked into the executable (clang's default) defines
// its thread-creation interceptor here too, under this name; it must see
// every thread, and the next definition after ours would skip it. A runtime
// in a shared library (GCC's) is found as the next definition anyway.
int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                   void* argument) {
    static const auto next =
        talvo_runner::in_this_object(__interceptor_pthread_create)
            ? __interceptor_pthread_create
            : talvo_runner::next_definition<talvo_runner::CreateFn>("pthread_create");
    const auto& context = talvo_runner::check_context::current();
    if (!context) return next(thread, attributes, routine, argument);
    auto* start = new (std::nothrow)
        talvo_runner::Start{routine, argument, context, talvo_base::thread_capture()};
    if (start == nullptr) return EAGAIN;
    const int error = next(thread, attributes, talvo_runner::start_inherited, start);
    if (error != 0) delete start;
    return error;
}

void exit(int status) noexcept {
    talvo_runner::exit_from_check(status);
    static const auto next = talvo_runner::next_definition<talvo_runner::ExitFn>("exit");
    next(status);
    __builtin_unreachable();
}

void quick_exit(int status) noexcept {
    talvo_runner::exit_from_check(status);
    static const auto next = talvo_runner::next_definition<talvo_runner::ExitFn>("quick_exit");
    next(status);
    __builtin_unreachable();
}

}  // extern "C"
