// The runner's process start: every step it takes before main, in order,
// in the one constructor of the runner's library.
#include "start.hpp"

#include <pthread.h>

#include "capture/capture.hpp"
#include "libc/interposers.hpp"
#include "process/crash.hpp"
#include "process/descriptors.hpp"
#include "process/stack_guard.hpp"
#include "process/stacks.hpp"
#include "run/check_scope.hpp"
#include "worker/fork_server.hpp"

namespace talvo_runner {
namespace {

// The one fork handler of the runner's (base keeps its own, around its
// report lock): a forked child is a program of its own.
void in_forked_child() {
    process::in_forked_child();
    check_scope::in_forked_child();
}

// Before the program's own static initialisers (priority 101 is the first a
// program may use), so that they find the standard descriptors open.
__attribute__((constructor(101))) void start_process() {
    // First: a thread running already is a runtime's, not the program's.
    record_threads_at_start();
    // Before anything writes: a closed 0, 1 or 2 would be taken by the next
    // file opened, and written over.
    process::open_standard_descriptors();
    // Before any thread or fork: a forked child must not look them up.
    libc::resolve_next_definitions();
    // Before a program's initialiser can replace stderr.
    prepare_capture();
    // Before the first report: every one goes through them.
    process::keep_private_descriptors();
    process::handle_broken_pipes();
    // The initial thread's name, the failure observer and hold.
    check_scope::start_process();
    ::pthread_atfork(nullptr, nullptr, in_forked_child);
    // Before the crash handlers, which run on its alternate stack.
    process::guard_initial_thread();
    process::install_crash_handlers();
    // Beside them, on the same stack: how a hung check's threads show where they are.
    process::install_stacks_handler();
    process::watch_sanitizer_runtimes();
    process::handle_terminate();
}

}  // namespace

void ensure_started() {
    // The constructor lives in this object, which this call keeps in the link.
}

}  // namespace talvo_runner
