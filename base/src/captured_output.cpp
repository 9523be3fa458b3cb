#include "talvo_base/captured_output.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "talvo_base/output.hpp"

namespace talvo_base {
namespace {

// The one spill file of the process, made on the first spill. Its bytes
// belong to the process that made it: a forked child that inherits the
// descriptor keeps what it captures in memory instead of writing over them.
struct SpillFile {
    std::mutex mutex;  // for making the file and setting the directory
    std::string directory = "/tmp";
    bool refused = false;  // making it failed: captures stay in memory
    pid_t owner = 0;
    std::atomic<int> fd{-1};
    std::atomic<std::uint64_t> end{0};  // the next free offset
};

// Never destroyed: threads the run abandoned may still capture at exit.
SpillFile& spill_file() {
    static auto* const file = new SpillFile;
    return *file;
}

// Unlinked from the start, so that nothing is left behind however the
// process ends; close-on-exec, so that no child holds it.
int make_spill_file(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without unnamed files: a named one, unlinked at once.
    std::string pattern = directory + "/.talvo-output-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
    return fd;
}

// The spill file's descriptor for this process, or -1 when it has none.
int spill_fd() {
    SpillFile& file = spill_file();
    int fd = file.fd.load(std::memory_order_acquire);
    if (fd < 0) {
        std::lock_guard lock(file.mutex);
        fd = file.fd.load(std::memory_order_relaxed);
        if (fd < 0 && !file.refused) {
            fd = make_spill_file(file.directory);
            if (fd < 0) {
                file.refused = true;
            } else {
                file.owner = ::getpid();
                file.fd.store(fd, std::memory_order_release);
            }
        }
        if (fd < 0) return -1;
    }
    return file.owner == ::getpid() ? fd : -1;
}

void give_back(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length));
}

