// Every C library function the runner defines: each is the C library's own
// unless its owner takes the call (a check's thread, one of the runner's C
// streams, C++ streams routed through the runner's buffers), and forwards to
// the next definition in the lookup order (the C library's, or a
// sanitizer's).
#include "libc/interposers.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <ios>

#include "capture/capture.hpp"
#include "capture/standard_streams.hpp"
#include "libc/next_definition.hpp"
#include "run/check_scope.hpp"
#include "run/check_threads.hpp"

// A sanitizer runtime linked into the executable (clang's default) defines
// its thread-creation interceptor here too, under this name; it must see
// every thread, and the next definition after ours would skip it. A runtime
// in a shared library (GCC's) is found as the next definition anyway.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

namespace talvo_runner::libc {
namespace {

// True when `function` is defined in the object that defines this file's code.
bool in_this_object(CreateThread function) {
    if (function == nullptr) return false;
    Dl_info found{};
    Dl_info ours{};
    return ::dladdr(reinterpret_cast<void*>(function), &found) != 0 &&
           ::dladdr(reinterpret_cast<void*>(&in_this_object), &ours) != 0 &&
           found.dli_fbase == ours.dli_fbase;
}

using ExitFn = void (*)(int);
using SystemFn = int (*)(const char*);

struct NextDefinitions {
    CreateThread pthread_create = in_this_object(__interceptor_pthread_create)
                                      ? __interceptor_pthread_create
                                      : required_next_definition<CreateThread>("pthread_create");
    ExitFn exit = required_next_definition<ExitFn>("exit");
    ExitFn quick_exit = required_next_definition<ExitFn>("quick_exit");
    SystemFn system = required_next_definition<SystemFn>("system");
    CloseStream fclose = next_definition<CloseStream>("fclose");
    ReopenStream freopen = next_definition<ReopenStream>("freopen");
    ReopenStream freopen64 = next_definition<ReopenStream>("freopen64");
    // std::ios_base::sync_with_stdio(bool)
    SyncWithStdio sync_with_stdio =
        next_definition<SyncWithStdio>("_ZNSt8ios_base15sync_with_stdioEb");
};

const NextDefinitions& next() {
    static const NextDefinitions found;
    return found;
}

}  // namespace

void resolve_next_definitions() {
    (void)next();
}

}  // namespace talvo_runner::libc

using talvo_runner::libc::next;

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                   void* argument) {
    return talvo_runner::create_thread(next().pthread_create, thread, attributes, routine,
                                       argument);
}

void exit(int status) noexcept {
    talvo_runner::exit_from_check(status);
    next().exit(status);
    __builtin_unreachable();
}

void quick_exit(int status) noexcept {
    talvo_runner::exit_from_check(status);
    next().quick_exit(status);
    __builtin_unreachable();
}

int system(const char* command) {
    if (command != nullptr && talvo_runner::runs_commands())
        return talvo_runner::run_command(command);
    return next().system(command);
}

int fclose(std::FILE* stream) {
    return talvo_runner::close_stream(next().fclose, stream);
}

std::FILE* freopen(const char* path, const char* mode, std::FILE* stream) {
    return talvo_runner::reopen_stream(next().freopen, path, mode, stream);
}

std::FILE* freopen64(const char* path, const char* mode, std::FILE* stream) {
    return talvo_runner::reopen_stream(next().freopen64, path, mode, stream);
}

// Not the C library's: the sanitizers' report hooks, called after each
// report a sanitizer goes on from (a recoverable UndefinedBehaviorSanitizer
// finding, every ThreadSanitizer warning, an AddressSanitizer error under
// halt_on_error=0), inside the report. Here, where every program that runs
// checks links them; without a sanitizer nothing calls them.
// NOLINTBEGIN(readability-identifier-naming, bugprone-reserved-identifier)
void __ubsan_on_report() {
    talvo_runner::check_scope::sanitizer_finding("UndefinedBehaviorSanitizer");
}

void __tsan_on_report(const void* /*report*/) {
    talvo_runner::check_scope::sanitizer_finding("ThreadSanitizer");
}

void __asan_on_error() {
    talvo_runner::check_scope::sanitizer_finding("AddressSanitizer");
}
// NOLINTEND(readability-identifier-naming, bugprone-reserved-identifier)

}  // extern "C"

bool std::ios_base::sync_with_stdio(bool sync) {
    return talvo_runner::sync_with_stdio(talvo_runner::libc::next().sync_with_stdio, sync);
}
