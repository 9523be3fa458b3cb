// The death assertion: the statement runs in a forked child of the calling
// thread, whose standard error the parent reads through a pipe.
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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>

#include "talvo_base/assert.hpp"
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

// The child's life: never returns.
[[noreturn]] void run_child(void (*run)(void*), void* context, int error_pipe, int returned_pipe,
                            std::source_location where) {
    if (::dup2(error_pipe, STDERR_FILENO) < 0) ::_exit(FAILED_STATUS);
    if (error_pipe != STDERR_FILENO) close_quietly(error_pipe);
    set_thread_capture(nullptr);
    set_output_descriptors(stdout_descriptor(), STDERR_FILENO);
    try {
        run(context);
    } catch (const Failure&) {
        ::_exit(FAILED_STATUS);  // reported already, as any failure is
    } catch (...) {
        std::string message = "uncaught exception of type `" + current_exception_type() + "`";
        try {
            throw;
        } catch (const std::exception& exception) {
            message += ": ";
            message += exception.what();
        } catch (...) {
        }
        report_failure(message, where);
        ::_exit(FAILED_STATUS);
    }
    const char returned = 1;
    (void)!::write(returned_pipe, &returned, 1);
    ::_exit(0);
}

}  // namespace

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

    int error_pipe[2] = {-1, -1};
    int returned_pipe[2] = {-1, -1};
    if (::pipe2(error_pipe, O_CLOEXEC) != 0 || ::pipe2(returned_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {error_pipe[0], error_pipe[1], returned_pipe[0], returned_pipe[1]})
            close_quietly(fd);
        return fail_with(std::string("it could not be run: ") + ::strerrordesc_np(error));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        close_quietly(error_pipe[0]);
        close_quietly(returned_pipe[0]);
        run_child(run, statement_context, error_pipe[1], returned_pipe[1], where);
    }
    const int fork_error = errno;
    close_quietly(error_pipe[1]);
    close_quietly(returned_pipe[1]);
    if (child < 0) {
        close_quietly(error_pipe[0]);
        close_quietly(returned_pipe[0]);
        return fail_with(std::string("it could not be run: ") + ::strerrordesc_np(fork_error));
    }
    const std::string standard_error = read_all(error_pipe[0]);
    close_quietly(error_pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    char returned = 0;
    const bool came_back = ::read(returned_pipe[0], &returned, 1) == 1;
    close_quietly(returned_pipe[0]);

    const bool died = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    // The text stops at a NUL byte, as a C string does.
    const bool matched = ::regexec(&expression, standard_error.c_str(), 0, nullptr, 0) == 0;
    if (died && matched) return;
    if (came_back) return fail_with("it returned");
    std::string what = WIFSIGNALED(status)
                           ? "it was terminated by signal " + signal_text(WTERMSIG(status))
                           : "it exited with status " + std::to_string(WEXITSTATUS(status));
    what += " and standard error: ";
    render_text(what, standard_error);
    fail_with(what);
}

}  // namespace talvo_base::detail
