// Buffered output to a file descriptor that never fails quietly: a failed
// write raises WriteError. The command line turns a closed pipe into a quiet
// end and any other failure (a full disk) into a message and status 1.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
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
    bool is_terminal() const;

private:
    void write_all(const char* data, std::size_t size);

    int fd_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;  // left uninitialised: most runs use a little of it
    std::size_t used_ = 0;
};

// A file written under a temporary name beside it and renamed over it once
// complete, so that no reader ever sees it half-written and a failure leaves
// whatever was there before. Not committed, the temporary is removed.
class OutputFile {
public:
    // Creates the temporary; on failure a message naming `path`.
    static std::unique_ptr<OutputFile> open(const std::string& path, std::string& error);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    Output& output() { return out_; }
    // Flushes, syncs and renames the temporary to the path; raises WriteError.
    void commit();

private:
    OutputFile(std::string path, std::string temporary, int fd);

    std::string path_;
    std::string temporary_;
    int fd_;
    Output out_;
    bool committed_ = false;
};

}  // namespace talvo_info
