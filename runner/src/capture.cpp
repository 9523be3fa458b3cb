#include "capture.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <utility>

#include "next_definition.hpp"
#include "raw_output.hpp"
#include "talvo_base/output.hpp"

namespace talvo_runner {
namespace {

using FcloseFn = int (*)(std::FILE*);
using FreopenFn = std::FILE* (*)(const char*, const char*, std::FILE*);

struct NextDefinitions {
    FcloseFn fclose = next_definition<FcloseFn>("fclose");
    FreopenFn freopen = next_definition<FreopenFn>("freopen");
    FreopenFn freopen64 = next_definition<FreopenFn>("freopen64");
};

const NextDefinitions& next() {
    static const NextDefinitions found;
    return found;
}

// While the runner's report goes to standard output.
std::atomic<bool> report_on_stdout{false};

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
    // fileno(stdout) is 1, as in any program; the cookie's functions never use it.
    stream->_fileno = state.fd;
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

// The runner's streams while they stand in for stdout and stderr.
std::atomic<std::FILE*> routed_out{nullptr};
std::atomic<std::FILE*> routed_err{nullptr};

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
    } else if (fd >= 0) {
        raw_output::note_change(fd);
    }
    // As in the C library, the stream is closed whether the open worked or not.
    state.redirected.store(fd >= 0, std::memory_order_relaxed);
    state.closed.store(fd < 0, std::memory_order_relaxed);
    return fd >= 0 ? stream : nullptr;
}

std::FILE* reopen_or_forward(FreopenFn forward, const char* path, const char* mode,
                             std::FILE* stream) {
    if (StreamState* state = state_of(stream)) return reopen(*state, path, mode, stream);
    const int fd = stream != nullptr ? stream->_fileno : -1;
    std::FILE* result = forward(path, mode, stream);
    raw_output::note_change(fd);
    return result;
}

// Buffering a check gave a runner stream ends with it: the text goes to its
// capture now, and the buffer (often the check's own memory) is let go.
void flush_check_buffer(std::FILE* stream) {
    // The C library's flag of an unbuffered stream.
    constexpr int UNBUFFERED = 0x0002;
    ::flockfile(stream);
    if ((stream->_flags & UNBUFFERED) == 0) {
        ::fflush_unlocked(stream);
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    ::funlockfile(stream);
}

// Unbuffered: every piece goes at once to the capture or the descriptor, so
// output of several threads and the report keep their order.
class ThreadStreamBuf final : public std::streambuf {
public:
    ThreadStreamBuf(int fd, std::atomic<std::FILE*>& c_stream) : fd_(fd), c_stream_(c_stream) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return put(std::string_view(&c, 1)) == 1 ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        return put(std::string_view(text, static_cast<std::size_t>(count)));
    }

private:
    std::streamsize put(std::string_view bytes) {
        if (std::FILE* stream = c_stream_.load(std::memory_order_relaxed))
            return static_cast<std::streamsize>(std::fwrite(bytes.data(), 1, bytes.size(), stream));
        talvo_runner::emit(fd_, bytes);
        return static_cast<std::streamsize>(bytes.size());
    }

    int fd_;
    std::atomic<std::FILE*>& c_stream_;
};

}  // namespace

void prepare_capture() {
    (void)next();
    raw_output::resolve_next_definitions();
}

CStdioCapture::CStdioCapture(bool report_on_stdout) {
    std::FILE* const out = out_stream();
    std::FILE* const err = err_stream();
    if (out == nullptr || err == nullptr) return;
    talvo_runner::report_on_stdout.store(report_on_stdout, std::memory_order_relaxed);
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = std::exchange(stdout, out);
    saved_err_ = std::exchange(stderr, err);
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
}

void route_standard_streams() {
    // Never destroyed: the standard streams flush through them at exit,
    // after function-local statics are gone.
    static auto* const out = new ThreadStreamBuf(STDOUT_FILENO, routed_out);
    static auto* const err = new ThreadStreamBuf(STDERR_FILENO, routed_err);
    std::cout.flush();
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    std::clog.rdbuf(err);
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
}  // namespace talvo_runner

// The runner's C streams are never closed or freed: fclose and freopen of
// them are done here, in the way the C library treats its own stdout and
// stderr. For any other stream they forward, counting a change of 1 or 2.
extern "C" {

int fclose(std::FILE* stream) {
    if (talvo_runner::StreamState* state = talvo_runner::state_of(stream)) {
        const int flushed = std::fflush(stream);
        state->closed.store(true, std::memory_order_relaxed);
        state->redirected.store(false, std::memory_order_relaxed);
        talvo_runner::streams_changed.store(true, std::memory_order_relaxed);
        return flushed;
    }
    const int fd = stream != nullptr ? stream->_fileno : -1;
    const int result = talvo_runner::next().fclose(stream);
    talvo_runner::raw_output::note_change(fd);
    return result;
}

std::FILE* freopen(const char* path, const char* mode, std::FILE* stream) {
    return talvo_runner::reopen_or_forward(talvo_runner::next().freopen, path, mode, stream);
}

std::FILE* freopen64(const char* path, const char* mode, std::FILE* stream) {
    return talvo_runner::reopen_or_forward(talvo_runner::next().freopen64, path, mode, stream);
}

}  // extern "C"
