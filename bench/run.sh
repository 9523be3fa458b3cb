#!/usr/bin/env bash
# Builds Release with the benchmarks and measures every performance aim as a
# ratio of two things measured in this one run: the library's functions
# against branch-free baselines (Google Benchmark), and whole processes
# against a peer or a floor (hyperfine, /usr/bin/time). Ends with the table
# of aims, each marked met or not met.
#
# Usage: bench/run.sh [--quick] [BUILD_DIR]   (default build/bench)
#   --quick  fewer repetitions, for a first look
# Environment: RUNS (process runs per command, default 40),
#              ROUNDS (the process runs are split into this many rounds that
#                      take the commands in turn, default 4),
#              BENCH_REPETITIONS (micro-benchmark repetitions, run interleaved
#                      in random order, default 9),
#              DEBUG_BUILD_DIR (a Debug build whose talvo_checks is tried
#                      with --ensure-time, default build/debug; skipped
#                      when it holds none).
#              REAL_SUITES_BUILD (a Release build holding the real GoogleTest
#                      suites, as scripts/test release makes it, default
#                      build/release; skipped when it holds none).
#
# Timings are only as quiet as the machine: check `uptime` first, and compare
# ratios from one run rather than figures from different runs.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${RUNS:-40}"
rounds="${ROUNDS:-4}"
repetitions="${BENCH_REPETITIONS:-9}"
quick=false
if [ "${1:-}" = "--quick" ]; then
  quick=true
  runs=10
  rounds=2
  repetitions=3
  shift
fi
build_dir="${1:-build/bench}"
debug_dir="${DEBUG_BUILD_DIR:-build/debug}"
real_build="${REAL_SUITES_BUILD:-build/release}"
for value in "$runs" "$rounds" "$repetitions"; do
  case "$value" in
    '' | *[!0-9]* | 0) echo "bench/run.sh: RUNS, ROUNDS and BENCH_REPETITIONS must be positive" \
                            "whole numbers" >&2; exit 2 ;;
  esac
done
runs_per_round=$(( (runs + rounds - 1) / rounds ))

scripts/install-deps hyperfine time

echo "== build (Release) in $build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_BENCH=ON \
  -DTALVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j2 --target talvo_checks check_fixture output_fixture talvo_bench \
  gtest_peer empty_main stdlib_main thread_floor fork_floor many_fixture names_floor

checks="$build_dir/talvo_checks"
fixture="$build_dir/runner/check_fixture"
output_fixture="$build_dir/runner/output_fixture"
peer="$build_dir/bench/gtest_peer"
empty="$build_dir/bench/empty_main"
stdlib="$build_dir/bench/stdlib_main"
floor="$build_dir/bench/thread_floor"
fork_floor="$build_dir/bench/fork_floor"
many="$build_dir/runner/many_fixture"
names_floor="$build_dir/bench/names_floor"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo
echo "== machine"
uptime
echo "processors: $(nproc)"

echo
echo "== micro-benchmarks (median of $repetitions interleaved repetitions; per_* is CPU time per item)"
# Interleaved, so that a change in the machine's load falls on both sides of
# a ratio alike.
"$build_dir/bench/talvo_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/micro.json" --benchmark_out_format=json >/dev/null
python3 - "$work/micro.json" <<'EOF'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    if b.get("error_occurred"):
        sys.exit(f"bench/run.sh: {name}: {b.get('error_message')}")
    per = next((k for k in b if k.startswith("per_") and k != "per_family_instance_index"), None)
    rows[name] = (b["cpu_time"], b["time_unit"], per, b.get(per))
print(f"{'benchmark':62} {'cpu time':>16} {'per item':>10} {'library/baseline':>17}")
for name, (cpu, unit, per, value) in sorted(rows.items()):
    item = f"{value * 1e9:.3f} ns" if per else ""
    ratio = ""
    if name.endswith("/library"):
        base = rows.get(name[: -len("library")] + "baseline")
        if base:
            ratio = f"{cpu / base[0]:.2f}x"
    print(f"{name:62} {cpu:>13.3f} {unit:2} {item:>10} {ratio:>17}")
EOF

echo
echo "== each self-check's own time, Release (--report-time --test-threads=1, 5 runs)"
for _ in 1 2 3 4 5; do
  TALVO_TEST_EXPERIMENTAL=1 "$checks" -Z unstable-options --report-time --test-threads=1 |
    grep '^test .* <' || true
