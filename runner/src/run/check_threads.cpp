// The process-wide entry points a check's code can reach whatever API it
// uses: thread creation, so that every thread a check starts shares its
// capture and its stack guard and fails the check rather than the process;
// exit/quick_exit, so that a check that calls them fails alone instead of
// ending the run; and system, so that a stop signal during its command still
// stops the run. Each asks the calling thread's check scope alone, and
// forwards to the next definition (the C library's, or a sanitizer's) when
// the thread works for no check.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "libc/next_definition.hpp"
#include "process/process.hpp"
#include "process/stop_signals.hpp"
#include "run/check_scope.hpp"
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
    } catch (const talvo_base::Failure& failure) {
        // Reported and observed where it was raised, unless it was raised
        // on a thread of no running check; it ends this thread.
        check_scope::receive(failure);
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

using SystemFn = int (*)(const char*);

// While a command of `system` runs: SIGCHLD stays blocked on the calling
// thread, so that a handler of the check's does not reap the command; a
// cancellation of the thread ends the command with it.
class ShellWait {
public:
    ShellWait() {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &child, &caller_mask_);
    }
    ~ShellWait() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr);
    }
    ShellWait(const ShellWait&) = delete;
    ShellWait& operator=(const ShellWait&) = delete;

    const sigset_t& caller_mask() const { return caller_mask_; }
    void started(pid_t pid) { pid_ = pid; }
    // The command's wait status, or -1.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
        pid_ = 0;
        return status;
    }

private:
    sigset_t caller_mask_;
    pid_t pid_ = 0;
};

// The C library's `system` ignores SIGINT and SIGQUIT in the whole process
// while the command runs, which would lose a stop signal of the run. This
// one does as it does, but leaves the process's dispositions alone: the
// command starts with SIGINT and SIGQUIT at their defaults (unless the check
// ignores them) and the caller's mask, and is waited for with SIGCHLD blocked.
int run_command(const char* command) {
    ShellWait shell;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGQUIT}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&defaults, signal);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &shell.caller_mask());
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char shell_name[] = "sh";
    char option[] = "-c";
    char end_of_options[] = "--";
    char* arguments[] = {shell_name, option, end_of_options, const_cast<char*>(command), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    // As the C library: a shell that could not be started "exited with 127".
    if (error != 0) return W_EXITCODE(127, 0);
    shell.started(pid);
    return shell.wait();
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

int system(const char* command) {
    // Inside a check of a run that handles stop signals; a worker's check,
    // like any program, has the C library's.
    if (command != nullptr && talvo_runner::check_scope::current() != nullptr &&
        talvo_runner::StopSignals::handled())
        return talvo_runner::run_command(command);
    static const auto next =
        talvo_runner::required_next_definition<talvo_runner::SystemFn>("system");
    return next(command);
}

void quick_exit(int status) noexcept {
    talvo_runner::exit_from_check(status);
    static const auto next =
        talvo_runner::required_next_definition<talvo_runner::ExitFn>("quick_exit");
    next(status);
    __builtin_unreachable();
}

}  // extern "C"
