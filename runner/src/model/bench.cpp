// Benchmark measurement: the batch plan behind Bencher::iter and the summary
// of its samples.
#include "model/bench.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "talvo_runner/bencher.hpp"

namespace talvo_runner {
namespace {

using namespace std::chrono_literals;

// Warm-up runs doubling batches until this much time has passed; its rate
// sizes the timed batches.
constexpr auto WARM_UP = 100ms;
// A timed batch lasts about this long, far above the clock's resolution.
constexpr auto TARGET_BATCH = 5ms;
// Timed batches stop after this much time or this many batches.
constexpr auto MEASURE_FOR = 1s;
constexpr std::size_t MAX_BATCHES = 1000;
constexpr std::uint64_t MAX_BATCH_SIZE = std::uint64_t{1} << 40;

double nanoseconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double, std::nano>(elapsed).count();
}

double median_of(std::vector<double> values) {
    const std::size_t middle = values.size() / 2;
    std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(middle));
    const double upper = values[middle];
    if (values.size() % 2 == 1) return upper;
    const double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) / 2;
}

std::uint64_t whole_ns(double value) {
    return value <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(value));
}

}  // namespace

void Bencher::start_measuring() {
    warming_up_ = true;
    batch_ = 1;
    spent_ = {};
    warm_up_iterations_ = 0;
    samples_.clear();
}

std::optional<std::uint64_t> Bencher::next_batch() {
    if (!warming_up_ && (spent_ >= MEASURE_FOR || samples_.size() >= MAX_BATCHES))
        return std::nullopt;
    return batch_;
}

void Bencher::record_batch(std::chrono::steady_clock::duration elapsed) {
    spent_ += elapsed;
    if (!warming_up_) {
        samples_.push_back(nanoseconds(elapsed) / static_cast<double>(batch_));
        return;
    }
    warm_up_iterations_ += batch_;
    if (spent_ < WARM_UP) {
        batch_ = std::min(batch_ * 2, MAX_BATCH_SIZE);
        return;
    }
    const double per_iteration = nanoseconds(spent_) / static_cast<double>(warm_up_iterations_);
    const double wanted = nanoseconds(TARGET_BATCH) / std::max(per_iteration, 1.0);
    batch_ = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1, MAX_BATCH_SIZE);
    warming_up_ = false;
    spent_ = {};
}

Measurement summarize(std::span<const double> ns_per_iteration) {
    if (ns_per_iteration.empty()) return {};
    std::vector<double> values(ns_per_iteration.begin(), ns_per_iteration.end());
    const double median = median_of(values);
    for (double& value : values) value = std::abs(value - median);
    return {whole_ns(median), whole_ns(median_of(std::move(values)))};
}

}  // namespace talvo_runner
