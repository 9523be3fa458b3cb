// What a crash writes before the process ends by its signal: the crash
// signals' handlers, the sanitizer runtimes' death callbacks, and the
// terminate handler.
#pragma once

#include <signal.h>

#include <string_view>

namespace talvo_runner::process {

// The signals whose default action is a crash, and that a crash sends.
inline constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// At process start, once (a second call aborts), as are the other steps
// that keep what they replace: the handlers of the crash signals, on the
// alternate stack; only the process that installed them writes what a
// crash writes.
void install_crash_handlers();
// At process start: each sanitizer runtime in the process reports a crash
// before it ends the process for a finding.
void watch_sanitizer_runtimes();
// At process start: a failure that cannot unwind, and any exception that
// reaches std::terminate.
void handle_terminate();

// The file a crash removes before the process ends: the temporary JUnit
// file while it is written. Empty: none.
void remove_on_crash(std::string_view path);

}  // namespace talvo_runner::process
