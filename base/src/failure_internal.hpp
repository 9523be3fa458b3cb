// Failure-reporter state that only tests reach.
#pragma once

#include <mutex>

namespace talvo_base::detail {

// The lock under which reports are written.
std::mutex& report_lock();

// Lets the next report carry the backtrace note again, as if it were the
// process's first.
void rearm_backtrace_note();

}  // namespace talvo_base::detail
