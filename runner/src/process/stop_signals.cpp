#include "process/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "process/end.hpp"

namespace talvo_runner {
namespace {

std::atomic<int> first_signal{0};
std::atomic<int> pipe_write{-1};
std::atomic<bool> handlers_set{false};

// Async-signal-safe: an atomic exchange, then write, or signal and raise.
void on_stop_signal(int number) {
    int none = 0;
    if (!first_signal.compare_exchange_strong(none, number)) {
        // The second: end now, by this signal.
        process::end_on_return_from_handler(number);
        return;
    }
    const int saved = errno;
    const char byte = static_cast<char>(number);
    const int fd = pipe_write.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
    // Never closed: a handler may write to it at any time until the process ends.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_fd_ = fds[0];
        pipe_write = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : STOP_SIGNALS) ::sigaction(number, &action, nullptr);
    handlers_set = true;
}

int StopSignals::received() const {
    return first_signal.load();
}

bool StopSignals::handled() {
    return handlers_set.load();
}

}  // namespace talvo_runner
