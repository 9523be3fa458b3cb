// Buffered output to a file descriptor that never fails quietly: a failed
// write (a full disk, a closed pipe) raises WriteError, which main turns into
// a message and a non-zero status.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

namespace talvo_info {

class WriteError : public std::runtime_error {
public:
    explicit WriteError(int error);
    int error() const { return error_; }

private:
    int error_;
};

class Output {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = std::size_t{1} << 20;

    explicit Output(int fd, std::size_t capacity = DEFAULT_CAPACITY);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // Bytes not flushed are dropped: flush() is where a failure surfaces.
    ~Output() = default;

    void write(std::string_view text);
    // Large spans go straight out, without a copy through the buffer.
    void write_bytes(std::span<const std::byte> bytes);
    // At least `size` bytes of room at the end of the buffer, flushing first
    // when needed; `commit` then keeps the `used` bytes written there.
    char* reserve(std::size_t size);
    void commit(std::size_t used) { used_ += used; }
    // Writes out everything buffered.
    void flush();

private:
    void write_all(const char* data, std::size_t size);

    int fd_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;  // left uninitialised: most runs use a little of it
    std::size_t used_ = 0;
};

}  // namespace talvo_info