done >"$work/self_times.txt"
sed -n '1,3p' "$work/self_times.txt"

echo "== --ensure-time in Debug ($debug_dir)"
if [ -x "$debug_dir/talvo_checks" ]; then
  ensure="passes"
  for _ in 1 2 3; do
    if ! TALVO_TEST_EXPERIMENTAL=1 "$debug_dir/talvo_checks" -Z unstable-options --ensure-time \
        >/dev/null; then
      ensure="FAILS"
    fi
  done
  echo "$ensure (3 runs)"
else
  ensure="n/a"
  echo "n/a: no Debug build (cmake --preset debug && cmake --build build/debug --target talvo_checks)"
fi
echo "$ensure" >"$work/ensure.txt"

echo
echo "== whole processes ($rounds rounds of $runs_per_round runs each, the commands in turn)"
for round in $(seq "$rounds"); do
  hyperfine --shell=none --warmup 2 --runs "$runs_per_round" --style none \
    --export-json "$work/processes-$round.json" \
    -n "talvo_checks" "$checks" \
    -n "gtest_peer (3 checks)" "$peer --gtest_filter=SelfChecks.*" \
    -n "talvo_checks --list" "$checks --list" \
    -n "empty_main" "$empty" \
    -n "stdlib_main" "$stdlib" \
    -n "check_fixture fixture::many" "$fixture fixture::many" \
    -n "check_fixture fixture::many, 2 threads" "$fixture fixture::many --test-threads=2" \
    -n "fixture::many, 20 rounds" "env TALVO_TEST_REPEAT=20 $fixture fixture::many" \
    -n "gtest_peer (200 empty)" "$peer --gtest_filter=Many.*" \
    -n "thread_floor" "$floor" \
    -n "talvo_checks --test-threads=1" "$checks --test-threads=1" \
    -n "one isolated failing check" \
       "sh -c 'TALVO_TEST_ISOLATION=process $fixture --exact fixture::assert_fails; exit 0'" \
    -n "one isolated failing check, one retry" \
       "sh -c 'TALVO_TEST_ISOLATION=process TALVO_TEST_RETRIES=1 $fixture --exact fixture::assert_fails; exit 0'" \
    >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
  if grep -q 'outliers' "$work/hyperfine.err"; then
    echo "round $round: hyperfine saw statistical outliers (a busy machine)"
  fi
done

# Peak resident memory: the largest of three runs of each command.
peak_kib() {
  local peak=0 kib
  for _ in 1 2 3; do
    /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
    kib="$(tail -n 1 "$work/time.txt")"
    case "$kib" in '' | *[!0-9]*) ;; *) [ "$kib" -gt "$peak" ] && peak="$kib" ;; esac
  done
  echo "$peak"
}
{
  echo "talvo_checks $(peak_kib "$checks")"
  echo "gtest_peer (3 checks) $(peak_kib "$peer" --gtest_filter='SelfChecks.*')"
  echo "talvo_checks --list $(peak_kib "$checks" --list)"
  echo "empty_main $(peak_kib "$empty")"
  echo "stdlib_main $(peak_kib "$stdlib")"
  echo "check_fixture fixture::many $(peak_kib "$fixture" fixture::many)"
  echo "check_fixture fixture::many, 2 threads $(peak_kib "$fixture" fixture::many --test-threads=2)"
  echo "fixture::many, shuffled $(peak_kib env TALVO_TEST_EXPERIMENTAL=1 "$fixture" fixture::many \
    -Z unstable-options --shuffle)"
  echo "fixture::many, 500 shuffled rounds $(peak_kib env TALVO_TEST_EXPERIMENTAL=1 \
    TALVO_TEST_REPEAT=500 "$fixture" fixture::many -Z unstable-options --shuffle)"
  echo "gtest_peer (200 empty) $(peak_kib "$peer" --gtest_filter='Many.*')"
  echo "thread_floor $(peak_kib "$floor")"
  echo "talvo_checks --test-threads=1 $(peak_kib "$checks" --test-threads=1)"
  # Listing a large registry, against a program that holds and writes the same names.
  echo "many_fixture --list, 100000 $(peak_kib env MANY_FIXTURE_CHECKS=100000 "$many" --list)"
  echo "many_fixture --list --format json, 100000 $(peak_kib env MANY_FIXTURE_CHECKS=100000 \
    TALVO_TEST_EXPERIMENTAL=1 "$many" -Z unstable-options --list --format json)"
  echo "names_floor, 100000 $(peak_kib env MANY_FIXTURE_CHECKS=100000 "$names_floor")"
  echo "names_floor, 0 $(peak_kib env MANY_FIXTURE_CHECKS=0 "$names_floor")"
} >"$work/peaks.txt"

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
python3 - "$work/isolation.json" "$work/isolation.txt" <<'EOF'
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
# The aims table takes the wall cost per check with all threads.
open(sys.argv[2], "w").write(f"{(ms('processes') - ms('threads')) / checks:.3f}\n")
print(f"floors: /bin/true {cpu('/bin/true'):.2f} ms CPU, {ms('/bin/true'):.1f} ms wall; "
      f"one check in one process {cpu('one check, one process'):.2f} ms CPU, "
      f"{ms('one check, one process'):.1f} ms wall")
