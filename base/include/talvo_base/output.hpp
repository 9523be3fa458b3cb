// Where a thread's output goes: its capture buffer while one is active,
// otherwise the process's standard descriptors.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace talvo_base {

// Bytes a check and the threads it starts have written, in write order.
class CaptureBuffer {
public:
    void append(std::string_view bytes);
    // Moves the bytes out, leaving the buffer empty.
    std::string take();

private:
    std::mutex mutex_;
    std::string bytes_;
};

// The capture buffer active on the calling thread, or null.
const std::shared_ptr<CaptureBuffer>& thread_capture();
void set_thread_capture(std::shared_ptr<CaptureBuffer> buffer);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// The descriptors the process's own messages and uncaptured output go to:
// standard output and error until a runner sets its private copies of them
// (while it captures, descriptors 1 and 2 are its channel for raw output).
void set_output_descriptors(int out, int err);
int stdout_descriptor();
int stderr_descriptor();

// Standard output and error as a check sees them: captured when capture is
// active on this thread, written straight through otherwise.
void print_stdout(std::string_view bytes);
void print_stderr(std::string_view bytes);

}  // namespace talvo_base
