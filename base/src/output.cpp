#include "talvo_base/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talvo_base {
namespace {
thread_local std::shared_ptr<CaptureBuffer> active_capture;
}

const std::shared_ptr<CaptureBuffer>& thread_capture() {
    return active_capture;
}

void set_thread_capture(std::shared_ptr<CaptureBuffer> buffer) {
    active_capture = std::move(buffer);
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

void print_stdout(std::string_view bytes) {
    if (const auto& capture = active_capture) {
        capture->append(bytes);
    } else {
        (void)write_all(STDOUT_FILENO, bytes);
    }
}

void print_stderr(std::string_view bytes) {
    if (const auto& capture = active_capture) {
        capture->append(bytes);
    } else {
        (void)write_all(STDERR_FILENO, bytes);
    }
}

}  // namespace talvo_base