EOF

# Isolation against its floors, side by side: per check, the processor time
# a worker adds over the same check on a thread, against a bare fork, _exit
# and waitpid of a small C program; and the same for 100 checks chosen out of
# 1,000 or out of 100,000 registered, beside the bare fork of a program
# holding as much heap as either registry's names (32 bytes each). Each
# per-check cost is the isolated run less the in-process run of the same
# selection, so that registering the checks once at start counts on neither
# side.
echo
echo "== isolation aims ($runs runs each, after 3 warm-up runs)"
hyperfine --shell=none --warmup 3 --runs "$runs" --style basic \
  --export-json "$work/isolation_aims.json" \
  -n "200 checks on threads" "$fixture fixture::many --test-threads=2" \
  -n "200 checks isolated" "env TALVO_TEST_ISOLATION=process $fixture fixture::many --test-threads=2" \
  -n "200 forks" "$fork_floor 200" \
  -n "no fork" "$fork_floor 0" \
  -n "100 of 1000 in-process" "env MANY_FIXTURE_CHECKS=1000 $many many::0000 --test-threads=2" \
  -n "100 of 1000 isolated" \
     "env MANY_FIXTURE_CHECKS=1000 TALVO_TEST_ISOLATION=process $many many::0000 --test-threads=2" \
  -n "100 of 100000 in-process" \
     "env MANY_FIXTURE_CHECKS=100000 $many many::0000 --test-threads=2" \
  -n "100 of 100000 isolated" \
     "env MANY_FIXTURE_CHECKS=100000 TALVO_TEST_ISOLATION=process $many many::0000 --test-threads=2" \
  -n "100 forks, 1000 names' heap" "$fork_floor 100 32000" \
  -n "no fork, 1000 names' heap" "$fork_floor 0 32000" \
  -n "100 forks, 100000 names' heap" "$fork_floor 100 3200000" \
  -n "no fork, 100000 names' heap" "$fork_floor 0 3200000" \
  >/dev/null
bench/isolation_aims.py "$work/isolation_aims.json" "$work/isolation_aims.txt"

# Memory: the runner's peak resident set while checks print far more than
# it may hold, in both modes. One check printing 1 GiB, shown with
# --show-output, its bytes counted in the report; 2,000 checks printing
# 64 KiB each, not shown. The floor is the same run printing nothing.
echo
echo "== memory (peak resident set of the runner, /usr/bin/time -f %M)"
gib=$((1 << 30))
peak_of() {  # peak_of FILE: the KiB /usr/bin/time wrote, or 0
  local kib
  kib="$(tail -n 1 "$1")"
  case "$kib" in '' | *[!0-9]*) echo 0 ;; *) echo "$kib" ;; esac
}
: >"$work/memory.txt"
for mode in thread process; do
  /usr/bin/time -f '%M' -o "$work/time.txt" env TALVO_TEST_ISOLATION="$mode" \
    OUTPUT_FIXTURE_BYTES=0 "$output_fixture" --exact output::prints_lines --show-output >/dev/null
  floor_kib="$(peak_of "$work/time.txt")"
  /usr/bin/time -f '%M' -o "$work/time.txt" env TALVO_TEST_ISOLATION="$mode" \
    OUTPUT_FIXTURE_BYTES="$gib" "$output_fixture" --exact output::prints_lines --show-output |
    tr -dc x | wc -c >"$work/count.txt"
  big_kib="$(peak_of "$work/time.txt")"
  counted="$(tr -dc 0-9 <"$work/count.txt")"
  /usr/bin/time -f '%M' -o "$work/time.txt" env TALVO_TEST_ISOLATION="$mode" \
    "$output_fixture" output::many >/dev/null
  many_kib="$(peak_of "$work/time.txt")"
  # Every line of the 1 GiB is 1,023 x and a line end.
  whole=$(( counted == gib / 1024 * 1023 ? 1 : 0 ))
  echo "$mode: printing nothing $((floor_kib / 1024)) MiB; 1 GiB $((big_kib / 1024)) MiB" \
       "($counted of $((gib / 1024 * 1023)) x in the report); 2,000 x 64 KiB" \
       "$((many_kib / 1024)) MiB"
  echo "$mode $big_kib $whole $many_kib" >>"$work/memory.txt"
