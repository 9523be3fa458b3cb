#include "worker/worker.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "capture/capture.hpp"
#include "process/end.hpp"
#include "process/signal_mask.hpp"
#include "run/check_run.hpp"
#include "talvo_base/failure.hpp"

namespace talvo_runner {
namespace {

constexpr std::uint64_t MAGIC = 0x31'74'75'6f'76'6c'61'74;  // "talvout1", little-endian
constexpr std::uint32_t VERSION = 2;
constexpr std::uint8_t KNOWN_FLAGS =
    HasFailure | FailedElsewhere | FailedAfterResult | HasMeasurement | HasSkip | HasFirstFailure;
constexpr std::size_t HEADER = sizeof(OutcomeHeader);
static_assert(std::is_trivially_copyable_v<OutcomeHeader> && HEADER == 64);

std::string hex_bytes(std::string_view bytes) {
    constexpr std::size_t SHOWN = 64;
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < SHOWN; ++i) {
        if (i != 0) text += ' ';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    if (bytes.size() > SHOWN) text += " ...";
    return text;
}

constexpr std::size_t ROOM = OUTCOME_CAPACITY - HEADER;

// A skip's reason takes at most half the room; the failure message gets the rest.
std::string_view skip_text(const CheckEnd& end) {
    if (!end.skipped) return {};
    return std::string_view(*end.skipped).substr(0, ROOM / 2);
}

// The two messages in `room`: whole when both fit, else each longer than
// half the room cut to a quarter of it, with a line that says so.
std::pair<std::string_view, std::string_view> message_texts(const CheckEnd& end, std::size_t room,
                                                            std::string& cut,
                                                            std::string& first_cut) {
    std::string_view failure = end.failure ? std::string_view(*end.failure) : std::string_view();
    std::string_view first =
        end.first_failure ? std::string_view(*end.first_failure) : std::string_view();
    if (failure.size() + first.size() <= room) return {failure, first};
    auto shorten = [room](std::string_view text, std::string& into) -> std::string_view {
        if (text.size() <= room / 2) return text;
        const std::size_t kept = room / 4;
        into = std::string(text.substr(0, kept)) + "\n[the message was cut at " +
               std::to_string(kept) + " bytes]";
        return into;
    };
    return {shorten(failure, cut), shorten(first, first_cut)};
}

// The stop as the record keeps it: its index and the one number its kind carries.
std::int32_t stop_value(const CheckEnd::Stop& stop) {
    struct Value {
        std::int32_t operator()(std::monostate) const { return 0; }
        std::int32_t operator()(CheckEnd::Exited exited) const { return exited.status; }
        std::int32_t operator()(CheckEnd::Signalled signalled) const { return signalled.signal; }
        std::int32_t operator()(CheckEnd::TimedOut timed_out) const {
            return static_cast<std::int32_t>(timed_out.limit.count());
        }
        std::int32_t operator()(CheckEnd::Interrupted interrupted) const {
            return interrupted.signal;
        }
        std::int32_t operator()(CheckEnd::NotStarted not_started) const {
            return not_started.error;
        }
        std::int32_t operator()(CheckEnd::BadOutcome) const { return 0; }
    };
    return std::visit(Value{}, stop);
}

// A worker sends at most Interrupted: the later kinds are the runner's own.
constexpr std::uint8_t INTERRUPTED_INDEX = 4;
static_assert(std::is_same_v<std::variant_alternative_t<INTERRUPTED_INDEX, CheckEnd::Stop>,
                             CheckEnd::Interrupted>);

CheckEnd::Stop make_stop(std::uint8_t index, std::int32_t value) {
    switch (index) {
        case 1:
            return CheckEnd::Exited{value};
        case 2:
            return CheckEnd::Signalled{value};
        case 3:
            return CheckEnd::TimedOut{std::chrono::seconds(value)};
        case 4:
            return CheckEnd::Interrupted{value};
        default:
            return std::monostate{};
    }
}

// The stack the main thread may grow to is room enough for `bytes` and what
// the worker used before the check: the check runs there without a thread.
bool main_stack_holds(std::size_t bytes) {
    constexpr rlim_t USED_BEFORE = rlim_t{1} << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) return false;
    return limit.rlim_cur == RLIM_INFINITY ||
           (limit.rlim_cur > USED_BEFORE && limit.rlim_cur - USED_BEFORE >= bytes);
}

}  // namespace

std::string encode_outcome(const CheckEnd& end) {
    std::string cut;
    const std::string_view skip = skip_text(end);
    std::string first_cut;
    const auto [failure, first] = message_texts(end, ROOM - skip.size(), cut, first_cut);
    OutcomeHeader header{};
    header.magic = MAGIC;
    header.version = VERSION;
    if (end.failure) header.flags |= HasFailure;
    if (end.failed_elsewhere) header.flags |= FailedElsewhere;
    if (end.failed_after_result) header.flags |= FailedAfterResult;
    if (end.measurement) header.flags |= HasMeasurement;
    if (end.skipped) header.flags |= HasSkip;
    if (end.first_failure) header.flags |= HasFirstFailure;
    header.stop = static_cast<std::uint8_t>(end.stop.index());
    header.stop_code = stop_value(end.stop);
    header.elapsed_ns = end.elapsed.count();
    if (end.measurement) {
        header.median = end.measurement->median;
        header.deviation = end.measurement->deviation;
    }
    header.failure_size = failure.size();
    header.skip_size = static_cast<std::uint32_t>(skip.size());
    header.first_failure_size = first.size();
    std::string bytes(HEADER, '\0');
    std::memcpy(bytes.data(), &header, HEADER);
    bytes += failure;
    bytes += skip;
    bytes += first;
    return bytes;
}

