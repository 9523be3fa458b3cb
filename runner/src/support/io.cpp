/*
 * Writes the runner's output through raw descriptors and reports failures as errno values, which
 * `render_os_error` turns into text. OutputStream buffers and remembers its first error.
 * AtomicFile expects `open`, then writes through `fd`, then `publish`; if `publish` fails or is
 * not reached, the destructor removes the temporary file.
 */
#include "support/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code is not looked at.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// `error_` is never reset, so after one failure later calls write nothing and return false.
bool OutputStream::flush() {
    if (error_ == 0 && !pending_.empty()) {
        error_ = talvo_base::write_all(fd_, pending_);
    }
    pending_.clear();
    return error_ == 0;
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

int LogFile::open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ < 0 ? errno : 0;
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

int AtomicFile::open(const std::string& path) {
    // Found now, not when the run is over and the rename fails.
    struct stat existing {};
    // A failed `stat` is not an error: the file usually does not exist yet.
    if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return EISDIR;
    // ".NAME.XXXXXX" in the same directory: a rename never crosses file systems.
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    // "out/report.xml" becomes "out/.report.xml.XXXXXX"; mkostemp then replaces the X's in place,
    // so `pattern` holds the real name.
    std::string pattern = path.substr(0, name_start) + "." + path.substr(name_start) + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    // mkostemp makes the file private; the published one gets the mode any
    // new file would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 the mode becomes 0644.
    if (::fchmod(fd, 0666 & ~mask) != 0) {
        // Saved first, since close and unlink may overwrite errno.
        const int error = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        return error;
    }
    fd_ = fd;
    path_ = path;
    temporary_ = std::move(pattern);
    return 0;
}

// The data is synced before the rename, so the final name does not point at contents still
// unwritten. The descriptor is closed even when the sync fails, and the first error is the one
// returned.
int AtomicFile::publish() {
    int error = 0;
    if (::fsync(fd_) != 0) error = errno;
    if (::close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    if (error == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) error = errno;
    // An empty name tells the destructor that there is nothing left to unlink.
    if (error == 0) temporary_.clear();
    return error;
}

std::string absolute_path(const std::string& path) {
    if (path.starts_with('/')) return path;
    // Given a null buffer, getcwd allocates one of the needed size, which the caller must free.
    const std::unique_ptr<char, decltype(&std::free)> directory(::getcwd(nullptr, 0), &std::free);
    if (directory == nullptr) return path;
    return std::string(directory.get()) + "/" + path;
}

int touch_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

}  // namespace talvo_runner