done

# CTest discovery: `ctest -N` over a project that discovers many_fixture,
# once with the tests file removed first (the listing, the discovery script,
# then CTest reading the tests) and once reading the tests alone. CTest looks
# each test up among all of them for each property it is given, so its
# reading grows as the square of the count whatever writes the file; the
# discovery is the difference of the two.
echo
echo "== CTest discovery (ctest -N, tests of many_fixture)"
discovery="$work/discovery"
mkdir -p "$discovery/project"
cat >"$discovery/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(discovery NONE)
include($PWD/cmake/TalvoChecks.cmake)
add_executable(many IMPORTED)
set_target_properties(many PROPERTIES IMPORTED_LOCATION $(realpath "$many"))
enable_testing()
talvo_discover_checks(many)
CMAKE
cmake -S "$discovery/project" -B "$discovery/build" >/dev/null
discovery_counts="2000 20000"
$quick || discovery_counts="$discovery_counts 100000"
for count in $discovery_counts; do
  discovery_runs=3
  [ "$count" = 100000 ] && discovery_runs=1
  hyperfine --shell=none --runs "$discovery_runs" --style none \
    --export-json "$work/discovery-$count.json" \
    --prepare "rm -f $discovery/build/many_checks_1_tests.cmake" --prepare true \
    -n "discovered" "env MANY_FIXTURE_CHECKS=$count ctest --test-dir $discovery/build -N" \
    -n "read" "env MANY_FIXTURE_CHECKS=$count ctest --test-dir $discovery/build -N" \
    >/dev/null 2>&1
done
python3 - "$work" $discovery_counts <<'PY' | tee "$work/discovery.txt"
import json, os, statistics, sys
work, counts = sys.argv[1], sys.argv[2:]
for count in counts:
    results = {r["command"]: statistics.median(r["times"])
               for r in json.load(open(os.path.join(work, f"discovery-{count}.json")))["results"]}
    whole, read = results["discovered"], results["read"]
    print(f"discovery {count} {whole:.3f} {read:.3f}")
PY

python3 - "$work" "$rounds" <<'EOF'
import glob, json, os, re, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])

# Wall times of all rounds together; processor time (user + system) as the
# mean over all runs.
walls, cpu = {}, {}
for path in sorted(glob.glob(os.path.join(work, "processes-*.json"))):
    for r in json.load(open(path))["results"]:
        walls.setdefault(r["command"], []).extend(r["times"])
        cpu.setdefault(r["command"], []).append((r["user"] + r["system"], len(r["times"])))
def wall(name):
    return statistics.median(walls[name]) * 1e3
def processor(name):
    return sum(t * n for t, n in cpu[name]) / sum(n for _, n in cpu[name]) * 1e3
peaks = {}
for line in open(os.path.join(work, "peaks.txt")):
    name, _, kib = line.rstrip("\n").rpartition(" ")
    peaks[name] = int(kib) if kib.isdigit() and int(kib) > 0 else None

print(f"{'command':40} {'median':>9} {'min':>9} {'user+sys':>9} {'peak RSS':>10}")
for name in walls:
    peak = peaks.get(name)
    peak_text = f"{peak / 1024:.1f} MiB" if peak else "?"
    print(f"{name:40} {wall(name):7.1f}ms {min(walls[name]) * 1e3:7.1f}ms "
          f"{processor(name):7.1f}ms {peak_text:>10}")

