#include "process/descriptors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "process/end.hpp"
#include "support/retry.hpp"
#include "talvo_base/output.hpp"

namespace talvo_runner::process {
namespace {

// A write to a closed pipe fails with EPIPE instead of ending the runner. A
// handler rather than SIG_IGN: exec resets a handled signal to its default
// action, and an ignored one stays ignored in every program a check starts.
void on_broken_pipe(int) {}

// The action the process had before the runner's start: what a forked
// child gets back.
struct sigaction program_broken_pipe {};
bool broken_pipes_handled = false;

// A forked child (without exec) of a check is a program of its own: what it
// writes goes to its descriptors 1 and 2, which are the raw channel while the
// run captures, and it starts with the program's own broken-pipe action (the
// default), as an executed one does, unless the check chose another. Its
// thread leaves the check's scope by the scope's own handler.
void on_fork_child() {
    talvo_base::set_output_descriptors(STDOUT_FILENO, STDERR_FILENO);
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == on_broken_pipe)
        ::sigaction(SIGPIPE, &program_broken_pipe, nullptr);
}

}  // namespace

void open_standard_descriptors() {
    // One call tells which of the three are closed: those poll reports invalid.
    pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const bool polled = retry_interrupted("poll", [&] { return ::poll(fds, 3, 0); }).has_value();
    for (int fd = 0; fd <= 2; ++fd) {
        if (polled ? (fds[fd].revents & POLLNVAL) == 0
                   : ::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Opening takes the lowest free number, which is `fd`.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) end_by_abort();
    }
}

// The runner's own copies of standard output and error, which every report
// and message goes through: while a run captures, 1 and 2 are its channel
// for raw output. Numbered high, so that the first files a program opens get
// the numbers they would get anyway; close-on-exec, so no child holds them.
void keep_private_descriptors() {
    constexpr int FIRST_PRIVATE = 100;
    const auto private_copy = [](int fd) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, FIRST_PRIVATE);
        if (copy < 0) copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        return copy < 0 ? fd : copy;
    };
    talvo_base::set_output_descriptors(private_copy(STDOUT_FILENO), private_copy(STDERR_FILENO));
}

void handle_broken_pipes() {
    // Once: a second start would keep the runner's own handler as the program's.
    if (std::exchange(broken_pipes_handled, true)) end_by_abort();
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, &program_broken_pipe);
    ::pthread_atfork(nullptr, nullptr, on_fork_child);
}

struct sigaction broken_pipe_action() {
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    return current;
}

void restore_broken_pipe_action(const struct sigaction& action) {
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace talvo_runner::process
