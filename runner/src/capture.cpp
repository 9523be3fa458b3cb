#include "capture.hpp"

#include <unistd.h>

#include <iostream>
#include <streambuf>
#include <string_view>

#include "talvo_base/output.hpp"

namespace talvo_runner {
namespace {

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
    void emit(std::string_view bytes) {
        if (fd_ == STDOUT_FILENO) {
            talvo_base::print_stdout(bytes);
        } else {
            talvo_base::print_stderr(bytes);
        }
    }

    int fd_;
};

}  // namespace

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