// Reads exactly `length` bytes at `offset`; 0 or the errno (EIO for a short file).
int read_exactly(int fd, char* into, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        into += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Only async-signal-safe calls: used by write_live_captures.
void write_raw(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
}

void write_raw(int fd, std::string_view text) {
    write_raw(fd, text.data(), text.size());
}

// Tries `lock` for up to about `tries` milliseconds.
template <class Lockable>
bool try_lock_for(Lockable& lock, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (lock.try_lock()) return true;
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

// The live capture buffers, oldest first.
std::mutex live_mutex;
CaptureBuffer* live_first = nullptr;
CaptureBuffer* live_last = nullptr;

}  // namespace

void set_spill_directory(std::string directory) {
    SpillFile& file = spill_file();
    std::lock_guard lock(file.mutex);
    file.directory = std::move(directory);
}

namespace detail {

SpilledBytes::~SpilledBytes() {
    SpillFile& file = spill_file();
    const int fd = file.fd.load(std::memory_order_acquire);
    if (fd < 0 || file.owner != ::getpid()) return;
    for (std::size_t i = owned_from; i < extents.size(); ++i)
        give_back(fd, extents[i].offset, extents[i].length);
}

bool SpilledBytes::add(std::string_view bytes) {
    const int fd = spill_fd();
    if (fd < 0) return false;
    const std::uint64_t offset = spill_file().end.fetch_add(bytes.size());
    std::uint64_t at = offset;
    std::string_view left = bytes;
    while (!left.empty()) {
        const ssize_t n = ::pwrite(fd, left.data(), left.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            give_back(fd, offset, at - offset);
            return false;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    // Only an extent of its own grows: the earlier ones give back their own.
    if (extents.size() > owned_from && extents.back().offset + extents.back().length == offset) {
        extents.back().length += bytes.size();
    } else {
        extents.push_back({offset, bytes.size()});
    }
    size += bytes.size();
    return true;
}

}  // namespace detail

CapturedOutput::CapturedOutput(std::shared_ptr<const detail::SpilledBytes> disk, std::string memory)
    : disk_(std::move(disk)), disk_size_(disk_ ? disk_->size : 0), memory_(std::move(memory)) {}

int CapturedOutput::read_disk(Cursor& cursor, std::string& buffer) const {
    const detail::SpilledBytes::Extent& extent = disk_->extents[cursor.extent];
    const std::uint64_t length = std::min<std::uint64_t>(
        {PIECE_BYTES, extent.length - cursor.within, disk_size_ - cursor.at});
    buffer.resize(static_cast<std::size_t>(length));
    if (int error = read_exactly(spill_file().fd.load(std::memory_order_acquire), buffer.data(),
                                 buffer.size(), extent.offset + cursor.within))
        return error;
    cursor.at += length;
    cursor.within += length;
    if (cursor.within == extent.length) {
        ++cursor.extent;
        cursor.within = 0;
    }
    return 0;
}

bool CapturedOutput::ends_with(std::string_view suffix) const {
    if (suffix.size() > size()) return false;
    if (suffix.size() <= memory_.size()) return std::string_view(memory_).ends_with(suffix);
    if (!std::string_view(memory_).ends_with(suffix.substr(suffix.size() - memory_.size())))
        return false;
    // The rest of `suffix` against the end of the disk part.
    std::string_view disk_suffix = suffix.substr(0, suffix.size() - memory_.size());
    std::uint64_t start = disk_size_ - disk_suffix.size();
    std::uint64_t skipped = 0;
    const int fd = spill_file().fd.load(std::memory_order_acquire);
    for (const detail::SpilledBytes::Extent& extent : disk_->extents) {
        if (disk_suffix.empty()) break;
        if (skipped + extent.length <= start) {
            skipped += extent.length;
            continue;
        }
        const std::uint64_t within = start - skipped;
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(extent.length - within, disk_suffix.size()));
        std::string read(length, '\0');
        if (read_exactly(fd, read.data(), length, extent.offset + within) != 0 ||
            read != disk_suffix.substr(0, length))
            return false;
        disk_suffix.remove_prefix(length);
        start += length;
        skipped += extent.length;
    }
    return disk_suffix.empty();
}

void CapturedOutput::move_to_disk() {
    if (memory_.empty()) return;
    auto moved = std::make_shared<detail::SpilledBytes>();
    if (disk_) {
        // This value's share of the disk part, then the memory part after it.
        std::uint64_t left = disk_size_;
        for (const detail::SpilledBytes::Extent& extent : disk_->extents) {
            if (left == 0) break;
            moved->extents.push_back({extent.offset, std::min(extent.length, left)});
            left -= moved->extents.back().length;
        }
        moved->size = disk_size_;
        moved->earlier = disk_;
        moved->owned_from = moved->extents.size();
    }
    if (!moved->add(memory_)) return;
    disk_size_ = moved->size;
    disk_ = std::move(moved);
    memory_ = std::string();
}

void CapturedOutput::remove_suffix(std::uint64_t count) {
    if (count <= memory_.size()) {
        memory_.resize(memory_.size() - static_cast<std::size_t>(count));
        return;
    }
    disk_size_ -= count - memory_.size();
    memory_.clear();
}

std::string CapturedOutput::to_string() const {
    std::string whole;
    whole.reserve(static_cast<std::size_t>(size()));
    (void)for_each_piece([&](std::string_view piece) { whole += piece; });
    return whole;
}

int CapturedOutput::write_to(int fd) const {
    int error = 0;
    const int read_error = for_each_piece([&](std::string_view piece) {
        if (error == 0) error = write_all(fd, piece);
    });
    return error != 0 ? error : read_error;
}

CaptureBuffer::CaptureBuffer(std::string label) : label_(std::move(label)) {
    std::lock_guard lock(live_mutex);
    previous_ = live_last;
    (previous_ != nullptr ? previous_->next_ : live_first) = this;
    live_last = this;
}

CaptureBuffer::~CaptureBuffer() {
    std::lock_guard lock(live_mutex);
    (previous_ != nullptr ? previous_->next_ : live_first) = next_;
    (next_ != nullptr ? next_->previous_ : live_last) = previous_;
}

bool CaptureBuffer::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (memory_.size() + bytes.size() <= MEMORY_BOUND) {
        memory_.append(bytes);
        return true;
    }
    // Past the bound the older bytes go to disk; where the disk fails they
    // stay in memory, so that nothing is lost.
    if (!disk_) disk_ = std::make_shared<detail::SpilledBytes>();
    if (!memory_.empty() && !disk_->add(memory_)) {
        memory_.append(bytes);
        return true;
    }
    memory_.clear();
    if (bytes.size() > MEMORY_BOUND && disk_->add(bytes)) return true;
    memory_.append(bytes);
    return true;
}

CapturedOutput CaptureBuffer::take() {
    std::lock_guard lock(mutex_);
    return CapturedOutput(std::exchange(disk_, nullptr), std::exchange(memory_, {}));
}

CapturedOutput CaptureBuffer::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return CapturedOutput(std::exchange(disk_, nullptr), std::exchange(memory_, {}));
}

void write_live_captures(int fd) {
    if (!try_lock_for(live_mutex, 200)) return;
    const int spill = spill_file().fd.load(std::memory_order_acquire);
    static char piece[16384];  // one crash writes at a time
    for (CaptureBuffer* buffer = live_first; buffer != nullptr; buffer = buffer->next_) {
        // The crashing thread may hold it itself: a short wait only.
        if (!try_lock_for(buffer->mutex_, 50)) continue;
        const detail::SpilledBytes* disk = buffer->disk_.get();
        if ((disk != nullptr && disk->size != 0) || !buffer->memory_.empty()) {
            write_raw(fd, "\n---- ");
            write_raw(fd, buffer->label_);
            write_raw(fd, " stdout ----\n");
            if (disk != nullptr) {
                for (const detail::SpilledBytes::Extent& extent : disk->extents) {
                    for (std::uint64_t done = 0; done < extent.length;) {
                        const auto length = static_cast<std::size_t>(
                            std::min<std::uint64_t>(sizeof piece, extent.length - done));
                        if (read_exactly(spill, piece, length, extent.offset + done) != 0) break;
                        write_raw(fd, piece, length);
                        done += length;
                    }
                }
            }
            write_raw(fd, buffer->memory_);
            write_raw(fd, "\n");
        }
        buffer->mutex_.unlock();
    }
    live_mutex.unlock();
}

}  // namespace talvo_base
