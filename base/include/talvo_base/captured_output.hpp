// Captured output with bounded memory: up to MEMORY_BOUND bytes per capture
// stay in memory; older bytes go to one unlinked temporary file that the
// whole process shares, and are read back from it in pieces.
//
//   CaptureBuffer buffer("tiles::walk");
//   buffer.append(text);                     // from any thread of the check
//   CapturedOutput output = buffer.take();   // the check's bytes, on disk and in memory
//   output.for_each_piece([&](std::string_view piece) { out << piece; });
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace talvo_base {

// Bytes of one capture kept in memory before older ones go to disk.
inline constexpr std::size_t MEMORY_BOUND = std::size_t{64} * 1024;
// The largest piece read back from disk at a time.
inline constexpr std::size_t PIECE_BYTES = std::size_t{64} * 1024;

// The spill file's directory ("/tmp" until set); the runner sets it from
// TMPDIR at start.
void set_spill_directory(std::string directory);

namespace detail {

// Ranges of the spill file that hold one capture's older bytes, in order;
// given back to the file system when the last owner goes.
struct SpilledBytes {
    struct Extent {
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::vector<Extent> extents;
    std::uint64_t size = 0;
    // The extents before `owned_from` belong to `earlier`, kept alive here.
    std::shared_ptr<const SpilledBytes> earlier;
    std::size_t owned_from = 0;

    SpilledBytes() = default;
    SpilledBytes(const SpilledBytes&) = delete;
    SpilledBytes& operator=(const SpilledBytes&) = delete;
    ~SpilledBytes();

    // Writes `bytes` to the spill file after the extents so far; false when
    // there is no spill file or the write failed, and nothing was added.
    bool add(std::string_view bytes);
};

}  // namespace detail

// A check's captured bytes, as the report writers read them: the older part
// on disk, the rest in memory. Copies share the disk part.
class CapturedOutput {
public:
    CapturedOutput() = default;
    explicit CapturedOutput(std::string bytes) : memory_(std::move(bytes)) {}
    CapturedOutput(std::shared_ptr<const detail::SpilledBytes> disk, std::string memory);

    std::uint64_t size() const { return disk_size_ + memory_.size(); }
    bool empty() const { return size() == 0; }
    // True when part of the bytes is on disk.
    bool spilled() const { return disk_size_ != 0; }

    // Bytes held in memory.
    std::size_t memory_size() const { return memory_.size(); }

    // Adds `bytes` at the end, in memory: for the few bytes the runner adds.
    void append(std::string_view bytes) { memory_.append(bytes); }
    // Moves the memory part to disk, for output kept long; where the disk
    // fails it stays in memory.
    void move_to_disk();
    bool ends_with(std::string_view suffix) const;
    // Drops the last `count` bytes; `count` is at most size().
    void remove_suffix(std::uint64_t count);

    // Hands every byte to `piece` in order, in pieces of at most
    // max(PIECE_BYTES, the memory part); a `piece` that returns a bool
    // stops the reading by returning false. Returns 0, or the errno of a
    // failed read of the disk part, whose bytes from there on are not handed on.
    template <class Piece>
    int for_each_piece(Piece&& piece) const {
        auto hand_on = [&](std::string_view bytes) {
            if constexpr (std::is_same_v<std::invoke_result_t<Piece&, std::string_view>, bool>) {
                return piece(bytes);
            } else {
                piece(bytes);
                return true;
            }
        };
        Cursor cursor;
        std::string buffer;
        while (cursor.at < disk_size_) {
            if (int error = read_disk(cursor, buffer)) return error;
            if (!hand_on(buffer)) return 0;
        }
        if (!memory_.empty()) (void)hand_on(memory_);
        return 0;
    }

    // The whole output in one string: for small outputs and tests.
    std::string to_string() const;
    // Writes every byte to `fd`. Returns 0 or the errno of the failed read or write.
    int write_to(int fd) const;

private:
    struct Cursor {
        std::uint64_t at = 0;  // bytes of the disk part handed on so far
        std::size_t extent = 0;
        std::uint64_t within = 0;  // into that extent
    };
    // The next piece of the disk part at `cursor`, into `buffer`.
    int read_disk(Cursor& cursor, std::string& buffer) const;

    std::shared_ptr<const detail::SpilledBytes> disk_;
    std::uint64_t disk_size_ = 0;  // of the disk part, this value's share of it
    std::string memory_;
};

}  // namespace talvo_base
