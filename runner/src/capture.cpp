#include "capture.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <utility>

#include "talvo_base/output.hpp"

namespace talvo_runner {
namespace {

void emit(int fd, std::string_view bytes) {
    if (fd == STDOUT_FILENO) {
        talvo_base::print_stdout(bytes);
    } else {
        talvo_base::print_stderr(bytes);
    }
}

// Unbuffered: every piece goes at once to the capture or the descriptor, so
// output of several threads and the report keep their order.
class ThreadStreamBuf final : public std::streambuf {
public:
    explicit ThreadStreamBuf(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        emit(std::string_view(&c, 1));
        return ch;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        emit(std::string_view(text, static_cast<std::size_t>(count)));
        return count;
    }

private:
    void emit(std::string_view bytes) { talvo_runner::emit(fd_, bytes); }

    int fd_;
};

ssize_t write_c_stream(void* cookie, const char* bytes, std::size_t size) {
    emit(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)), std::string_view(bytes, size));
    return static_cast<ssize_t>(size);
}

// A C stream that writes like the C++ ones: unbuffered, through the routing.
std::FILE* routed_c_stream(int fd) {
    cookie_io_functions_t functions{};
    functions.write = write_c_stream;
    std::FILE* stream =
        ::fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), "w", functions);
    if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace

CStdioCapture::CStdioCapture() {
    // Never closed: a thread the run abandoned may still write through them.
    static std::FILE* const out = routed_c_stream(STDOUT_FILENO);
    static std::FILE* const err = routed_c_stream(STDERR_FILENO);
    if (out == nullptr || err == nullptr) return;
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = std::exchange(stdout, out);
    saved_err_ = std::exchange(stderr, err);
}

CStdioCapture::~CStdioCapture() {
    if (saved_out_ != nullptr) stdout = saved_out_;
    if (saved_err_ != nullptr) stderr = saved_err_;
}

void route_standard_streams() {
    // Never destroyed: the standard streams flush through them at exit,
    // after function-local statics are gone.
    static auto* const out = new ThreadStreamBuf(STDOUT_FILENO);
    static auto* const err = new ThreadStreamBuf(STDERR_FILENO);
    std::cout.flush();
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    std::clog.rdbuf(err);
}

}  // namespace talvo_runner
