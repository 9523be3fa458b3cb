// Where a thread's output goes: its capture buffer while one is active,
// otherwise the process's standard descriptors.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "talvo_base/captured_output.hpp"

namespace talvo_base {

// Bytes a check and the threads it starts have written, in write order;
// past MEMORY_BOUND the older ones go to disk (captured_output.hpp). Closed
// once the check has ended: what its threads write later is theirs alone,
// and goes to standard error.
class CaptureBuffer {
public:
    // `label` names the capture when a crash writes it out: the check's name.
    explicit CaptureBuffer(std::string label = {});
    ~CaptureBuffer();
    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;

    // False, and nothing kept, once the buffer is closed.
    bool append(std::string_view bytes);
    // Moves the bytes out, leaving the buffer empty.
    CapturedOutput take();
    // Moves the bytes out and refuses every later append.
    CapturedOutput close();

private:
    friend void write_live_captures(int fd);

    std::mutex mutex_;
    std::string label_;
    std::shared_ptr<detail::SpilledBytes> disk_;
    std::string memory_;
    bool closed_ = false;
    // The list of live buffers, which a crash walks.
    CaptureBuffer* previous_ = nullptr;
    CaptureBuffer* next_ = nullptr;
};

// For a crash: writes each live capture that holds bytes to `fd`, as
// "\n---- LABEL stdout ----\n", the bytes and a line end. Uses only
// async-signal-safe calls, and takes locks only by trying: a buffer another
// thread holds at that moment is left out.
void write_live_captures(int fd);

// The capture buffer active on the calling thread, or null. Not owned: who
// sets it keeps it alive while it is set (in the runner, a check's scope,
// the only code there that sets it). A plain pointer, so that a thread that
// never fails costs no thread-exit handler.
CaptureBuffer* thread_capture();
void set_thread_capture(CaptureBuffer* buffer);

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
