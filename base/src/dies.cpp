// The death child and the death assertion: the statement runs in a forked
// child of the calling thread, whose standard error the parent reads through a
// pipe.
//
// The child is a copy of this one thread: every other thread is gone, with
// whatever lock it held at the fork. Failure reports take the reporter's lock,
// so the fork happens while no thread holds it (see the fork handlers in the
// reporter); the child's output goes straight to its descriptors, never to a
// capture, and it ends by _exit, without the exit handlers that would wait for
// the threads that are gone.
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "talvo_base/assert.hpp"
#include "talvo_base/death_child.hpp"
#include "talvo_base/output.hpp"

namespace talvo_base::detail {
namespace {

// As a check that fails ends its process.
constexpr int FAILED_STATUS = 101;

void close_quietly(int fd) {
    if (fd >= 0) (void)::close(fd);
}

std::string signal_text(int number) {
    const char* abbreviation = ::sigabbrev_np(number);
    std::string text = std::to_string(number);
    if (abbreviation != nullptr) {
        text += " (SIG";
        text += abbreviation;
        text += ')';
    }
    return text;
}

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

// Set in a death child. The leak checker at its exit would count what the
// parent's other threads hold (gone in the child) as leaks, and change the
// exit status the assertion judges.
bool in_death_child = false;

// The child's life: never returns. How the statement ended goes to
// `outcome_fd` unless the child ends inside it.
[[noreturn]] void run_child(void (*run)(void*), void* context, int error_fd, int outcome_fd,
                            pid_t parent) {
    // A statement that hangs must not outlive the assertion that waits for it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(FAILED_STATUS);
    in_death_child = true;
    // An exit in the statement ends the child with its status at once, before
    // exit handlers and destructors that would wait on the threads that are gone.
    ::on_exit([](int status, void*) { ::_exit(status); }, nullptr);
    if (::dup2(error_fd, STDERR_FILENO) < 0) ::_exit(FAILED_STATUS);
    if (error_fd != STDERR_FILENO) close_quietly(error_fd);
    // What the child prints goes to its descriptors, not to a capture nor to
    // the private copies of them a runner writes its report on.
    set_thread_capture(nullptr);
    set_output_descriptors(STDOUT_FILENO, STDERR_FILENO);
    // The run's stop signals would reach the parent's run through its handlers.
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) (void)::signal(stop, SIG_DFL);
    char outcome = 'R';
    try {
        run(context);
    } catch (const Failure&) {
        outcome = 'F';
    } catch (...) {
        outcome = 'E';
    }
    (void)!::write(outcome_fd, &outcome, 1);
    ::_exit(outcome == 'R' ? 0 : FAILED_STATUS);
}

// Reports what the statement threw, in the child, for the standard error the
// assertion matches.
struct Reporting {
    void (*run)(void*);
    void* context;
    std::source_location where;
};

void run_reporting(void* reporting) {
    const auto& self = *static_cast<Reporting*>(reporting);
    try {
        self.run(self.context);
    } catch (const Failure&) {
        throw;
    } catch (...) {
        std::string message = "uncaught exception of type `" + current_exception_type() + "`";
        try {
            throw;
        } catch (const std::exception& exception) {
            message += ": ";
            message += exception.what();
        } catch (...) {
        }
        report_failure(message, self.where);
        throw;
    }
}

}  // namespace

std::expected<ChildEnd, ChildNotStarted> run_death_child(void (*run)(void*), void* context) {
    int error_pipe[2] = {-1, -1};
    int outcome_pipe[2] = {-1, -1};
    if (::pipe2(error_pipe, O_CLOEXEC) != 0 || ::pipe2(outcome_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {error_pipe[0], error_pipe[1], outcome_pipe[0], outcome_pipe[1]})
            close_quietly(fd);
        return std::unexpected(ChildNotStarted{"pipe", error});
    }
    // What is buffered would be written twice: by the child and by this process.
    std::cout.flush();
    std::cerr.flush();
    (void)std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        close_quietly(error_pipe[0]);
        close_quietly(outcome_pipe[0]);
        run_child(run, context, error_pipe[1], outcome_pipe[1], parent);
    }
    const int fork_error = errno;
    close_quietly(error_pipe[1]);
    close_quietly(outcome_pipe[1]);
    if (child < 0) {
        close_quietly(error_pipe[0]);
        close_quietly(outcome_pipe[0]);
        return std::unexpected(ChildNotStarted{"fork", fork_error});
    }
    ChildEnd end;
    end.standard_error = read_all(error_pipe[0]);
    close_quietly(error_pipe[0]);
    const std::string outcome = read_all(outcome_pipe[0]);
    close_quietly(outcome_pipe[0]);
    while (::waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
    }
    if (outcome == "R") end.how = ChildEnd::How::Returned;
    if (outcome == "F") end.how = ChildEnd::How::Failed;
    if (outcome == "E") end.how = ChildEnd::How::Threw;
    return end;
}

void check_dies(bool fatal, void (*run)(void*), void* statement_context, std::string_view statement,
                std::string_view pattern, std::source_location where, std::string_view message) {
    std::string text = "assertion failed: `";
    text += statement;
    text += "` dies with standard error matching `";
    text += pattern;
    text += "`; ";
    auto fail_with = [&](std::string_view what) {
        text += what;
        if (!message.empty()) {
            text += ": ";
            text += message;
        }
        if (fatal) fail(text, where);
        fail_nonfatal(text, where);
    };

    regex_t expression;
    const std::string pattern_text(pattern);
    if (const int error = ::regcomp(&expression, pattern_text.c_str(), REG_EXTENDED | REG_NOSUB);
        error != 0) {
        char reason[256];
        ::regerror(error, &expression, reason, sizeof reason);
        return fail_with(
            std::string("the pattern is not a valid POSIX extended regular expression: ") + reason);
    }
    struct Freed {
        regex_t& expression;
        ~Freed() { ::regfree(&expression); }
    } freed{expression};

    Reporting reporting{run, statement_context, where};
    const auto ended = run_death_child(run_reporting, &reporting);
    if (!ended)
        return fail_with(std::string("it could not be run: ") +
                         ::strerrordesc_np(ended.error().error));
    const int status = ended->status;
    const std::string& standard_error = ended->standard_error;
    const bool died = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    // The text stops at a NUL byte, as a C string does.
    const bool matched = ::regexec(&expression, standard_error.c_str(), 0, nullptr, 0) == 0;
    if (died && matched) return;
    if (ended->how == ChildEnd::How::Returned) return fail_with("it returned");
    std::string what = WIFSIGNALED(status)
                           ? "it was terminated by signal " + signal_text(WTERMSIG(status))
                           : "it exited with status " + std::to_string(WEXITSTATUS(status));
    what += " and standard error: ";
    render_text(what, standard_error);
    fail_with(what);
}

}  // namespace talvo_base::detail

#if defined(__SANITIZE_ADDRESS__)
// The leak checker's documented switch, asked when the process exits.
extern "C" int __lsan_is_turned_off() {
    return talvo_base::detail::in_death_child ? 1 : 0;
}
#endif
