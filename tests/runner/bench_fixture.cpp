// Checks and benchmarks for the end-to-end tests of benchmark runs: two
// plain checks, a benchmark that passes and one that fails inside iter.
// Its main is talvo_target::runner_main.
#include <chrono>
#include <iostream>
#include <numeric>
#include <thread>
#include <vector>

#include "talvo_base/assert.hpp"
#include "talvo_runner/check.hpp"

namespace bench_fixture {

TALVO_CHECK_MODULE("bench_fixture");

// Slow enough that, on two threads, a benchmark started beside it would show.
TALVO_CHECK(check_adds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TALVO_ASSERT_EQ(1 + 1, 2);
}

TALVO_CHECK(check_prints) {
    std::cout << "from a check\n";
}

TALVO_BENCH(sum_fails) {
    std::cout << "before iter\n";
    int calls = 0;
    bencher.iter([&] {
        ++calls;
        TALVO_ASSERT_EQ(calls, 0);
    });
}

TALVO_BENCH(sum_passes) {
    // Outside iter, so that it is printed once however many times iter runs the body.
    std::cout << "summing\n";
    const std::vector<int> values(64, 3);
    bencher.iter([&] { return std::accumulate(values.begin(), values.end(), 0); });
}

}  // namespace bench_fixture
