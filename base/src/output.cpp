/*
 * Sends printed bytes to the calling thread's capture buffer when one is installed, and otherwise
 * straight to a descriptor. The capture belongs to one thread, while the two descriptors are
 * shared by the whole process. When a capture refuses the bytes, they go to the error descriptor,
 * even those meant for standard output.
 */
#include "talvo_base/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace talvo_base {
namespace {
thread_local CaptureBuffer* active_capture = nullptr;
// Read by signal handlers and any thread: plain atomics.
std::atomic<int> output_fd{STDOUT_FILENO};
std::atomic<int> error_fd{STDERR_FILENO};
}  // namespace

void set_output_descriptors(int out, int err) {
    output_fd.store(out, std::memory_order_relaxed);
    error_fd.store(err, std::memory_order_relaxed);
}

int stdout_descriptor() {
    return output_fd.load(std::memory_order_relaxed);
}

int stderr_descriptor() {
    return error_fd.load(std::memory_order_relaxed);
}

CaptureBuffer* thread_capture() {
    return active_capture;
}

void set_thread_capture(CaptureBuffer* buffer) {
    active_capture = buffer;
}

// Returns 0 once everything is written, or the errno of the failure, by when a prefix may already
// be out. A write may take fewer bytes than offered: if 4 of 10 go, the next round offers the
// other 6.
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
        if (!capture->append(bytes)) (void)write_all(stderr_descriptor(), bytes);
    } else {
        (void)write_all(stdout_descriptor(), bytes);
    }
}

void print_stderr(std::string_view bytes) {
    if (CaptureBuffer* capture = active_capture) {
        if (!capture->append(bytes)) (void)write_all(stderr_descriptor(), bytes);
    } else {
        (void)write_all(stderr_descriptor(), bytes);
    }
}

}  // namespace talvo_base
