// Routes what checks print to the calling thread's capture buffer while one
// is active, and to the standard descriptors otherwise.
#pragma once

#include <cstdio>

namespace talvo_runner {

// std::cout, std::cerr and std::clog, for the life of the process.
void route_standard_streams();

// C stdio's stdout and stderr for the life of the object: replaced by
// unbuffered streams that route like the C++ ones, so that printf output
// lands in the check's capture in order with the C++ streams.
class CStdioCapture {
public:
    CStdioCapture();
    ~CStdioCapture();
    CStdioCapture(const CStdioCapture&) = delete;
    CStdioCapture& operator=(const CStdioCapture&) = delete;

private:
    std::FILE* saved_out_ = nullptr;
    std::FILE* saved_err_ = nullptr;
};

}  // namespace talvo_runner
