#!/usr/bin/env bash
# talvo_info's full 1472 x 1472 table against computing it into memory: the
# Google Benchmark medians of each writer (to a fresh file and to /dev/null)
# as ratios to the in-memory floor, then whole talvo_info runs into a file.
# Times are CPU times (user + system), which a busy machine disturbs far less
# than wall time; the wall-time ratios are printed beside them.
# Aims: npy within 2x, CSV within 5x; `near` over all candidates within 2x
# computing one table row; a 64 x 64 sub-table within 0.05x the whole table;
# the peak memory of the whole address space's memory JSON within 1.2x that
# of its text form. Each aim is printed as a ratio with "met" or "not met".
#
# Usage: bench/info.sh [BUILD_DIR]   (default build/bench; configured with
#        -DTALVO_BUILD_BENCH=ON by bench/run.sh, or here when it is not)
# Environment: BENCH_REPETITIONS (default 5), RUNS (whole runs, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build/bench}"
repetitions="${BENCH_REPETITIONS:-5}"
runs="${RUNS:-20}"

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_BENCH=ON \
    -DTALVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" -j2 --target info_bench talvo_info >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo
echo "== talvo_info table time: writers against computing into memory (median of $repetitions)"
uptime
"$build_dir/bench/info_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/info.json" \
  --benchmark_out_format=json >/dev/null 2>"$work/context.txt"
python3 - "$work/info.json" "$build_dir/info/talvo_info" "$runs" "$work" <<'PY'
import json, os, statistics, subprocess, sys
report, tool, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
cpu, wall = {}, {}
for b in json.load(open(report))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        cpu[b["run_name"]], wall[b["run_name"]] = b["cpu_time"], b["real_time"]
floor, wall_floor = cpu["compute_into_memory"], wall["compute_into_memory"]
aims = {"npy": 2.0, "csv": 5.0}
verdict = lambda ratio, aim: "met" if ratio <= aim else "not met"
print(f"{'benchmark':22} {'cpu':>9} {'/ in memory':>12} {'wall':>9} {'/ in memory':>12}  aim")
for name in cpu:
    if not name.startswith(("compute", "write")):
        continue
    form = name.split("/")[-1].split("_")[0]
    aim = f"<= {aims[form]:.0f}x" if form in aims else ""
    print(f"{name:22} {cpu[name]:6.2f} ms {cpu[name] / floor:11.2f}x {wall[name]:6.2f} ms "
          f"{wall[name] / wall_floor:11.2f}x  {aim}")

print()
print("queries against their floors (CPU time, median):")
for top, words in (("top_10", "the first 10 (default)"), ("top_all", "all in order")):
    near = cpu[f"near_all/{top}"] / cpu["one_row"]
    print(f"  near over all 1471 candidates, {words:22} / one table row: "
          f"{cpu[f'near_all/{top}'] * 1e-3:6.2f} us / {cpu['one_row'] * 1e-3:5.2f} us = "
          f"{near:5.2f}x (aim <= 2x: {verdict(near, 2.0)})")
sub = cpu["table_csv/sub_64x64"] / cpu["table_csv/full"]
print(f"  64 x 64 sub-table / whole table (csv):        {cpu['table_csv/sub_64x64']:7.3f} ms / "
      f"{cpu['table_csv/full']:7.2f} ms = {sub:6.4f}x (aim <= 0.05x: {verdict(sub, 0.05)})")

# Peak memory of whole runs: the memory command over the whole address
# space (131088 elements), as JSON and as text.
def peak_kib(args):
    with open(os.devnull, "wb") as out:
        process = subprocess.Popen([tool, *args], stdout=out)
        _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"talvo_info {' '.join(args)} failed")
    return usage.ru_maxrss
text_peak = peak_kib(["memory", "0", "0xffffffff"])
json_peak = peak_kib(["memory", "--format", "json", "0", "0xffffffff"])
print(f"  memory 0 0xffffffff, peak RSS json / text:    {json_peak} KiB / {text_peak} KiB = "
      f"{json_peak / text_peak:5.2f}x (aim <= 1.2x: {verdict(json_peak / text_peak, 1.2)})")

# Whole processes: start-up, the map and the writing, into a fresh file. The
# start-up of a run that writes one line is shown apart, as it depends on the
# machine's process creation more than on talvo_info.
def run_cpu(args, path):
    times = []
    for _ in range(runs):
        with open(path, "wb") as out:
            process = subprocess.Popen([tool, *args], stdout=out)
            _, status, usage = os.wait4(process.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"talvo_info {' '.join(args)} failed")
        times.append((usage.ru_utime + usage.ru_stime) * 1e3)
    return statistics.median(times)

print()
print(f"whole runs of talvo_info into a file, median CPU time of {runs}:")
start_up = run_cpu(["tile", "0"], os.devnull)
print(f"  talvo_info tile 0 (start-up): {start_up:6.2f} ms")
for form in ("npy", "csv"):
    ms = run_cpu(["table", "time", "--format", form], f"{work}/table.{form}")
    print(f"  talvo_info table time --format {form}: {ms:6.2f} ms, {ms / floor:5.2f}x the "
          f"in-memory floor; less start-up {(ms - start_up) / floor:5.2f}x "
          f"(aim <= {aims[form]:.0f}x)")
PY
