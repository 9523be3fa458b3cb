#include "capture/standard_streams.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <ios>
#include <iostream>
#include <locale>
#include <streambuf>
#include <string_view>

#include "capture/routing.hpp"

namespace talvo_runner {
namespace {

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

}  // namespace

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

bool sync_with_stdio(SyncWithStdio next, bool sync) {
    if (streams_routed.load()) {
        // As the library's own: once unsynchronised, the streams stay so.
        return sync ? synced_with_stdio.load() : synced_with_stdio.exchange(false);
    }
    const bool was = next != nullptr ? next(sync) : synced_with_stdio.load();
    if (!sync) synced_with_stdio.store(false);
    return was;
}

}  // namespace talvo_runner
