// The Quelt map and the exchange timing against the branch-free baselines
// of topology_baseline.hpp: the shortest formulas of the same results,
// unchecked, which GCC vectorises. One run shows the library's cost over that
// floor as the ratio of each pair of benchmarks. Both sides of a pair do the
// same work and keep every result.
//
//   build/bench/bench/talvo_bench --benchmark_filter=time_to_mux
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "talvo_target/topology.hpp"
#include "topology_baseline.hpp"

namespace {

namespace topology = talvo_target::topology;
using topology::QUELT_TILE_COUNT;

namespace baseline = talvo_bench::baseline;

// ---------------------------------------------------------------------------
// Inputs and the agreement of each baseline with the library.

// The Quelt topology's physical ids in logical order, widened as the timing
// functions take them.
const std::vector<std::uint32_t>& quelt_ids() {
    static const std::vector<std::uint32_t> ids = [] {
        const topology::Topology quelt = topology::Topology::quelt();
        std::vector<std::uint32_t> out;
        for (std::uint16_t logical = 0; logical < quelt.tile_count(); ++logical)
            out.push_back(*quelt.physical(logical));
        return out;
    }();
    return ids;
}

constexpr std::uint16_t logical_id_limit() {
    for (std::uint32_t logical = 0; logical <= 0xFFFF; ++logical) {
        const auto id = static_cast<std::uint16_t>(logical);
        if (baseline::logical_to_physical(id) != topology::quelt_logical_to_physical(id)) return id;
    }
    return 0;
}
static_assert(logical_id_limit() == 0, "the map's baseline agrees on every 16-bit id");

// False (and the benchmark skipped) when a baseline differs from the
// library on some Quelt pair: the ratio would compare different work.
template <auto Library, auto Baseline>
bool agrees_on_all_pairs(benchmark::State& state) {
    for (std::uint32_t source : quelt_ids())
        for (std::uint32_t destination : quelt_ids())
            if (Library(source, destination) != Baseline(source, destination)) {
                state.SkipWithError("the baseline differs from the library");
                return false;
            }
    return true;
}

// Time per item as a counter ("per_pair: 1.2ns"), beside items per second.
void count_items(benchmark::State& state, const char* name, std::int64_t items_per_iteration) {
    state.SetItemsProcessed(state.iterations() * items_per_iteration);
    state.counters[name] = benchmark::Counter(
        static_cast<double>(items_per_iteration),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------------------
// Building the map.

void quelt_library(benchmark::State& state) {
    for (auto _ : state) {
        topology::Topology quelt = topology::Topology::quelt();
        benchmark::DoNotOptimize(quelt);
        benchmark::ClobberMemory();
    }
    count_items(state, "per_tile", QUELT_TILE_COUNT);
}
BENCHMARK(quelt_library)->Name("Topology::quelt/library");

void quelt_baseline(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh array of its own, as the library's map is, but left
        // uninitialised before the fill.
        auto map = std::make_unique_for_overwrite<std::uint16_t[]>(QUELT_TILE_COUNT);
        for (std::uint16_t logical = 0; logical < QUELT_TILE_COUNT; ++logical)
            map[logical] = baseline::logical_to_physical(logical);
        benchmark::DoNotOptimize(map.get());
        benchmark::ClobberMemory();
    }
    count_items(state, "per_tile", QUELT_TILE_COUNT);
}
BENCHMARK(quelt_baseline)->Name("Topology::quelt/baseline");

// ---------------------------------------------------------------------------
// The map's formula over all 1472 logical ids.

template <std::uint16_t (*Map)(std::uint16_t)>
void logical_to_physical(benchmark::State& state) {
    std::uint16_t count = QUELT_TILE_COUNT;
    for (auto _ : state) {
        benchmark::DoNotOptimize(count);  // keep the loop from being evaluated at build time
        for (std::uint16_t logical = 0; logical < count; ++logical) {
            std::uint16_t physical = Map(logical);
            benchmark::DoNotOptimize(physical);
        }
    }
    count_items(state, "per_id", QUELT_TILE_COUNT);
}
BENCHMARK(logical_to_physical<topology::quelt_logical_to_physical>)
    ->Name("quelt_logical_to_physical/library");
BENCHMARK(logical_to_physical<baseline::logical_to_physical>)
    ->Name("quelt_logical_to_physical/baseline");

// ---------------------------------------------------------------------------
// Exchange timing over all 1472 x 1472 pairs of Quelt tiles.

template <std::int32_t (*Time)(std::uint32_t, std::uint32_t),
          std::int32_t (*Library)(std::uint32_t, std::uint32_t),
          std::int32_t (*Baseline)(std::uint32_t, std::uint32_t)>
void all_pairs(benchmark::State& state) {
    if (!agrees_on_all_pairs<Library, Baseline>(state)) return;
    const std::vector<std::uint32_t>& ids = quelt_ids();
    for (auto _ : state) {
        for (std::uint32_t source : ids) {
            for (std::uint32_t destination : ids) {
                std::int32_t time = Time(source, destination);
                benchmark::DoNotOptimize(time);
            }
        }
    }
    const auto tiles = static_cast<std::int64_t>(ids.size());
    count_items(state, "per_pair", tiles * tiles);
}

// The forms on plain ids (the typed overloads forward to them).
using Timing = std::int32_t (*)(std::uint32_t, std::uint32_t);
constexpr Timing time_to_mux = topology::time_to_mux;
constexpr Timing paired_time_to_mux = topology::paired_time_to_mux;

BENCHMARK(all_pairs<time_to_mux, time_to_mux, baseline::time_to_mux>)->Name("time_to_mux/library");
BENCHMARK(all_pairs<baseline::time_to_mux, time_to_mux, baseline::time_to_mux>)
    ->Name("time_to_mux/baseline");
BENCHMARK(all_pairs<paired_time_to_mux, paired_time_to_mux, baseline::paired_time_to_mux>)
    ->Name("paired_time_to_mux/library");
BENCHMARK(all_pairs<baseline::paired_time_to_mux, paired_time_to_mux, baseline::paired_time_to_mux>)
    ->Name("paired_time_to_mux/baseline");

// The same pairs written a row at a time into a table, as a caller filling a
// timing table would: here the compiler vectorises the inner loop, and these
// are the pairs of benchmarks whose ratio bench/run.sh reports.
template <std::int32_t (*Time)(std::uint32_t, std::uint32_t),
          std::int32_t (*Library)(std::uint32_t, std::uint32_t),
          std::int32_t (*Baseline)(std::uint32_t, std::uint32_t)>
void table_rows(benchmark::State& state) {
    if (!agrees_on_all_pairs<Library, Baseline>(state)) return;
    const std::vector<std::uint32_t>& ids = quelt_ids();
    std::vector<std::int32_t> row(ids.size());
    for (auto _ : state) {
        for (std::uint32_t source : ids) {
            for (std::size_t d = 0; d < ids.size(); ++d) row[d] = Time(source, ids[d]);
            benchmark::DoNotOptimize(row.data());
            benchmark::ClobberMemory();
        }
    }
    const auto tiles = static_cast<std::int64_t>(ids.size());
    count_items(state, "per_pair", tiles * tiles);
}

BENCHMARK(table_rows<time_to_mux, time_to_mux, baseline::time_to_mux>)
    ->Name("time_to_mux/table_rows/library");
BENCHMARK(table_rows<baseline::time_to_mux, time_to_mux, baseline::time_to_mux>)
    ->Name("time_to_mux/table_rows/baseline");
BENCHMARK(table_rows<paired_time_to_mux, paired_time_to_mux, baseline::paired_time_to_mux>)
    ->Name("paired_time_to_mux/table_rows/library");
BENCHMARK(
    table_rows<baseline::paired_time_to_mux, paired_time_to_mux, baseline::paired_time_to_mux>)
    ->Name("paired_time_to_mux/table_rows/baseline");

// ---------------------------------------------------------------------------
// The module's two self-checks, called directly: their cost without the runner.

void check_quelt_prefixes(benchmark::State& state) {
    for (auto _ : state) topology::tests::randomized_quelt_prefixes_are_permutations();
}
BENCHMARK(check_quelt_prefixes)
    ->Name("check/randomized_quelt_prefixes_are_permutations")
    ->Unit(benchmark::kMillisecond);

void check_paired_time(benchmark::State& state) {
    for (auto _ : state) topology::tests::randomized_paired_time_is_max_of_both_partner_lanes();
}
BENCHMARK(check_paired_time)
    ->Name("check/randomized_paired_time_is_max_of_both_partner_lanes")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
