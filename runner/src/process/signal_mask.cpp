/*
 * Records the caller's signal mask once, before the runner replaces it, and builds the runner
 * threads' masks by subtracting from a full set.
 */
#include "process/signal_mask.hpp"

#include <pthread.h>
#include <signal.h>

#include <utility>

#include "process/crash.hpp"
#include "process/stop_signals.hpp"

namespace talvo_runner::process {
namespace {

sigset_t program_mask;
bool program_mask_kept = false;

}  // namespace

void keep_signals_for_checks() {
    // The flag keeps a repeated call from recording the runner's own blocking mask as the
    // program's.
    if (!std::exchange(program_mask_kept, true))
        ::pthread_sigmask(SIG_BLOCK, nullptr, &program_mask);
    block_runner_signals(true);
}

void restore_program_signal_mask() {
    if (program_mask_kept) ::pthread_sigmask(SIG_SETMASK, &program_mask, nullptr);
}

const sigset_t& check_signal_mask() {
    if (!program_mask_kept) {
        ::pthread_sigmask(SIG_BLOCK, nullptr, &program_mask);
        program_mask_kept = true;
    }
    return program_mask;
}

// The set replaces the thread's mask outright, so signals left out become unblocked even if
// blocked before.
void block_runner_signals(bool stop_signals) {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int signal : CRASH_SIGNALS) sigdelset(&blocked, signal);
    if (stop_signals)
        for (int signal : STOP_SIGNALS) sigdelset(&blocked, signal);
    ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

}  // namespace talvo_runner::process
