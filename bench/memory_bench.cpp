// The elements of a span against a plain baseline: the same walk, element
// by element with a division by a constant per kind, written here as an
// unchecked loop. Both sides hand every element to DoNotOptimize.
//
//   build-bench/bench/talvo_bench --benchmark_filter=memory_elements
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "seeded_generator.hpp"
#include "talvo_target/memory.hpp"

namespace {

namespace memory = talvo_target::memory;
using memory::MemoryElement;

struct Span {
    std::uint32_t address;
    std::uint32_t words;
};

// Baseline: the library's walk in plain arithmetic. The end is clamped to
// 0xFFFFFFFF and the boundaries are 64-bit, which is what saturation gives.
template <typename Visit>
void plain_elements(Span span, Visit&& visit) {
    const std::uint64_t end = std::min<std::uint64_t>(
        std::uint64_t{span.address} + std::uint64_t{span.words} * 4u, 0xFFFF'FFFFu);
    std::uint64_t cursor = span.address;
    while (cursor < end) {
        std::uint64_t boundary = 0;
        if (cursor >= memory::INTERLEAVED_BASE) {
            const std::uint64_t index =
                (cursor - memory::INTERLEAVED_BASE) / memory::INTERLEAVED_ELEMENT_BYTES;
            visit(MemoryElement{true, static_cast<std::uint32_t>(index)});
            boundary = memory::INTERLEAVED_BASE + (index + 1) * memory::INTERLEAVED_ELEMENT_BYTES;
        } else {
            const std::uint64_t index = cursor / memory::ELEMENT_BYTES;
            visit(MemoryElement{false, static_cast<std::uint32_t>(index)});
            boundary = (index + 1) * memory::ELEMENT_BYTES;
        }
        cursor = std::min(boundary, end);
    }
}

template <typename Visit>
void library_elements(Span span, Visit&& visit) {
    for (MemoryElement element : memory::memory_elements_for_words(span.address, span.words))
        visit(element);
}

// The spans the memory self-check draws: same seed, same draws.
std::vector<Span> check_spans() {
    talvo_target::detail::SeededGenerator random(0x6D656D6F72795F65);  // "memory_e"
    std::vector<Span> spans;
    for (int iteration = 0; iteration < 512; ++iteration) {
        const std::uint32_t address = 0x4C000u + 4u * random.half_open<std::uint32_t>(0, 0x27000);
        const std::uint32_t available_words = (0xE8000u - address) / 4;
        const std::uint32_t words =
            random.closed<std::uint32_t>(0, std::min(available_words, std::uint32_t{0x4000}));
        spans.push_back({address, words});
    }
    return spans;
}

const Span FULL_SPAN{0, 0xFFFF'FFFF};

// The elements of `spans`, one list per walk; both walks must give the same.
template <typename Walk>
std::vector<MemoryElement> collect(const std::vector<Span>& spans, Walk walk) {
    std::vector<MemoryElement> out;
    for (Span span : spans) walk(span, [&](MemoryElement element) { out.push_back(element); });
    return out;
}

bool baseline_agrees(benchmark::State& state, const std::vector<Span>& spans) {
    const auto library = collect(spans, [](Span s, auto&& v) { library_elements(s, v); });
    const auto baseline = collect(spans, [](Span s, auto&& v) { plain_elements(s, v); });
    if (library == baseline) return true;
    state.SkipWithError("the baseline differs from the library");
    return false;
}

template <bool Library>
void walk_spans(benchmark::State& state, const std::vector<Span>& spans, const char* per_name) {
    if (!baseline_agrees(state, spans)) return;
    std::int64_t elements = 0;
    for (auto _ : state) {
        elements = 0;
        for (Span span : spans) {
            auto visit = [&](MemoryElement element) {
                benchmark::DoNotOptimize(element);
                ++elements;
            };
            if constexpr (Library) {
                library_elements(span, visit);
            } else {
                plain_elements(span, visit);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * elements);
    state.counters[per_name] = benchmark::Counter(
        static_cast<double>(elements),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["elements"] = static_cast<double>(elements);
}

// The whole address space: 32 plain and 131056 interleaved elements.
template <bool Library>
void full_span(benchmark::State& state) {
    walk_spans<Library>(state, {FULL_SPAN}, "per_element");
}
BENCHMARK(full_span<true>)->Name("memory_elements_for_words/full/library");
BENCHMARK(full_span<false>)->Name("memory_elements_for_words/full/baseline");

// The 512 spans of the self-check (up to 16 Ki words around the base, one
// to five elements each): the cost of starting a span counts here too.
template <bool Library>
void check_sized_spans(benchmark::State& state) {
    static const std::vector<Span> spans = check_spans();
    walk_spans<Library>(state, spans, "per_element");
}
BENCHMARK(check_sized_spans<true>)->Name("memory_elements_for_words/check_spans/library");
BENCHMARK(check_sized_spans<false>)->Name("memory_elements_for_words/check_spans/baseline");

// The module's self-check, called directly: its cost without the runner.
void check_spans_visit(benchmark::State& state) {
    for (auto _ : state) memory::tests::randomized_spans_visit_exactly_their_physical_elements();
}
BENCHMARK(check_spans_visit)
    ->Name("check/randomized_spans_visit_exactly_their_physical_elements")
    ->Unit(benchmark::kMillisecond);

}  // namespace
