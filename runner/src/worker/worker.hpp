// A worker: a process of its own that runs one check and leaves how it ended
// in an outcome record, a memory region shared with the runner, so that
// whatever the check does to its process and its descriptors ends only the
// worker and cannot reach the record's channel.
#pragma once

#include <limits.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/run_config.hpp"
#include "model/result.hpp"
#include "process/stacks.hpp"
#include "talvo_runner/check.hpp"

namespace talvo_runner {

// The outcome record's one declaration: this header, then `failure_size`
// bytes of the failure message, `skip_size` bytes of a skip's reason and
// `first_failure_size` bytes of the first failure raised on any of the
// check's threads. `magic` is written last: a record whose first eight bytes
// are zero was never written.
struct OutcomeHeader {
    std::uint64_t magic;
    std::uint32_t version;
    std::uint8_t flags;  // OutcomeFlag bits
    std::uint8_t stop;   // CheckEnd::Stop, None up to Interrupted
    std::uint16_t reserved;
    std::int32_t stop_code;
    std::uint32_t skip_size;
    std::int64_t elapsed_ns;
    std::uint64_t median;
    std::uint64_t deviation;
    std::uint64_t failure_size;
    std::uint64_t first_failure_size;
};

enum OutcomeFlag : std::uint8_t {
    HasFailure = 1,
    FailedElsewhere = 2,
    FailedAfterResult = 4,
    HasMeasurement = 8,
    HasFirstFailure = 16,
    HasSkip = 32,
};

// The outcome record's room: messages longer than what fits are cut, with a line that says so.
inline constexpr std::size_t OUTCOME_CAPACITY = std::size_t{16} << 20;
// The region: the outcome record's room, then the stacks of the worker's
// threads (process::StackDump, written when the runner asks for them at a
// time limit or a stop; zero until then).
inline constexpr std::size_t STACKS_OFFSET = OUTCOME_CAPACITY;
inline constexpr std::size_t REGION_BYTES = STACKS_OFFSET + sizeof(process::StackDump);

// How many bytes follow `header` in its record; zero when they would not fit the region.
std::size_t outcome_text_size(const OutcomeHeader& header);

// The whole record of `end`, as it lands in the region.
std::string encode_outcome(const CheckEnd& end);
// Writes `end` into `region` (OUTCOME_CAPACITY bytes), the magic last.
void write_outcome(void* region, const CheckEnd& end);
// The record in `bytes`: nothing when none was written; an error naming the
// bytes when they are not a whole record this runner writes.
std::expected<std::optional<CheckEnd>, std::string> decode_outcome(std::string_view bytes);

// Runs `check` in this process, which is a worker, as `config` says (its
// measuring and its stack), and leaves its outcome in `region`. Ends the process.
[[noreturn]] void run_worker(const CheckDescriptor& check, void* region, const RunConfig& config,
                             std::size_t attempt, std::string_view temp_dir);

// A temporary directory's path as the worker protocols carry it: a fixed
// field, empty when the worker has none.
struct TempDirName {
    std::array<char, PATH_MAX> text{};
    std::uint32_t size = 0;

    // A path past the field cannot have been made by mkdtemp: none is cut short.
    void set(std::string_view path) {
        if (path.size() >= text.size()) return;
        std::ranges::copy(path, text.begin());
        size = static_cast<std::uint32_t>(path.size());
    }
    std::string_view view() const {
        return {text.data(), std::min<std::size_t>(size, text.size())};
    }
};

// Maps the outcome region (REGION_BYTES) of `memfd` and closes the descriptor; null on failure.
void* map_outcome(int memfd);

}  // namespace talvo_runner
