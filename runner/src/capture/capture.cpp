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
#include "libc/next_definition.hpp"
#include "talvo_base/output.hpp"

namespace talvo_runner {
namespace {

using FcloseFn = int (*)(std::FILE*);
using FreopenFn = std::FILE* (*)(const char*, const char*, std::FILE*);
using SyncWithStdioFn = bool (*)(bool);

struct NextDefinitions {
    FcloseFn fclose = next_definition<FcloseFn>("fclose");
    FreopenFn freopen = next_definition<FreopenFn>("freopen");
    FreopenFn freopen64 = next_definition<FreopenFn>("freopen64");
    // std::ios_base::sync_with_stdio(bool)
    SyncWithStdioFn sync_with_stdio =
        next_definition<SyncWithStdioFn>("_ZNSt8ios_base15sync_with_stdioEb");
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
    // fileno(stdout) is 1, as in any program (isatty(fileno(stdout)) and
    // the like). A cookie stream has no descriptor: the C library marks it
    // -2 and no public call sets one, so the field is written here, the one
    // use of the stream's internals. The cookie's functions never read it.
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
    }
    // As in the C library, the stream is closed whether the open worked or not.
    state.redirected.store(fd >= 0, std::memory_order_relaxed);
    state.closed.store(fd < 0, std::memory_order_relaxed);
    return fd >= 0 ? stream : nullptr;
}

std::FILE* reopen_or_forward(FreopenFn forward, const char* path, const char* mode,
                             std::FILE* stream) {
    if (StreamState* state = state_of(stream)) return reopen(*state, path, mode, stream);
    return forward(path, mode, stream);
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

// Where the standard streams write: through the runner's C stream while it
// stands in for C stdio's, else straight to the routing.
std::streamsize put_routed(int fd, const std::atomic<std::FILE*>& c_stream,
                           std::string_view bytes) {
    if (std::FILE* stream = c_stream.load(std::memory_order_relaxed))
        return static_cast<std::streamsize>(std::fwrite(bytes.data(), 1, bytes.size(), stream));
    emit(fd, bytes);
    return static_cast<std::streamsize>(bytes.size());
}

// Set when a check imbues one of the runner's stream buffers (basic_ios::imbue
// passes the locale on to it): the next check that starts alone puts the
// stream's locale back.
std::atomic<bool> locale_changed{false};

// Unbuffered: every piece goes at once to the capture or the descriptor, so
// output of several threads and the report keep their order.
class ThreadStreamBuf final : public std::streambuf {
public:
    ThreadStreamBuf(int fd, std::atomic<std::FILE*>& c_stream) : fd_(fd), c_stream_(c_stream) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return put_routed(fd_, c_stream_, std::string_view(&c, 1)) == 1 ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        return put_routed(fd_, c_stream_, std::string_view(text, static_cast<std::size_t>(count)));
    }

    void imbue(const std::locale&) override {
        locale_changed.store(true, std::memory_order_relaxed);
    }

private:
    int fd_;
    std::atomic<std::FILE*>& c_stream_;
};

// The wide standard streams, routed as the narrow ones: each character is
// converted to the multibyte form of the C library's locale, as C stdio's
// putwc does, and the bytes join the narrow output in order, whatever a
// stream's orientation would be. A character the locale cannot encode
// fails the write, as putwc fails it.
class WideStreamBuf final : public std::wstreambuf {
public:
    WideStreamBuf(int fd, std::atomic<std::FILE*>& c_stream) : fd_(fd), c_stream_(c_stream) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const wchar_t c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const wchar_t* text, std::streamsize count) override {
        std::array<char, 256> bytes;
        std::size_t used = 0;
        std::streamsize converted = 0;
        std::mbstate_t state{};
        for (; converted < count; ++converted) {
            if (bytes.size() - used < MB_LEN_MAX) {
                if (!put({bytes.data(), used})) return converted;
                used = 0;
            }
            const std::size_t size = std::wcrtomb(bytes.data() + used, text[converted], &state);
            if (size == static_cast<std::size_t>(-1)) break;
            used += size;
        }
        return put({bytes.data(), used}) ? converted : 0;
    }

    void imbue(const std::locale&) override {
        locale_changed.store(true, std::memory_order_relaxed);
    }

private:
    bool put(std::string_view bytes) {
        return put_routed(fd_, c_stream_, bytes) == static_cast<std::streamsize>(bytes.size());
    }

    int fd_;
    std::atomic<std::FILE*>& c_stream_;
};

// Set once the runner's buffers are on the standard streams: from then on
// they stay there, whatever a check asks of C++ stdio.
std::atomic<bool> streams_routed{false};
// Whether the standard streams count as synchronised with C stdio, as
// sync_with_stdio reports it.
std::atomic<bool> synced_with_stdio{true};

// A standard stream as the run found it, which each check that starts alone
// starts with, as in a worker of its own.
template <class Char>
struct StreamStart {
    std::basic_ios<Char>* stream = nullptr;
    std::basic_streambuf<Char>* buffer = nullptr;  // the runner's; null: the stream's own (cin)
    std::ios_base::fmtflags flags{};
    std::streamsize precision = 0;
    Char fill{};
    std::locale locale;

