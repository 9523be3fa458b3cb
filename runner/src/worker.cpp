/*
 * Runs one named check in a child process and writes how it ended, as a flat byte string, to the
 * marker's outcome descriptor. The encoder and decoder here must agree on field order and widths:
 * magic, flags, stop, stop code, elapsed time, two measurement values, failure size and text, then
 * a skip size and text if flagged. Numbers are copied in the machine's own byte order, so both
 * ends must run on the same kind of machine.
 */
#include "worker.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "capture.hpp"
#include "check_run.hpp"
#include "process.hpp"
#include "talvo_base/output.hpp"

namespace talvo_runner {
namespace {

constexpr std::string_view MAGIC = "talvo-outcome-1";

// Each optional or boolean part of a CheckEnd has its own bit, so an empty failure text stays
// distinct from no failure. All five together give 31, the bound decode_outcome checks.
enum Flag : std::uint8_t {
    HasFailure = 1,
    FailedElsewhere = 2,
    FailedAfterResult = 4,
    HasMeasurement = 8,
    HasSkip = 16,  // the skip's reason follows the failure's text
};

// The width written is that of `T`, which is why callers cast to fixed-width types that match the
// variables decode_outcome reads into.
template <class T>
void put(std::string& out, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

// Consumes the bytes from the front of `in`; when too few are left, both `in` and `value` stay as
// they were.
template <class T>
bool take(std::string_view& in, T& value) {
    if (in.size() < sizeof value) return false;
    // The size is checked above: `in` holds at least sizeof value bytes.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}

}  // namespace

std::string encode_outcome(const CheckEnd& end) {
    std::string out(MAGIC);
    std::uint8_t flags = 0;
    if (end.failure) flags |= HasFailure;
    if (end.failed_elsewhere) flags |= FailedElsewhere;
    if (end.failed_after_result) flags |= FailedAfterResult;
    if (end.measurement) flags |= HasMeasurement;
    if (end.skipped) flags |= HasSkip;
    put(out, flags);
    put(out, static_cast<std::uint8_t>(end.stop));
    put(out, static_cast<std::int32_t>(end.stop_code));
    put(out, static_cast<std::int64_t>(end.elapsed.count()));
    // The measurement's two fields are written even when there is none, so the failure size sits
    // at a fixed offset; the flag tells the decoder whether to keep them.
    const Measurement measurement = end.measurement.value_or(Measurement{});
    put(out, measurement.median);
    put(out, measurement.deviation);
    const std::string_view failure = end.failure ? std::string_view(*end.failure) : "";
    put(out, static_cast<std::uint64_t>(failure.size()));
    out += failure;
    if (end.skipped) {
        put(out, static_cast<std::uint64_t>(end.skipped->size()));
        out += *end.skipped;
    }
    return out;
}

std::optional<CheckEnd> decode_outcome(std::string_view in) {
    if (!in.starts_with(MAGIC)) return std::nullopt;
    in.remove_prefix(MAGIC.size());
    std::uint8_t flags = 0;
    std::uint8_t stop = 0;
    std::int32_t code = 0;
    std::int64_t elapsed = 0;
    Measurement measurement;
    std::uint64_t failure_size = 0;
    // Order matters: `failure_size` is compared with what is left only after every fixed field is
    // taken. A size of 10 with 6 bytes left is refused here, before remove_prefix could run past
    // the end.
    if (!take(in, flags) || !take(in, stop) || !take(in, code) || !take(in, elapsed) ||
        !take(in, measurement.median) || !take(in, measurement.deviation) ||
        !take(in, failure_size) || failure_size > in.size() ||
        stop > static_cast<std::uint8_t>(CheckEnd::Stop::Interrupted) || flags >= 32)
        return std::nullopt;
    CheckEnd end;
    if (flags & HasFailure) end.failure = std::string(in.substr(0, failure_size));
    in.remove_prefix(failure_size);
    if (flags & HasSkip) {
        std::uint64_t skip_size = 0;
        // The skip's reason must fill the rest exactly, so a cut or overlong message is refused;
        // without a skip, nothing may follow the failure's text.
        if (!take(in, skip_size) || skip_size != in.size()) return std::nullopt;
        end.skipped = std::string(in);
    } else if (!in.empty()) {
        return std::nullopt;
    }
    end.failed_elsewhere = (flags & FailedElsewhere) != 0;
    end.failed_after_result = (flags & FailedAfterResult) != 0;
    if (flags & HasMeasurement) end.measurement = measurement;
    end.stop = static_cast<CheckEnd::Stop>(stop);
    end.stop_code = code;
    end.elapsed = std::chrono::nanoseconds(elapsed);
    return end;
}

int run_worker(Registry registry, const WorkerMarker& marker, const Settings& settings,
               std::string_view name) {
    // Ends with the run that started it, even when that run is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before the death signal was set, no signal will come; the changed parent
    // id reveals that.
    if (::getppid() != marker.parent) return process::FAILED_STATUS;

    const CheckDescriptor* found = nullptr;
    for (const CheckDescriptor* check : registry)
        if (check->name == name) found = check;
    if (found == nullptr) {
        talvo_base::print_stderr("error: no check is named `" + std::string(name) + "`\n");
        return process::FAILED_STATUS;
    }

    // The worker's standard output and error are the check's capture: every
    // write goes straight to them, C stdio included, in order.
    CStdioCapture c_stdio;
    CheckRunSettings run;
    run.capture = false;
    run.measure_benchmarks = marker.measure_benchmarks;
    run.stack_bytes = settings.stack_bytes();
    auto channel = std::make_shared<CompletionChannel>();
    StartedCheck started = start_check(*found, 0, run, channel);
    Completion completion = channel->receive();
    // With no stop the check's thread is joined, which adds whether it failed after sending its
    // result. A stopped check is abandoned, not waited for.
    if (completion.end.stop == CheckEnd::Stop::None) {
        completion.end.failed_after_result = started.join();
    } else {
        started.abandon();
    }
    // Written last, so that the outcome includes what the join found. The status 0 says only that
    // the outcome was handed over: a failed check also ends with 0.
    if (talvo_base::write_all(marker.outcome_fd, encode_outcome(completion.end)) != 0)
        return process::FAILED_STATUS;
    return 0;
}

}  // namespace talvo_runner
