/*
 * Ends the process in several ways: ordinary exit, immediate exit, death by a signal, and the exit
 * of a forked child. Abandoning a thread sets a flag that is never cleared, and finish then takes
 * the immediate path.
 */
#include "process/end.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "run/check_scope.hpp"

namespace talvo_runner::process {
namespace {

void flush_c_stdio() {
    for (std::FILE* stream : {stdout, stderr}) {
        // Waiting for the lock could hang the exit if its holder never lets go, so a busy stream
        // is skipped and its buffered text is lost.
        if (::ftrylockfile(stream) != 0) continue;
        ::fflush_unlocked(stream);
        ::funlockfile(stream);
    }
}

std::atomic<bool> threads_abandoned{false};

}  // namespace

void abandon_thread(pthread_t thread) {
    threads_abandoned = true;
    ::pthread_detach(thread);
}

void abandon_thread(std::thread& thread) {
    threads_abandoned = true;
    thread.detach();
}

bool must_end_at_once() {
    return threads_abandoned || check_scope::started_threads_running() > 0;
}

void end(int status) {
    flush_c_stdio();
    std::_Exit(status);
}

void finish(int status) {
    if (must_end_at_once()) end(status);
    std::exit(status);
}

void end_by_signal(int signal) {
    flush_c_stdio();
    ::signal(signal, SIG_DFL);
    // If this thread blocks the signal, raise would only leave it pending and control would reach
    // the _Exit below.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached unless the signal's default action is to go on.
    std::_Exit(128 + signal);
}

void end_on_return_from_handler(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void end_by_abort() {
    ::signal(SIGABRT, SIG_DFL);
    // abort unblocks SIGABRT itself, so the mask needs no change here.
    std::abort();
}

void end_child(int status) {
    ::_exit(status);
}

}  // namespace talvo_runner::process