    void record(std::basic_ios<Char>& standard, std::basic_streambuf<Char>* routed) {
        stream = &standard;
        buffer = routed;
        flags = standard.flags();
        precision = standard.precision();
        fill = standard.fill();
        locale = standard.getloc();
    }

    // Compares first: a check start that finds nothing changed writes nothing.
    void restore(bool locale_may_differ) const {
        if (buffer != nullptr && stream->rdbuf() != buffer) {
            stream->rdbuf(buffer);
            locale_may_differ = true;
        }
        if (stream->exceptions() != std::ios_base::goodbit)
            stream->exceptions(std::ios_base::goodbit);
        if (!stream->good()) stream->clear();
        if (stream->flags() != flags) stream->flags(flags);
        if (stream->precision() != precision) stream->precision(precision);
        if (stream->width() != 0) stream->width(0);
        if (!std::char_traits<Char>::eq(stream->fill(), fill)) stream->fill(fill);
        if (locale_may_differ && stream->getloc() != locale) stream->imbue(locale);
    }
};

struct StandardStreamsAtStart {
    std::array<StreamStart<char>, 4> narrow;   // cout, cerr, clog, cin
    std::array<StreamStart<wchar_t>, 4> wide;  // wcout, wcerr, wclog, wcin
};

// Never destroyed, as the buffers the streams keep.
StandardStreamsAtStart& streams_at_start() {
    static auto* const recorded = new StandardStreamsAtStart;
    return *recorded;
}

// The C library's own standard error, as the process started.
std::FILE* initial_stderr = nullptr;

}  // namespace

void prepare_capture() {
    (void)next();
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

void route_standard_streams() {
    // Never destroyed: the standard streams flush through them at exit,
    // after function-local statics are gone.
    static auto* const out = new ThreadStreamBuf(STDOUT_FILENO, routed_out);
    static auto* const err = new ThreadStreamBuf(STDERR_FILENO, routed_err);
    static auto* const wide_out = new WideStreamBuf(STDOUT_FILENO, routed_out);
    static auto* const wide_err = new WideStreamBuf(STDERR_FILENO, routed_err);
    std::cout.flush();
    std::wcout.flush();
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    std::clog.rdbuf(err);
    std::wcout.rdbuf(wide_out);
    std::wcerr.rdbuf(wide_err);
    std::wclog.rdbuf(wide_err);
    streams_routed.store(true);
    StandardStreamsAtStart& start = streams_at_start();
    start.narrow[0].record(std::cout, out);
    start.narrow[1].record(std::cerr, err);
    start.narrow[2].record(std::clog, err);
    start.narrow[3].record(std::cin, nullptr);
    start.wide[0].record(std::wcout, wide_out);
    start.wide[1].record(std::wcerr, wide_err);
    start.wide[2].record(std::wclog, wide_err);
    start.wide[3].record(std::wcin, nullptr);
}

void restore_standard_streams() {
    if (!streams_routed.load(std::memory_order_relaxed)) return;
    const bool imbued = locale_changed.exchange(false, std::memory_order_relaxed);
    const StandardStreamsAtStart& start = streams_at_start();
    for (const auto& stream : start.narrow) stream.restore(imbued || stream.buffer == nullptr);
    for (const auto& stream : start.wide) stream.restore(imbued || stream.buffer == nullptr);
    // Putting a locale back imbues the runner's buffers too.
    if (imbued) locale_changed.store(false, std::memory_order_relaxed);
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
// stderr. For any other stream they forward.
extern "C" {

int fclose(std::FILE* stream) {
    if (talvo_runner::StreamState* state = talvo_runner::state_of(stream)) {
        const int flushed = std::fflush(stream);
        state->closed.store(true, std::memory_order_relaxed);
        state->redirected.store(false, std::memory_order_relaxed);
        talvo_runner::streams_changed.store(true, std::memory_order_relaxed);
        return flushed;
    }
    return talvo_runner::next().fclose(stream);
}

std::FILE* freopen(const char* path, const char* mode, std::FILE* stream) {
    return talvo_runner::reopen_or_forward(talvo_runner::next().freopen, path, mode, stream);
}

std::FILE* freopen64(const char* path, const char* mode, std::FILE* stream) {
    return talvo_runner::reopen_or_forward(talvo_runner::next().freopen64, path, mode, stream);
}

}  // extern "C"

// Unsynchronising the C++ streams from C stdio would put each on a buffered
// file of its own, past the runner's buffers: its text would reach the
// descriptor late (in the runner's process, after the report) or not at all.
// Once the runner's buffers are in place the call only records the choice:
// the streams keep them, and with them their place in the capture.
bool std::ios_base::sync_with_stdio(bool sync) {
    using talvo_runner::synced_with_stdio;
    if (talvo_runner::streams_routed.load()) {
        // As the library's own: once unsynchronised, the streams stay so.
        return sync ? synced_with_stdio.load() : synced_with_stdio.exchange(false);
    }
    const auto forward = talvo_runner::next().sync_with_stdio;
    const bool was = forward != nullptr ? forward(sync) : synced_with_stdio.load();
    if (!sync) synced_with_stdio.store(false);
    return was;
}
