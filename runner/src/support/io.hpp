// Output of the runner's main thread: the report on standard output and the
// log file, each keeping its first write error until the runner handles it.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace talvo_runner {

// "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }"
std::string render_os_error(int code);

// Collects the text of one report operation and hands it to the descriptor in
// one write on flush. After a failed write everything is dropped and
// `error()` holds the errno.
class OutputStream {
public:
    explicit OutputStream(int fd) : fd_(fd) {}

    OutputStream& operator<<(std::string_view text) {
        if (error_ == 0) pending_ += text;
        // Long captured output goes out as it comes rather than held whole.
        if (pending_.size() >= FLUSH_BYTES) (void)flush();
        return *this;
    }
    OutputStream& operator<<(char c) {
        if (error_ == 0) pending_ += c;
        return *this;
    }
    template <std::unsigned_integral T>
    OutputStream& operator<<(T value) {
        return write_number(static_cast<unsigned long long>(value));
    }

    // Writes what is pending; returns false once a write has failed.
    bool flush();
    int error() const { return error_; }

private:
    static constexpr std::size_t FLUSH_BYTES = std::size_t{64} * 1024;

    OutputStream& write_number(unsigned long long value);

    int fd_;
    int error_ = 0;
    std::string pending_;
};

// The file of --logfile: created (or truncated) up front, closed at the end.
class LogFile {
public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    // Returns 0 or the errno of the failed creation.
    int open(const std::string& path);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A file written under a temporary name beside its final one and renamed into
// place by `publish`, so that no reader ever sees half of it. Until then the
// temporary file is removed when the object goes.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Creates the temporary file in the directory of `path`, which must not
    // name a directory. Returns 0 or the errno.
    int open(const std::string& path);
    int fd() const { return fd_; }
    // The temporary name while the file is not published.
    const std::string& temporary_path() const { return temporary_; }
    // Writes the file through and renames it to its final name. Returns 0 or the errno.
    int publish();

private:
    int fd_ = -1;
    std::string path_;
    std::string temporary_;
};

// `path` from the current working directory when it is relative; as given
// when that directory cannot be told.
std::string absolute_path(const std::string& path);

// Creates the file at `path` when it does not exist, leaving one that does
// as it is. Returns 0 or the errno.
int touch_file(const std::string& path);

}  // namespace talvo_runner
