/*
 * Gathers small writes in a buffer and sends them to a file descriptor, and replaces files by way
 * of a temporary. In Output, bytes leave through write_all, whether from flush or straight from a
 * large span, and a failure there throws WriteError. OutputFile owns the descriptor that its
 * Output writes to; the caller writes through output() and must then call commit(), or the
 * destructor discards the work.
 */
#include "output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "numbers.hpp"

namespace talvo_info {

WriteError::WriteError(int error) : std::runtime_error(std::strerror(error)), error_(error) {}

Output::Output(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), buffer_(std::make_unique_for_overwrite<char[]>(capacity)) {}

void Output::write(std::string_view text) {
    write_bytes(std::as_bytes(std::span(text.data(), text.size())));
}

void Output::write_bytes(std::span<const std::byte> bytes) {
    // With the default capacity, spans from 131072 bytes up bypass the buffer. Flushing first
    // keeps the bytes in order.
    if (bytes.size() >= capacity_ / 8) {
        flush();
        write_all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
    }
    // A span that gets here is under an eighth of the capacity, so it is sure to fit once the
    // buffer is empty.
    if (bytes.size() > capacity_ - used_) flush();
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

// The pointer holds only until the next write, flush or reserve, so fill it and call commit(used)
// first.
char* Output::reserve(std::size_t size) {
    if (size > capacity_ - used_) {
        flush();
        if (size > capacity_) {
            // The flush has emptied the old buffer, so replacing it loses nothing.
            buffer_ = std::make_unique_for_overwrite<char[]>(size);
            capacity_ = size;
        }
    }
    return buffer_.get() + used_;
}

void Output::flush() {
    const std::size_t size = used_;
    // Reset before writing: if write_all throws, a later flush does not send the same bytes again.
    used_ = 0;
    write_all(buffer_.get(), size);
}

bool Output::is_terminal() const {
    return ::isatty(fd_) == 1;
}

std::unique_ptr<OutputFile> OutputFile::open(const std::string& path, std::string& error) {
    // The temporary sits in the target's directory, so the rename stays on one file system.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        error = "cannot write " + in_quotes(path) + ": it names a directory";
        return nullptr;
    }
    // For "out/a.npz" this is "out/.a.npz.XXXXXX"; mkostemp overwrites the X's in place, so the
    // string then holds the real name.
    std::string temporary = directory + "." + name + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + in_quotes(path) + ": " + std::strerror(errno);
        return nullptr;
    }
    // mkstemp makes the file private; give it the mode a newly created file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return std::unique_ptr<OutputFile>(new OutputFile(path, std::move(temporary), fd));
}

OutputFile::OutputFile(std::string path, std::string temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), out_(fd) {}

OutputFile::~OutputFile() {
    ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
}

void OutputFile::commit() {
    out_.flush();
    // Synced before the rename, so that the path does not come to name a file whose data has yet
    // to reach the disk. A throw at any step leaves committed_ false, and the destructor removes
    // the temporary.
    if (::fsync(fd_) != 0) throw WriteError(errno);
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw WriteError(errno);
    committed_ = true;
}

void Output::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        // One call may take only part of the data; the loop moves on by what was written and
        // retries after a signal.
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking descriptor: wait until it takes more.
                pollfd ready{fd_, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
            throw WriteError(errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace talvo_info