micro = {}
for b in json.load(open(os.path.join(work, "micro.json")))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        micro[b["run_name"]] = b["cpu_time"]
def library_ratio(name):
    return micro[name + "/library"] / micro[name + "/baseline"]

times = {}
for line in open(os.path.join(work, "self_times.txt")):
    m = re.match(r"test (\S+) \.\.\. \S+ <([0-9.]+)s>", line)
    if m:
        times.setdefault(m.group(1), []).append(float(m.group(2)) * 1e3)
longest = max(times, key=lambda k: statistics.median(times[k]))
longest_ms = statistics.median(times[longest])
ensure = open(os.path.join(work, "ensure.txt")).read().strip()
isolation = open(os.path.join(work, "isolation.txt")).read().strip()
fork_ratio, many_fork_ratio, registry_ratio, fork_floor_ratio = (
    float(v) for v in open(os.path.join(work, "isolation_aims.txt")).read().split())
discovery = {}
for line in open(os.path.join(work, "discovery.txt")):
    _, count, whole, read = line.split()
    discovery[int(count)] = (float(whole), float(read))
peak = peaks.get("talvo_checks")

def verdict(value, aim):
    return "met" if value <= aim else "NOT MET"

rows = []
def ratio_row(figure, value, aim):
    rows.append((figure, f"{value:.2f}x", f"<= {aim}", verdict(value, aim)))
ratio_row("talvo_checks / Google Test, same 3 checks, wall",
          wall("talvo_checks") / wall("gtest_peer (3 checks)"), 0.75)
ratio_row("talvo_checks --list / empty C++ program, wall",
          wall("talvo_checks --list") / wall("empty_main"), 1.3)
# The floor runs its 200 threads two at a time: so do the checks here.
ratio_row("200 trivial checks, 2 threads / thread floor, wall",
          wall("check_fixture fixture::many, 2 threads") / wall("thread_floor"), 1.2)
ratio_row("200 trivial checks, 2 threads / thread floor, processor time",
          processor("check_fixture fixture::many, 2 threads") / processor("thread_floor"), 1.3)
# A retry runs the check again in a fresh worker: at most the cost of a
# second isolated run (the shell that both run under included).
ratio_row("one isolated failing check with one retry / without, wall",
          wall("one isolated failing check, one retry") / wall("one isolated failing check"), 2.0)
ratio_row("200 trivial checks / 200 empty Google Test tests, wall",
          wall("check_fixture fixture::many") / wall("gtest_peer (200 empty)"), 1.5)
# Start-up is paid once for all rounds: twenty separate runs cost twenty
# times the one run measured beside it.
ratio_row("TALVO_TEST_REPEAT=20 fixture::many / 20 runs, wall",
          wall("fixture::many, 20 rounds") / (20 * wall("check_fixture fixture::many")), 0.5)
# A long repeated run keeps only what its report shows at the end.
rounds_peak = peaks.get("fixture::many, 500 shuffled rounds")
round_peak = peaks.get("fixture::many, shuffled")
ratio_row("500 shuffled rounds of fixture::many / one round, peak RSS",
          rounds_peak / round_peak if rounds_peak and round_peak else float("inf"), 1.25)
ratio_row("time_to_mux / branch-free formula, all pairs",
          library_ratio("time_to_mux/table_rows"), 1.1)
ratio_row("paired_time_to_mux / branch-free formula, all pairs",
          library_ratio("paired_time_to_mux/table_rows"), 1.1)
ratio_row("Topology::quelt / branch-free formula into an array",
          library_ratio("Topology::quelt"), 1.2)
# A passing assertion is its comparison and a branch to a cold call, no more.
ratio_row("passing TALVO_ASSERT_EQ(int, unsigned) / bare comparison",
          library_ratio("assert_eq, int and unsigned"), 1.1)
rows.append(("process isolation, per check over in-process", f"{isolation} ms", "<= 2 ms",
             verdict(float(isolation), 2.0)))
ratio_row("isolation CPU per check over in-process / bare fork, fixture", fork_ratio, 2.5)
ratio_row("isolation CPU per check over in-process / bare fork, 100 checks", many_fork_ratio, 2.5)
ratio_row("isolation CPU per check, 100 of 100,000 / 100 of 1,000", registry_ratio, 1.2)
rows.append(("  the same for a bare fork of a process of either size (floor)",
             f"{fork_floor_ratio:.2f}x", "", "floor"))
