// talvo_info's table writers against their floor, computing the same table
// into memory; `near` against computing one table row; a 64 x 64 sub-table
// against the whole table. bench/info.sh turns the medians into ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "near.hpp"
#include "output.hpp"
#include "table.hpp"
#include "talvo_target/topology.hpp"

namespace {

using talvo_info::IdKind;
using talvo_info::TableFormat;
using talvo_info::TableKind;

constexpr std::size_t TILES = talvo_target::topology::QUELT_TILE_COUNT;

// The whole time table into one array, by logical id: the library's functions
// and nothing else.
void compute_into_memory(benchmark::State& state) {
    const auto quelt = talvo_target::topology::Topology::quelt();
    std::vector<std::uint32_t> ids;
    for (std::uint16_t i = 0; i < TILES; ++i) ids.push_back(quelt.physical(i).value());
    std::vector<std::int32_t> table(TILES * TILES);
    for (auto _ : state) {
        std::int32_t* out = table.data();
        for (const std::uint32_t source : ids) {
            for (const std::uint32_t destination : ids) {
                *out++ = talvo_target::topology::time_to_mux(source, destination);
            }
        }
        benchmark::DoNotOptimize(table.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(TILES * TILES));
}
BENCHMARK(compute_into_memory)->Unit(benchmark::kMillisecond);

// The table as talvo_info writes it; to a fresh file, as `> file` gives, or to
// /dev/null, which leaves only the formatting.
void write(benchmark::State& state, TableFormat format, bool to_file) {
    const talvo_info::TileMap map;
    const std::vector<talvo_info::Tile> tiles = talvo_info::all_tiles(map, IdKind::Logical);
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory ? directory : "/tmp") + "/info_bench_XXXXXX";
    const int fd = to_file ? ::mkstemp(path.data()) : ::open("/dev/null", O_WRONLY);
    if (fd < 0) {
        state.SkipWithError("cannot open the output");
        return;
    }
    for (auto _ : state) {
        if (to_file) {
            state.PauseTiming();
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
            state.ResumeTiming();
        }
        talvo_info::Output out(fd);
        talvo_info::write_table(out, TableKind::Time, IdKind::Logical, tiles, tiles, format);
        out.flush();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(TILES * TILES));
    ::close(fd);
    if (to_file) ::unlink(path.c_str());
}
BENCHMARK_CAPTURE(write, npy_file, TableFormat::Npy, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write, npy_null, TableFormat::Npy, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write, csv_file, TableFormat::Csv, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write, csv_null, TableFormat::Csv, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write, json_file, TableFormat::Json, true)->Unit(benchmark::kMillisecond);

// One row of the time table, from logical tile 5 to every tile: the floor of `near`.
void one_row(benchmark::State& state) {
    const talvo_info::TileMap map;
    const std::vector<std::uint32_t> ids = talvo_info::table_ids(map, IdKind::Logical);
    const std::vector<std::uint32_t> source{map.by_logical(5).physical};
    std::vector<std::int32_t> row(ids.size());
    for (auto _ : state) {
        talvo_info::fill_rows(TableKind::Time, source, ids, 0, 1, row.data());
        benchmark::DoNotOptimize(row.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(one_row);

// Every other tile ordered by its time from logical tile 5 (all of them, or
// the first 10, the default).
void near_all(benchmark::State& state, std::size_t top) {
    const talvo_info::TileMap map;
    const talvo_info::Tile from = map.by_logical(5);
    std::vector<talvo_info::Tile> candidates;
    for (const talvo_info::Tile tile : talvo_info::all_tiles(map, IdKind::Logical)) {
        if (tile.logical != from.logical) candidates.push_back(tile);
    }
    for (auto _ : state) {
        auto ranked = talvo_info::nearest(TableKind::Time, from, candidates,
                                          std::min(top, candidates.size()));
        benchmark::DoNotOptimize(ranked.tiles().data());
    }
}
BENCHMARK_CAPTURE(near_all, top_all, TILES);
BENCHMARK_CAPTURE(near_all, top_10, 10);

// The CSV table to /dev/null: all of it, or 64 rows by 64 columns of it.
void table_csv(benchmark::State& state, std::size_t side) {
    const talvo_info::TileMap map;
    const std::vector<talvo_info::Tile> all = talvo_info::all_tiles(map, IdKind::Logical);
    const std::vector<talvo_info::Tile> rows(all.begin() + 100,
                                             all.begin() + 100 + static_cast<std::ptrdiff_t>(side));
    const std::vector<talvo_info::Tile> columns(all.end() - static_cast<std::ptrdiff_t>(side),
                                                all.end());
    const int fd = ::open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        talvo_info::Output out(fd);
        talvo_info::write_table(out, TableKind::Time, IdKind::Logical, rows, columns,
                                TableFormat::Csv);
        out.flush();
    }
    ::close(fd);
}
BENCHMARK_CAPTURE(table_csv, full, TILES)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(table_csv, sub_64x64, 64)->Unit(benchmark::kMillisecond);

}  // namespace
