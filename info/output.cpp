/*
 * Collects small writes in one buffer and sends large ones straight to the descriptor, in the
 * order they were made.
 */
#include "output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvo_info {

WriteError::WriteError(int error) : std::runtime_error(std::strerror(error)), error_(error) {}

Output::Output(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), buffer_(std::make_unique_for_overwrite<char[]>(capacity)) {}

void Output::write(std::string_view text) {
    write_bytes(std::as_bytes(std::span(text.data(), text.size())));
}

void Output::write_bytes(std::span<const std::byte> bytes) {
    // With the default capacity the limit is 128 KiB. Flushing first keeps earlier text ahead of
    // these bytes. Anything smaller is sure to fit an emptied buffer.
    if (bytes.size() >= capacity_ / 8) {
        flush();
        write_all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
    }
    if (bytes.size() > capacity_ - used_) flush();
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

char* Output::reserve(std::size_t size) {
    if (size > capacity_ - used_) {
        flush();
        if (size > capacity_) {
            // The flush has emptied the old buffer, so nothing needs copying. Pointers from
            // earlier reserve calls end here.
            buffer_ = std::make_unique_for_overwrite<char[]>(size);
            capacity_ = size;
        }
    }
    return buffer_.get() + used_;
}

void Output::flush() {
    const std::size_t size = used_;
    // Cleared before writing, so that after a WriteError a later flush does not send the same
    // bytes again.
    used_ = 0;
    write_all(buffer_.get(), size);
}

void Output::write_all(const char* data, std::size_t size) {
    while (size > 0) {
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
        // write may take only part of the data, so the loop goes on with the rest.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace talvo_info
