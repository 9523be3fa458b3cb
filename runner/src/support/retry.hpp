// System calls that a signal's handler may interrupt, retried in one place.
#pragma once

#include <cerrno>
#include <expected>
#include <type_traits>

namespace talvo_runner {

// A system call that failed: which one, and its errno.
struct SystemError {
    const char* call;  // "read", "waitpid"...
    int error;
};

// Makes `system_call` (the C library's wrapper of one: -1 and errno on
// failure) again while it fails with EINTR, that is while a signal handler
// ran before it could finish. Its result, or what failed. No allocation: a
// signal handler may use it, around an async-signal-safe call.
template <class Call>
auto retry_interrupted(const char* call, Call&& system_call)
    -> std::expected<std::invoke_result_t<Call&>, SystemError> {
    while (true) {
        const auto result = system_call();
        if (result != -1) return result;
        if (errno != EINTR) return std::unexpected(SystemError{call, errno});
    }
}

}  // namespace talvo_runner
