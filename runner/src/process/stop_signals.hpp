// The signals that ask a run to stop: SIGINT, SIGTERM and SIGHUP. From the
// construction of a `StopSignals` on, the first of them is written, as one
// byte holding its number, to a pipe the scheduler's wait watches (the
// handler does nothing else); a second one ends the process at once, by
// that signal.
#pragma once

#include <signal.h>

namespace talvo_runner {

inline constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

class StopSignals {
public:
    StopSignals();
    // The handlers stay: a late signal is still noted (received()) and a
    // second one still ends the process.
    ~StopSignals() = default;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable once a stop signal came; -1 when no pipe could be made.
    int fd() const { return read_fd_; }
    // The first signal received, else 0.
    int received() const;
    // True once a `StopSignals` was made in this process.
    static bool handled();

private:
    int read_fd_ = -1;
};

}  // namespace talvo_runner
