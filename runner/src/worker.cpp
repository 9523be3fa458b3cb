#include "worker.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>

#include "capture.hpp"
#include "check_run.hpp"
#include "process.hpp"
#include "talvo_base/output.hpp"

namespace talvo_runner {
namespace {

constexpr std::string_view MAGIC = "talvo-outcome-1";

enum Flag : std::uint8_t {
    HasFailure = 1,
    FailedElsewhere = 2,
    FailedAfterResult = 4,
    HasMeasurement = 8,
    HasFirstFailure = 16,
};

template <class T>
void put(std::string& out, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

template <class T>
bool take(std::string_view& in, T& value) {
    if (in.size() < sizeof value) return false;
    // The size is checked above: `in` holds at least sizeof value bytes.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}

// The stop as an index and the one number its kind carries.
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
    };
    return std::visit(Value{}, stop);
}

std::optional<CheckEnd::Stop> make_stop(std::uint8_t index, std::int32_t value) {
    switch (index) {
        case 0:
            return std::monostate{};
        case 1:
            return CheckEnd::Exited{value};
        case 2:
            return CheckEnd::Signalled{value};
        case 3:
            return CheckEnd::TimedOut{std::chrono::seconds(value)};
        case 4:
            return CheckEnd::Interrupted{value};
        default:
            return std::nullopt;
    }
}

void put_text(std::string& out, const std::optional<std::string>& text) {
    const std::string_view bytes = text ? std::string_view(*text) : "";
    put(out, static_cast<std::uint64_t>(bytes.size()));
    out += bytes;
}

bool take_text(std::string_view& in, std::string& text) {
    std::uint64_t size = 0;
    if (!take(in, size) || size > in.size()) return false;
    text.assign(in.substr(0, size));
    in.remove_prefix(size);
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
    if (end.first_failure) flags |= HasFirstFailure;
    put(out, flags);
    put(out, static_cast<std::uint8_t>(end.stop.index()));
    put(out, stop_value(end.stop));
    put(out, static_cast<std::int64_t>(end.elapsed.count()));
    const Measurement measurement = end.measurement.value_or(Measurement{});
    put(out, measurement.median);
    put(out, measurement.deviation);
    put_text(out, end.failure);
    put_text(out, end.first_failure);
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
    std::string failure;
    std::string first_failure;
    if (!take(in, flags) || !take(in, stop) || !take(in, code) || !take(in, elapsed) ||
        !take(in, measurement.median) || !take(in, measurement.deviation) ||
        !take_text(in, failure) || !take_text(in, first_failure) || !in.empty() || flags >= 32)
        return std::nullopt;
    std::optional<CheckEnd::Stop> stopped = make_stop(stop, code);
    if (!stopped) return std::nullopt;
    CheckEnd end;
    if (flags & HasFailure) end.failure = std::move(failure);
    if (flags & HasFirstFailure) end.first_failure = std::move(first_failure);
    end.failed_elsewhere = (flags & FailedElsewhere) != 0;
    end.failed_after_result = (flags & FailedAfterResult) != 0;
    if (flags & HasMeasurement) end.measurement = measurement;
    end.stop = *stopped;
    end.elapsed = std::chrono::nanoseconds(elapsed);
    return end;
}

int run_worker(Registry registry, const WorkerMarker& marker, const Settings& settings,
               std::string_view name) {
    // Ends with the run that started it, even when that run is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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
    const auto hand_back = [&marker](const CheckEnd& end) {
        return talvo_base::write_all(marker.outcome_fd, encode_outcome(end)) != 0
                   ? process::FAILED_STATUS
                   : 0;
    };
    // Run on this thread for want of another, the check that exits ends the worker there.
    StartedCheck started = start_check(*found, 0, run, channel, [&hand_back](const CheckEnd& end) {
        process::end(hand_back(end));
    });
    Completion completion = channel->receive();
    if (completion.end.stopped()) {
        started.abandon();
    } else {
        started.join();
    }
    return hand_back(completion.end);
}

}  // namespace talvo_runner
