#include "capture/capture.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <ios>
#include <iostream>
#include <locale>
#include <span>
#include <streambuf>
#include <string_view>
#include <utility>

#include "capture/raw_output.hpp"
#include "capture/routing.hpp"
#include "libc/stream_descriptor.hpp"
#include "talvo_base/output.hpp"

namespace talvo_runner {
namespace {

// While the runner's report goes to standard output.
std::atomic<bool> report_on_stdout{false};

}  // namespace

void emit(int fd, std::string_view bytes) {
    // A thread that works for no check (a pool made before the run) must not
    // write into the report.
    if (fd == STDOUT_FILENO && (talvo_base::thread_capture() != nullptr ||
                                !report_on_stdout.load(std::memory_order_relaxed))) {
        talvo_base::print_stdout(bytes);
    } else {
        talvo_base::print_stderr(bytes);
    }
}

namespace {

// What a check did to one of the runner's C streams.
struct StreamState {
    int fd;
    std::atomic<bool> closed{false};      // fclose: writes fail
    std::atomic<bool> redirected{false};  // freopen: writes go to the descriptor
};

StreamState out_state{STDOUT_FILENO};
StreamState err_state{STDERR_FILENO};
// Set by fclose and freopen of the runner's streams; undone at the next check start.
std::atomic<bool> streams_changed{false};

ssize_t write_c_stream(void* cookie, const char* bytes, std::size_t size) {
    const StreamState& state = *static_cast<const StreamState*>(cookie);
    const std::string_view text(bytes, size);
    if (state.closed.load(std::memory_order_relaxed)) {
        errno = EBADF;
        return -1;
    }
    if (state.redirected.load(std::memory_order_relaxed)) {
        if (const int error = talvo_base::write_all(state.fd, text)) {
            errno = error;
            return -1;
        }
    } else {
        emit(state.fd, text);
    }
    return static_cast<ssize_t>(size);
}

// A C stream that writes like the C++ ones: unbuffered, through the routing.
std::FILE* routed_c_stream(StreamState& state) {
    cookie_io_functions_t functions{};
    functions.write = write_c_stream;
    std::FILE* stream = ::fopencookie(&state, "w", functions);
    if (stream == nullptr) return nullptr;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    libc::set_stream_descriptor(stream, state.fd);
    return stream;
}

// Never closed: a thread the run abandoned may still write through them.
std::FILE* out_stream() {
    static std::FILE* const stream = routed_c_stream(out_state);
    return stream;
}

std::FILE* err_stream() {
    static std::FILE* const stream = routed_c_stream(err_state);
    return stream;
}

}  // namespace

// The runner's streams while they stand in for stdout and stderr.
std::atomic<std::FILE*> routed_out{nullptr};
std::atomic<std::FILE*> routed_err{nullptr};

namespace {

StreamState* state_of(std::FILE* stream) {
    if (stream == nullptr) return nullptr;
    if (stream == out_stream()) return &out_state;
    if (stream == err_stream()) return &err_state;
    return nullptr;
}

// The flags of open(2) for an fopen mode; -1 for a mode fopen refuses.
int open_flags(const char* mode) {
    int flags = 0;
    switch (mode[0]) {
        case 'r':
            flags = O_RDONLY;
            break;
        case 'w':
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        default:
            return -1;
    }
    for (const char* c = mode + 1; *c != '\0' && *c != ','; ++c) {
        if (*c == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
        if (*c == 'x') flags |= O_EXCL;
        if (*c == 'e') flags |= O_CLOEXEC;
    }
    return flags;
}

// freopen of a runner stream, as the C library reopens its own: the file
// takes the stream's descriptor, and the stream writes to it from now on.
std::FILE* reopen(StreamState& state, const char* path, const char* mode, std::FILE* stream) {
    std::fflush(stream);
    streams_changed.store(true, std::memory_order_relaxed);
    if (path == nullptr) return stream;
    const int flags = mode == nullptr ? -1 : open_flags(mode);
    int fd = -1;
    if (flags < 0) {
        errno = EINVAL;
    } else {
        fd = ::open(path, flags, 0666);
    }
    if (fd >= 0 && fd != state.fd) {
        const int moved = ::dup3(fd, state.fd, flags & O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        errno = error;
        if (moved < 0) fd = -1;
    }
    // As in the C library, the stream is closed whether the open worked or not.
    state.redirected.store(fd >= 0, std::memory_order_relaxed);
    state.closed.store(fd < 0, std::memory_order_relaxed);
    return fd >= 0 ? stream : nullptr;
}

// An unbuffered stream writes through a buffer of one byte (__fbufsize);
// one never written to has none yet.
bool buffers(std::FILE* stream) {
    return ::__flbf(stream) != 0 || ::__fbufsize(stream) > 1;
}

// Buffering a check gave a runner stream ends with it: the text goes to its
// capture now, and the buffer (often the check's own memory) is let go.
void flush_check_buffer(std::FILE* stream) {
    ::flockfile(stream);
    if (buffers(stream) || ::__fpending(stream) > 0) {
        ::fflush_unlocked(stream);
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    ::funlockfile(stream);
}

// The C library's own standard error, as the process started.
std::FILE* initial_stderr = nullptr;

}  // namespace

void prepare_capture() {
    initial_stderr = stderr;
}

namespace {

// The buffering of one of the C library's own streams, in setvbuf's terms.
int buffering_of(std::FILE* stream) {
    if (::__flbf(stream) != 0) return _IOLBF;
    const std::size_t size = ::__fbufsize(stream);
    if (size == 1) return _IONBF;
    if (size > 1) return _IOFBF;
    // No buffer yet, so no setvbuf either (it sets one up): the stream's
    // first write chooses, as for any stream, unbuffered for standard error,
    // line-buffered on a terminal, else fully buffered.
    if (stream == initial_stderr) return _IONBF;
    return ::isatty(::fileno(stream)) == 1 ? _IOLBF : _IOFBF;
}

// The C library's own streams write at once while the runner's stand in for
// them: what goes through one a program kept (a FILE* copied from stdout
// before the run, a stream made over std::cout's buffer then) is raw output,
// in order with the rest, instead of text held until the process ends.
int unbuffer(std::FILE* stream) {
    const int mode = buffering_of(stream);
    if (mode != _IONBF) std::setvbuf(stream, nullptr, _IONBF, 0);
    return mode;
}

void rebuffer(std::FILE* stream, int mode, std::span<char> buffer) {
    if (mode != _IONBF) std::setvbuf(stream, buffer.data(), mode, buffer.size());
}

// The buffers the C library's streams get back, never freed: the streams
// may write through them until the process ends.
std::array<char, BUFSIZ> out_buffer;
std::array<char, BUFSIZ> err_buffer;

}  // namespace

CStdioCapture::CStdioCapture(bool report_on_stdout) {
    std::FILE* const out = out_stream();
    std::FILE* const err = err_stream();
    if (out == nullptr || err == nullptr) return;
    talvo_runner::report_on_stdout.store(report_on_stdout, std::memory_order_relaxed);
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = std::exchange(stdout, out);
    saved_err_ = std::exchange(stderr, err);
    saved_out_mode_ = unbuffer(saved_out_);
    saved_err_mode_ = unbuffer(saved_err_);
    routed_out.store(out);
    routed_err.store(err);
}

CStdioCapture::~CStdioCapture() {
    if (saved_out_ == nullptr) return;
    report_on_stdout.store(false, std::memory_order_relaxed);
    routed_out.store(nullptr);
    routed_err.store(nullptr);
    stdout = saved_out_;
    stderr = saved_err_;
    rebuffer(saved_out_, saved_out_mode_, out_buffer);
    rebuffer(saved_err_, saved_err_mode_, err_buffer);
}

namespace capture_hooks {

void check_starts(const std::shared_ptr<talvo_base::CaptureBuffer>& capture) {
    std::FILE* const out = routed_out.load(std::memory_order_relaxed);
    std::FILE* const err = routed_err.load(std::memory_order_relaxed);
    if (out != nullptr && err != nullptr) {
        if (streams_changed.load(std::memory_order_relaxed) &&
            streams_changed.exchange(false, std::memory_order_relaxed)) {
            for (std::FILE* stream : {out, err}) {
                ::flockfile(stream);
                StreamState& state = *state_of(stream);
                state.closed.store(false, std::memory_order_relaxed);
                state.redirected.store(false, std::memory_order_relaxed);
                ::clearerr_unlocked(stream);
                ::funlockfile(stream);
            }
            // Their failed writes through a closed stream left them bad.
            std::cout.clear();
            std::cerr.clear();
            std::clog.clear();
        }
        // A check may assign the variables themselves.
        if (stdout != out) stdout = out;
        if (stderr != err) stderr = err;
    }
    raw_output::check_starts(capture);
}

void check_ends(const talvo_base::CaptureBuffer* capture) {
    std::FILE* const out = routed_out.load(std::memory_order_relaxed);
    std::FILE* const err = routed_err.load(std::memory_order_relaxed);
    if (out != nullptr && err != nullptr) {
        flush_check_buffer(out);
        flush_check_buffer(err);
    }
    raw_output::check_ends(capture);
}

void check_stopped(const talvo_base::CaptureBuffer* capture) {
    raw_output::check_ends(capture);
}

}  // namespace capture_hooks

int close_stream(CloseStream next, std::FILE* stream) {
    StreamState* state = state_of(stream);
    if (state == nullptr) return next(stream);
    const int flushed = std::fflush(stream);
    state->closed.store(true, std::memory_order_relaxed);
    state->redirected.store(false, std::memory_order_relaxed);
    streams_changed.store(true, std::memory_order_relaxed);
    return flushed;
}

std::FILE* reopen_stream(ReopenStream next, const char* path, const char* mode, std::FILE* stream) {
    if (StreamState* state = state_of(stream)) return reopen(*state, path, mode, stream);
    return next(path, mode, stream);
}

}  // namespace talvo_runner
