// A benchmark's driver, as a benchmark's body sees it.
//
//   TALVO_BENCH(sums) { bencher.iter([] { return sum(1000); }); }
//
// A normal run calls the body once, as a check; --bench repeats it in timed
// batches and reports the median time per iteration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

namespace talvo_runner {

namespace detail {

// Calls `body` so that the compiler cannot drop the call or its result.
template <class F>
inline void call_kept(F& body) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        body();
    } else {
        auto&& result = body();
        asm volatile("" : : "g"(&result) : "memory");
    }
}

}  // namespace detail

// Once: iter() calls the body once. Measured: iter() warms the body up, then
// times batches of calls with a steady clock for about a second, keeping the
// nanoseconds per iteration of each batch.
class Bencher {
public:
    enum class Mode { Once, Measured };

    explicit Bencher(Mode mode) : mode_(mode) {}

    // Runs `body`; call it once per benchmark. A failure raised by the body
    // ends the benchmark as failed.
    template <class F>
    void iter(F&& body) {
        if (mode_ == Mode::Once) {
            detail::call_kept(body);
            return;
        }
        start_measuring();
        while (const std::optional<std::uint64_t> batch = next_batch()) {
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < *batch; ++i) detail::call_kept(body);
            record_batch(std::chrono::steady_clock::now() - start);
        }
    }

    // Nanoseconds per iteration of each timed batch, warm-up left out.
    const std::vector<double>& samples() const { return samples_; }

private:
    void start_measuring();
    // The size of the next batch; nothing once measuring is over.
    std::optional<std::uint64_t> next_batch();
    void record_batch(std::chrono::steady_clock::duration elapsed);

    Mode mode_;
    bool warming_up_ = true;
    std::uint64_t batch_ = 1;
    std::chrono::steady_clock::duration spent_{};  // in the current phase
    std::uint64_t warm_up_iterations_ = 0;
    std::vector<double> samples_;
};

// A benchmark's function: its body, handed the driver.
using BenchFn = void (*)(Bencher&);

}  // namespace talvo_runner
