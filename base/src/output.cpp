#include "talvo_base/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talvo_base {
namespace {
thread_local CaptureBuffer* active_capture = nullptr;
}

bool CaptureBuffer::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    bytes_.append(bytes);
    return true;
}

std::string CaptureBuffer::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(bytes_, {});
}

std::string CaptureBuffer::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::exchange(bytes_, {});
}

CaptureBuffer* thread_capture() {
    return active_capture;
}

void set_thread_capture(CaptureBuffer* buffer) {
    active_capture = buffer;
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
    if (CaptureBuffer* capture = active_capture) {
        if (!capture->append(bytes)) (void)write_all(STDERR_FILENO, bytes);
    } else {
        (void)write_all(STDOUT_FILENO, bytes);
    }
}

void print_stderr(std::string_view bytes) {
    if (CaptureBuffer* capture = active_capture) {
        if (!capture->append(bytes)) (void)write_all(STDERR_FILENO, bytes);
    } else {
        (void)write_all(STDERR_FILENO, bytes);
    }
}

}  // namespace talvo_base
