// Where the runner's stand-ins for the standard streams write, shared by its
// C streams (capture.cpp) and its C++ stream buffers (standard_streams.cpp).
#pragma once

#include <atomic>
#include <cstdio>
#include <string_view>

namespace talvo_runner {

// To the calling thread's capture, else to the runner's descriptor for `fd`
// (1 or 2); a thread of no check writes its standard output to standard
// error while the report goes to standard output.
void emit(int fd, std::string_view bytes);

// The runner's C streams while they stand in for stdout and stderr; null
// otherwise.
extern std::atomic<std::FILE*> routed_out;
extern std::atomic<std::FILE*> routed_err;

}  // namespace talvo_runner
