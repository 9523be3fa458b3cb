// The process-wide entry points a check's code can reach whatever API it
// uses: thread creation, so that every thread a check starts shares its
// capture and its stack guard and fails the check rather than the process;
// and exit/quick_exit, so that a check that calls them fails alone instead of
// ending the run. Each asks the calling thread's check scope alone, and
// forwards to the next definition (the C library's, or a sanitizer's) when
// the thread works for no check.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "check_scope.hpp"
#include "next_definition.hpp"
#include "process.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_runner/skip.hpp"

namespace talvo_runner {
namespace {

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

// A thread started on behalf of a check, and the scope it enters.
struct Start {
    void* (*routine)(void*);
    void* argument;
    std::shared_ptr<CheckScope> scope;
};

void* start_inherited(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    ScopeEntry entry(std::move(start->scope), ScopeEntry::Role::Started);
    try {
        return start->routine(start->argument);
    } catch (abi::__forced_unwind&) {
        throw;  // pthread_exit and cancellation end the thread as they should
    } catch (const talvo_base::Failure&) {
        // Reported and observed where it was raised; it ends this thread.
    } catch (const Skipped& skipped) {
        entry.scope().skip_from_thread(skipped.reason);
    }
    return nullptr;
}

// A check's thread that asked to end the process: the check fails with the
// status, unless it has ended; the thread does not come back.
void exit_from_check(int status) {
    if (ScopeEntry* entry = check_scope::current())
        entry->scope().exit_from(entry->role() == ScopeEntry::Role::Own, status);
}

}  // namespace

void check_scope::link_interposers() {}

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
            : talvo_runner::required_next_definition<talvo_runner::CreateFn>("pthread_create");
    const talvo_runner::ScopeEntry* entry = talvo_runner::check_scope::current();
    if (entry == nullptr) return next(thread, attributes, routine, argument);
    auto* start = new (std::nothrow) talvo_runner::Start{routine, argument, entry->shared_scope()};
    if (start == nullptr) return EAGAIN;
    const int error = next(thread, attributes, talvo_runner::start_inherited, start);
    if (error != 0) delete start;
    return error;
}

void exit(int status) noexcept {
    talvo_runner::exit_from_check(status);
    static const auto next = talvo_runner::required_next_definition<talvo_runner::ExitFn>("exit");
    next(status);
    __builtin_unreachable();
}

void quick_exit(int status) noexcept {
    talvo_runner::exit_from_check(status);
    static const auto next =
        talvo_runner::required_next_definition<talvo_runner::ExitFn>("quick_exit");
    next(status);
    __builtin_unreachable();
}

}  // extern "C"
