#include "run/check_threads.hpp"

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

#include "process/stop_signals.hpp"
#include "run/check_scope.hpp"
#include "support/retry.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_runner/skip.hpp"

namespace talvo_runner {
namespace {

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
            // Reaped, or already gone: nothing more to do either way.
            [[maybe_unused]] const auto reaped =
                retry_interrupted("waitpid", [&] { return ::waitpid(pid_, nullptr, 0); });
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
        if (!retry_interrupted("waitpid", [&] { return ::waitpid(pid_, &status, 0); })) status = -1;
        pid_ = 0;
        return status;
    }

private:
    sigset_t caller_mask_;
    pid_t pid_ = 0;
};

}  // namespace

int create_thread(CreateThread next, pthread_t* thread, const pthread_attr_t* attributes,
                  void* (*routine)(void*), void* argument) {
    const ScopeEntry* entry = check_scope::current();
    if (entry == nullptr) return next(thread, attributes, routine, argument);
    auto* start = new (std::nothrow) Start{routine, argument, entry->shared_scope()};
    if (start == nullptr) return EAGAIN;
    const int error = next(thread, attributes, start_inherited, start);
    if (error != 0) delete start;
    return error;
}

void exit_from_check(int status) {
    if (ScopeEntry* entry = check_scope::current())
        entry->scope().exit_from(entry->role() == ScopeEntry::Role::Own, status);
}

bool runs_commands() {
    return check_scope::current() != nullptr && StopSignals::handled();
}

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

}  // namespace talvo_runner
