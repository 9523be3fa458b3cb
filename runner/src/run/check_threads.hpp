// What the C library's entry points a check's code can reach, whatever API
// it uses, do while a check runs (libc/ forwards them here): thread
// creation, so that every thread a check starts shares its capture and its
// stack guard and fails the check rather than the process; exit and
// quick_exit, so that a check that calls them fails alone instead of ending
// the run; and system, so that a stop signal during its command still stops
// the run. Each asks the calling thread's check scope alone.
#pragma once

#include <pthread.h>

namespace talvo_runner {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// pthread_create through `next`: a thread started on a check's thread
// enters the check's scope first.
int create_thread(CreateThread next, pthread_t* thread, const pthread_attr_t* attributes,
                  void* (*routine)(void*), void* argument);

// A check's thread that asked to end the process: the check fails with the
// status, unless it has ended; the thread does not come back. Returns on a
// thread of no check.
void exit_from_check(int status);

// True when `system` on the calling thread is run_command's: inside a check
// of a run that handles stop signals (a worker's check, like any program,
// has the C library's).
bool runs_commands();

// The C library's `system` ignores SIGINT and SIGQUIT in the whole process
// while the command runs, which would lose a stop signal of the run. This
// one does as it does, but leaves the process's dispositions alone: the
// command starts with SIGINT and SIGQUIT at their defaults (unless the check
// ignores them) and the caller's mask, and is waited for with SIGCHLD blocked.
int run_command(const char* command);

}  // namespace talvo_runner
