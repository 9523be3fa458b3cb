/*
 * Turns errno values into report text and carries report output to file descriptors. Numbers
 * become decimal text and join the stream's other output, and a flush passes what is pending to
 * one write call and remembers its error. The log file owns its descriptor from opening to
 * destruction.
 */
#include "io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "talvo_base/output.hpp"
#include "talvo_base/render.hpp"

namespace talvo_runner {
namespace {

std::string_view error_kind(int code) {
    switch (code) {
        case EPIPE:
            return "BrokenPipe";
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EEXIST:
            return "AlreadyExists";
        case EISDIR:
            return "IsADirectory";
        case ENOTDIR:
            return "NotADirectory";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ENOSPC:
            return "StorageFull";
        case EINTR:
            return "Interrupted";
        case EAGAIN:
            return "WouldBlock";
        case EINVAL:
            return "InvalidInput";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case EFBIG:
            return "FileTooLarge";
        case ELOOP:
            return "FilesystemLoop";
        case ENOMEM:
            return "OutOfMemory";
        default:
            return "Uncategorized";
    }
}

}  // namespace

// For ENOENT, 2 on Linux, the kind is NotFound; a code without a case gets Uncategorized but keeps
// its number and message.
std::string render_os_error(int code) {
    char buffer[256];
    // GNU strerror_r: returns the text, not always in `buffer`.
    const char* message = ::strerror_r(code, buffer, sizeof buffer);
    std::string out = "Os { code: ";
    talvo_base::render(out, code);
    out += ", kind: ";
    out += error_kind(code);
    out += ", message: \"";
    out += message;
    out += "\" }";
    return out;
}

OutputStream& OutputStream::write_number(unsigned long long value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
}

bool OutputStream::flush() {
    // An earlier error blocks further writes, so a later success cannot hide it.
    if (error_ == 0 && !pending_.empty()) {
        error_ = talvo_base::write_all(fd_, pending_);
    }
    // Cleared after a failure too, so unwritable text does not pile up.
    pending_.clear();
    return error_ == 0;
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

int LogFile::open(const std::string& path) {
    // Truncates an existing log; close-on-exec keeps the descriptor out of programs started later.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ < 0 ? errno : 0;
}

}  // namespace talvo_runner
