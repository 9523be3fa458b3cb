// Routes what checks print to the calling thread's capture buffer while one
// is active, and to the runner's output descriptors otherwise.
#pragma once

#include <cstdio>
#include <memory>

#include "talvo_base/output.hpp"

namespace talvo_runner {

// At process start: records the C library's own standard error.
void prepare_capture();

// C stdio's stdout and stderr for the life of the object: replaced by
// unbuffered streams that route like the C++ ones, so that printf output
// lands in the check's capture in order with the C++ streams. They behave as
// the C library's own: fileno gives 1 and 2, fclose makes later writes fail,
// freopen puts a file on the descriptor and writes go there, setvbuf buffers.
// The C library's own streams, which a program may have kept, are
// unbuffered meanwhile: what goes through them is raw output at once.
class CStdioCapture {
public:
    // `report_on_stdout`: the runner's report goes to standard output, so
    // that what threads of no check print there goes to standard error.
    explicit CStdioCapture(bool report_on_stdout = false);
    ~CStdioCapture();
    CStdioCapture(const CStdioCapture&) = delete;
    CStdioCapture& operator=(const CStdioCapture&) = delete;

private:
    std::FILE* saved_out_ = nullptr;
    std::FILE* saved_err_ = nullptr;
    // The buffering of the C library's streams, which they are given back.
    int saved_out_mode_ = _IONBF;
    int saved_err_mode_ = _IONBF;
};

namespace capture_hooks {

// On the main thread, before a check starts: undoes what an earlier check
// did to C stdio (fclose, freopen, its own stdout), puts the raw channel back
// on descriptors 1 and 2, and counts the check as running.
void check_starts(const std::shared_ptr<talvo_base::CaptureBuffer>& capture);

// On the check's thread once its function returned, before its capture is
// taken: text left in a buffer it gave C stdio, then its raw output.
void check_ends(const talvo_base::CaptureBuffer* capture);

// A check whose end was taken from outside (stopped): its raw output so far.
void check_stopped(const talvo_base::CaptureBuffer* capture);

}  // namespace capture_hooks

using CloseStream = int (*)(std::FILE*);
using ReopenStream = std::FILE* (*)(const char*, const char*, std::FILE*);

// fclose and freopen: the runner's C streams are never closed or freed, so
// these are done here for them, in the way the C library treats its own
// stdout and stderr; any other stream goes to `next`.
int close_stream(CloseStream next, std::FILE* stream);
std::FILE* reopen_stream(ReopenStream next, const char* path, const char* mode, std::FILE* stream);

}  // namespace talvo_runner