void write_outcome(void* region, const CheckEnd& end) {
    const std::string bytes = encode_outcome(end);
    auto* target = static_cast<unsigned char*>(region);
    constexpr std::size_t MAGIC_SIZE = sizeof(std::uint64_t);
    std::copy(bytes.begin() + MAGIC_SIZE, bytes.end(), target + MAGIC_SIZE);
    std::atomic_ref<std::uint64_t>(*static_cast<std::uint64_t*>(region))
        .store(MAGIC, std::memory_order_release);
}

std::expected<std::optional<CheckEnd>, std::string> decode_outcome(std::string_view bytes) {
    OutcomeHeader header{};
    std::memcpy(&header, bytes.data(), std::min(bytes.size(), HEADER));
    if (bytes.size() >= sizeof header.magic && header.magic == 0) return std::nullopt;
    const bool known =
        bytes.size() >= HEADER && header.magic == MAGIC && header.version == VERSION &&
        (header.flags & ~KNOWN_FLAGS) == 0 && header.stop <= INTERRUPTED_INDEX &&
        header.reserved == 0 && outcome_text_size(header) == bytes.size() - HEADER &&
        (bytes.size() > HEADER ||
         (header.failure_size == 0 && header.skip_size == 0 && header.first_failure_size == 0)) &&
        ((header.flags & HasFirstFailure) != 0 || header.first_failure_size == 0) &&
        ((header.flags & HasSkip) != 0 || header.skip_size == 0) &&
        ((header.flags & HasFailure) != 0 || header.failure_size == 0) &&
        ((header.flags & HasMeasurement) != 0 || (header.median == 0 && header.deviation == 0));
    if (!known)
        return std::unexpected("the worker's outcome record is not one this runner writes: " +
                               std::to_string(bytes.size()) + " bytes: " + hex_bytes(bytes));
    CheckEnd end;
    if ((header.flags & HasFailure) != 0)
        end.failure = std::string(bytes.substr(HEADER, header.failure_size));
    if ((header.flags & HasSkip) != 0)
        end.skipped = std::string(bytes.substr(HEADER + header.failure_size, header.skip_size));
    if ((header.flags & HasFirstFailure) != 0)
        end.first_failure =
            std::string(bytes.substr(HEADER + header.failure_size + header.skip_size));
    end.failed_elsewhere = (header.flags & FailedElsewhere) != 0;
    end.failed_after_result = (header.flags & FailedAfterResult) != 0;
    if ((header.flags & HasMeasurement) != 0)
        end.measurement = Measurement{header.median, header.deviation};
    end.stop = make_stop(header.stop, header.stop_code);
    end.elapsed = std::chrono::nanoseconds(header.elapsed_ns);
    return end;
}

std::size_t outcome_text_size(const OutcomeHeader& header) {
    if (header.failure_size > ROOM || header.skip_size > ROOM - header.failure_size ||
        header.first_failure_size > ROOM - header.failure_size - header.skip_size)
        return 0;
    return header.failure_size + header.skip_size + header.first_failure_size;
}

void* map_outcome(int memfd) {
    void* region = ::mmap(nullptr, REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    ::close(memfd);
    if (region == MAP_FAILED) return nullptr;
    // Not handed on to a process the check forks.
    (void)::madvise(region, REGION_BYTES, MADV_DONTFORK);
    return region;
}

void run_worker(const CheckDescriptor& check, void* region, const RunConfig& config,
                std::size_t attempt, std::string_view temp_dir) {
    // What the check and the programs it starts take as their temporary directory.
    const std::string dir(temp_dir);
    if (!dir.empty()) {
        ::setenv("TMPDIR", dir.c_str(), 1);
        ::setenv("TEST_TMPDIR", dir.c_str(), 1);
    }
    // The check runs under the program's mask, on this thread or its own.
    process::keep_signals_for_checks();
    try {
        // The worker's standard output and error are the check's capture:
        // every write goes straight to them, C stdio included, in order.
        CStdioCapture c_stdio;
        CheckRunSettings run;
        run.capture = false;
        run.measure_benchmarks = config.measure_benchmarks;
        run.stack_bytes = config.stack_bytes;
        run.on_calling_thread = main_stack_holds(config.stack_bytes);
        run.attempt = attempt;
        run.temp_root = config.temp_root;
        run.temp_dir = dir;
        // Asked for at a time limit or a stop; this thread only waits when
        // the check runs on its own.
        process::answer_stack_requests(
            reinterpret_cast<process::StackDump*>(static_cast<char*>(region) + STACKS_OFFSET),
            run.on_calling_thread ? 0 : ::gettid());
        auto channel = std::make_shared<CompletionChannel>(CompletionChannel::NoDescriptor{});
        // Run on this thread, a check that exits ends the worker there.
        StartedCheck started = start_check(check, 0, run, channel, [region](const CheckEnd& end) {
            write_outcome(region, end);
            // From a thread the check started, the check's own code still
            // runs on this thread.
            if (::gettid() != ::getpid()) process::end(0);
            process::finish(0);
        });
        Completion completion = channel->receive_without_descriptors();
        if (completion.end.stopped()) {
            started.abandon();
        } else {
            started.join();
        }
        write_outcome(region, completion.end);
    } catch (const talvo_base::Failure&) {
        // Reported where it was raised; no outcome: the runner reports the status.
        process::finish(process::FAILED_STATUS);
    }
    process::finish(0);
}

}  // namespace talvo_runner
