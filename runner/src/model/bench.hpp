// What a measured benchmark reports: the centre and spread of its batches.
#pragma once

#include <cstdint>
#include <span>

namespace talvo_runner {

// Nanoseconds per iteration, rounded to whole nanoseconds.
struct Measurement {
    std::uint64_t median = 0;
    std::uint64_t deviation = 0;  // median absolute deviation from the median
};

// The median and deviation of the batches' nanoseconds per iteration; zeros
// when there are none (a benchmark that never called iter).
Measurement summarize(std::span<const double> ns_per_iteration);

}  // namespace talvo_runner
