#!/usr/bin/env bash
# Builds Release with the benchmarks, runs the micro-benchmarks, then times
# whole processes: talvo_checks against the Google Test peer running the same
# three checks, and check_fixture's 200 trivial checks against 200 empty
# Google Test tests, with medians, ratios and peak memory.
#
# Usage: bench/run.sh [--quick] [BUILD_DIR]   (default build/bench)
#   --quick  fewer repetitions, for a first look
# Environment: RUNS (process runs per command, default 40),
#              BENCH_REPETITIONS (micro-benchmark repetitions, default 5).
#
# Timings are only as quiet as the machine: check `uptime` first, and compare
# ratios from one run rather than figures from different runs.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${RUNS:-40}"
repetitions="${BENCH_REPETITIONS:-5}"
if [ "${1:-}" = "--quick" ]; then
  runs=10
  repetitions=2
  shift
fi
build_dir="${1:-build/bench}"

need_packages=()
command -v hyperfine >/dev/null || need_packages+=(hyperfine)
[ -x /usr/bin/time ] || need_packages+=(time)
if [ ${#need_packages[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench/run.sh: ${need_packages[*]} missing; installing needs root (run as root, or" \
         "apt-get install ${need_packages[*]})" >&2
    exit 1
  fi
  echo "installing: ${need_packages[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_packages[@]}" >/dev/null
fi

echo "== build (Release) in $build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_BENCH=ON \
  -DTALVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j2 --target talvo_checks check_fixture talvo_bench gtest_peer

checks="$build_dir/talvo_checks"
fixture="$build_dir/runner/check_fixture"
peer="$build_dir/bench/gtest_peer"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo
echo "== machine"
uptime
echo "processors: $(nproc)"

echo
echo "== micro-benchmarks (median of $repetitions repetitions; per_* is CPU time per item)"
"$build_dir/bench/talvo_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/micro.json" \
  --benchmark_out_format=json >/dev/null
python3 - "$work/micro.json" <<'EOF'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    per = next((k for k in b if k.startswith("per_") and k != "per_family_instance_index"), None)
    rows[name] = (b["cpu_time"], b["time_unit"], per, b.get(per))
print(f"{'benchmark':62} {'cpu time':>16} {'per item':>10} {'library/baseline':>17}")
for name, (cpu, unit, per, value) in rows.items():
    item = f"{value * 1e9:.3f} ns" if per else ""
    ratio = ""
    if name.endswith("/library"):
        base = rows.get(name[: -len("library")] + "baseline")
        if base:
            ratio = f"{cpu / base[0]:.2f}x"
    print(f"{name:62} {cpu:>13.3f} {unit:2} {item:>10} {ratio:>17}")
EOF

# Checks whose own elapsed time the runner reports.
echo
echo "== each self-check's own time (--report-time, --test-threads=1)"
TALVO_TEST_EXPERIMENTAL=1 "$checks" -Z unstable-options --report-time --test-threads=1 |
  grep '^test '
echo "== --ensure-time with the default thresholds"
if TALVO_TEST_EXPERIMENTAL=1 "$checks" -Z unstable-options --ensure-time >/dev/null; then
  echo "passes"
else
  echo "FAILS"
fi

echo
echo "== whole processes ($runs runs each, after 3 warm-up runs)"
hyperfine --shell=none --warmup 3 --runs "$runs" --style basic \
  --export-json "$work/processes.json" \
  -n "talvo_checks" "$checks" \
  -n "gtest_peer (3 checks)" "$peer --gtest_filter=SelfChecks.*" \
  -n "talvo_checks --test-threads=1" "$checks --test-threads=1" \
  -n "talvo_checks --list" "$checks --list" \
  -n "check_fixture fixture::many" "$fixture fixture::many" \
  -n "gtest_peer (200 empty)" "$peer --gtest_filter=Many.*" \
  -n "check_fixture fixture::many --test-threads=1" "$fixture fixture::many --test-threads=1" \
  >/dev/null

# Peak resident memory of one run of each command.
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/time.txt"
}
{
  echo "talvo_checks $(peak_kib "$checks")"
  echo "gtest_peer (3 checks) $(peak_kib "$peer" --gtest_filter='SelfChecks.*')"
  echo "talvo_checks --test-threads=1 $(peak_kib "$checks" --test-threads=1)"
  echo "talvo_checks --list $(peak_kib "$checks" --list)"
  echo "check_fixture fixture::many $(peak_kib "$fixture" fixture::many)"
  echo "gtest_peer (200 empty) $(peak_kib "$peer" --gtest_filter='Many.*')"
  echo "check_fixture fixture::many --test-threads=1 $(peak_kib "$fixture" fixture::many --test-threads=1)"
} >"$work/peaks.txt"

python3 - "$work/processes.json" "$work/peaks.txt" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
peaks = {}
for line in open(sys.argv[2]):
    name, _, kib = line.rstrip("\n").rpartition(" ")
    peaks[name] = int(kib) if kib.isdigit() else None
def ms(name):
    return results[name]["median"] * 1e3
print(f"{'command':46} {'median':>9} {'min':>9} {'user':>8} {'sys':>8} {'peak RSS':>10}")
for name, r in results.items():
    peak = peaks.get(name)
    peak_text = f"{peak / 1024:.1f} MiB" if peak else "?"
    print(f"{name:46} {ms(name):7.1f}ms {r['min'] * 1e3:7.1f}ms {r['user'] * 1e3:6.1f}ms "
          f"{r['system'] * 1e3:6.1f}ms {peak_text:>10}")
print()
print("ratios of medians (ours / Google Test):")
for ours, peer, target in [
    ("talvo_checks", "gtest_peer (3 checks)", "at most 0.8x"),
    ("talvo_checks --test-threads=1", "gtest_peer (3 checks)", "no target"),
    ("check_fixture fixture::many", "gtest_peer (200 empty)", "at most 2x"),
    ("check_fixture fixture::many --test-threads=1", "gtest_peer (200 empty)", "no target"),
]:
    print(f"  {ours:46} / {peer:22} = {ms(ours) / ms(peer):5.2f}x  ({target})")
EOF

# Isolation: each check in a worker process against the same checks on
# threads, for the per-check cost of a worker (its start, pipes and reap);
# beside it the floor of any process start on this machine (/bin/true) and
# one whole run of the fixture with a single check, which is what a worker is.
echo
echo "== process isolation ($runs runs each, after 3 warm-up runs)"
hyperfine --shell=none --warmup 3 --runs "$runs" --style basic \
  --export-json "$work/isolation.json" \
  -n "threads" "$fixture fixture::many" \
  -n "processes" "env TALVO_TEST_ISOLATION=process $fixture fixture::many" \
  -n "threads, one at a time" "$fixture fixture::many --test-threads=1" \
  -n "processes, one at a time" \
     "env TALVO_TEST_ISOLATION=process $fixture fixture::many --test-threads=1" \
  -n "/bin/true" "/bin/true" \
  -n "one check, one process" "$fixture --exact fixture::passes" \
  >/dev/null
python3 - "$work/isolation.json" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
def ms(name):
    return results[name]["median"] * 1e3
def cpu(name):
    return (results[name]["user"] + results[name]["system"]) * 1e3
checks = 200
print(f"{'command':32} {'median':>9} {'user':>8} {'sys':>8}")
for name, r in results.items():
    print(f"{name:32} {ms(name):7.1f}ms {r['user'] * 1e3:6.1f}ms {r['system'] * 1e3:6.1f}ms")
print()
for threads, processes in [("threads", "processes"),
                           ("threads, one at a time", "processes, one at a time")]:
    wall = (ms(processes) - ms(threads)) / checks
    spent = (cpu(processes) - cpu(threads)) / checks
    print(f"isolation per check ({processes}): {wall:5.2f} ms wall, {spent:5.2f} ms CPU "
          f"(aim <= 2 ms)")
print(f"floors: /bin/true {cpu('/bin/true'):.2f} ms CPU, {ms('/bin/true'):.1f} ms wall; "
      f"one check in one process {cpu('one check, one process'):.2f} ms CPU, "
      f"{ms('one check, one process'):.1f} ms wall")
EOF
bench/info.sh "$build_dir"