ratio_row("CTest discovery, 20,000 checks / 2,000, wall",
          discovery[20000][0] / discovery[2000][0], 12)
ratio_row("  the discovery alone (less CTest reading the tests)",
          (discovery[20000][0] - discovery[20000][1]) / (discovery[2000][0] - discovery[2000][1]),
          12)
if 100000 in discovery:
    rows.append(("CTest discovery of 100,000 checks, wall", f"{discovery[100000][0]:.1f} s",
                 "<= 60 s", verdict(discovery[100000][0], 60)))
# A registry holds each check's descriptor (168 bytes with its place in the
# order) beside the names its program made: a listing should add nothing.
names_peak = peaks.get("names_floor, 100000")
listing_peak = peaks.get("many_fixture --list, 100000")
if names_peak and listing_peak:
    ratio_row("listing 100,000 checks / names floor + 168 B a check, peak RSS",
              listing_peak / (names_peak + 100000 * 168 / 1024), 1.1)
rows.append((f"longest self-check, Release (median of {len(times[longest])})",
             f"{longest_ms:.0f} ms", "< 10 ms", "met" if longest_ms < 10 else "NOT MET"))
rows.append(("--ensure-time in Debug", ensure, "passes",
             {"passes": "met", "n/a": "n/a"}.get(ensure, "NOT MET")))
for line in open(os.path.join(work, "memory.txt")):
    mode, big, whole, many = line.split()
    where = "in-process" if mode == "thread" else "isolated"
    big_mib, many_mib = int(big) / 1024, int(many) / 1024
    rows.append((f"one check printing 1 GiB, {where}, peak RSS",
                 f"{big_mib:.1f} MiB" + ("" if whole == "1" else ", bytes lost"), "<= 64 MiB",
                 "met" if 0 < big_mib <= 64 and whole == "1" else "NOT MET"))
    rows.append((f"2,000 checks printing 64 KiB, {where}, peak RSS", f"{many_mib:.1f} MiB",
                 "<= 16 MiB", "met" if 0 < many_mib <= 16 else "NOT MET"))
rows.append(("peak memory of talvo_checks", f"{peak / 1024:.1f} MiB" if peak else "?", "< 8 MiB",
             "met" if peak and peak < 8 * 1024 else "NOT MET"))

# What bounds the runner's figures from below, measured in the same rounds.
print()
print("== floors under the runner's figures (information, not aims)")
for figure, value in [
        ("C++ program using the standard streams / empty C++ program, wall",
         wall("stdlib_main") / wall("empty_main")),
        ("talvo_checks --list / C++ program using the standard streams, wall",
         wall("talvo_checks --list") / wall("stdlib_main")),
        ("thread floor / 200 empty Google Test tests, wall",
         wall("thread_floor") / wall("gtest_peer (200 empty)")),
        ("200 trivial checks, all threads / thread floor, wall",
         wall("check_fixture fixture::many") / wall("thread_floor")),
        ("200 trivial checks, all threads / thread floor, processor time",
         processor("check_fixture fixture::many") / processor("thread_floor")),
        # Two threads end no sooner than the longest check: below the first
        # aim's ratio, before either side's start-up.
        ("longest self-check / the three together (--report-time medians)",
         longest_ms / sum(statistics.median(t) for t in times.values())),
        ("listing 100,000 checks / a program holding and writing the same names, peak RSS",
         (listing_peak or 0) / (names_peak or 1)),
        ("CTest reading 20,000 discovered tests / 2,000 (its own lookups), wall",
         discovery[20000][1] / discovery[2000][1])]:
    print(f"{figure:68} {value:5.2f}x")

print()
print("== aims (each a ratio of two things measured in this run)")
print(f"{'figure':62} {'measured':>10} {'aim':>9}  result")
for figure, value, aim, result in rows:
    print(f"{figure:62} {value:>10} {aim:>9}  {result}")
EOF

echo
echo "== GoogleTest suites under the runner against GoogleTest ($real_build)"
bench/real_suites.sh "$real_build" "$runs"

if $quick; then
  RUNS="$runs" BENCH_REPETITIONS="$repetitions" bench/info.sh "$build_dir"
else
  bench/info.sh "$build_dir"
fi
