// A passing TALVO_ASSERT_EQ against the bare comparison it must compile to:
// the same loop of equal pairs, each side branching to a cold call that is
// never taken. The ratio is the assertion's cost on the hot path.
//
//   build/bench/bench/talvo_bench --benchmark_filter=assert_eq
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <utility>
#include <vector>

#include "talvo_base/assert.hpp"

namespace {

constexpr std::int64_t PAIRS = 4096;

const std::vector<std::int32_t>& lefts() {
    static const std::vector<std::int32_t> values = [] {
        std::vector<std::int32_t> out(static_cast<std::size_t>(PAIRS));
        std::iota(out.begin(), out.end(), 0);
        return out;
    }();
    return values;
}

const std::vector<std::uint32_t>& rights() {
    static const std::vector<std::uint32_t> values = [] {
        std::vector<std::uint32_t> out(static_cast<std::size_t>(PAIRS));
        std::iota(out.begin(), out.end(), 0U);
        return out;
    }();
    return values;
}

[[gnu::cold, gnu::noinline]] void differ() {
    std::abort();
}

template <class Compare>
void compare_all(benchmark::State& state, Compare compare) {
    const std::vector<std::int32_t>& left = lefts();
    const std::vector<std::uint32_t>& right = rights();
    for (auto _ : state) {
        for (std::size_t i = 0; i < left.size(); ++i) compare(left[i], right[i]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PAIRS);
}

void assert_eq_library(benchmark::State& state) {
    compare_all(state, [](std::int32_t a, std::uint32_t b) { TALVO_ASSERT_EQ(a, b); });
}
BENCHMARK(assert_eq_library)->Name("assert_eq, int and unsigned/library");

void assert_eq_baseline(benchmark::State& state) {
    compare_all(state, [](std::int32_t a, std::uint32_t b) {
        if (!std::cmp_equal(a, b)) [[unlikely]]
            differ();
    });
}
BENCHMARK(assert_eq_baseline)->Name("assert_eq, int and unsigned/baseline");

}  // namespace
