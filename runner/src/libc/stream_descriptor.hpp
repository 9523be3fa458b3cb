// The one use of the C library's stream internals.
#pragma once

#include <cstdio>

namespace talvo_runner::libc {

// Makes fileno(stream) answer `fd` for a stream made by fopencookie, so that
// fileno(stdout) is 1 on the runner's stand-in, as in any program
// (isatty(fileno(stdout)) and the like). glibc marks a cookie stream's
// descriptor -2 on purpose, as it has none, and no public call sets one: the
// field is written here. The cookie's functions never read it.
inline void set_stream_descriptor(std::FILE* stream, int fd) {
    stream->_fileno = fd;
}

}  // namespace talvo_runner::libc
