#!/usr/bin/env bash
# The real GoogleTest suites under the runner against the same sources under
# GoogleTest, measured side by side in one run (hyperfine: wall medians, and
# processor time as user + system of the whole process tree):
#   - thread mode: each suite's runner build against its GoogleTest build;
#   - process mode: TALVO_TEST_ISOLATION=process against each GoogleTest test
#     run in a process of its own, as CTest runs discovered tests.
# Called by bench/run.sh; needs a build whose tests hold the real suites
# (scripts/test release fetches and builds them).
#
# Usage: bench/real_suites.sh BUILD_DIR RUNS
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$(cd "$1" && pwd)"
runs="$2"
real_dir="$build_dir/real-suites"
exe_dir="$build_dir/tests/real_suites"
if [ ! -f "$real_dir/ready" ] || [ ! -x "$exe_dir/real_uriparser_talvo" ]; then
  echo "n/a: no real suites in $build_dir (scripts/test release fetches and builds them)"
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The per-process runs start a process per test: fewer of them.
each_runs=$(( runs / 4 > 3 ? runs / 4 : 3 ))
excluded="Value.AssignmentOperator:Value.EqualtoOperator:Value.Array"

while read -r name tree _; do
  suite="${name/ms-gsl/gsl}"
  gtest="$exe_dir/real_${suite}_gtest"
  talvo="$exe_dir/real_${suite}_talvo"
  dir="$tree"
  gtest_args=()
  talvo_args=()
  if [ "$suite" = rapidjson ]; then
    dir="$tree/bin"
    gtest_args=(--gtest_filter="-$excluded")
    talvo_args=(--exact --skip Value::AssignmentOperator --skip Value::EqualtoOperator
                --skip Value::Array)
  fi
  # The tests as GoogleTest lists them, one filter per line.
  (cd "$dir" && "$gtest" --gtest_list_tests "${gtest_args[@]}") | awk '
    /^[^ ]/ { suite = $1; next }
    { print suite $1 }' >"$work/$suite.names"
  cat >"$work/$suite.each.sh" <<EOF
while read -r test; do "$gtest" --gtest_filter="\$test" >/dev/null || true; done <"$work/$suite.names"
EOF
  (cd "$dir" && hyperfine --shell=none --warmup 2 --runs "$runs" --style none -i \
    --export-json "$work/$suite.threads.json" \
    -n "GoogleTest" "$gtest ${gtest_args[*]}" \
    -n "runner, threads" "$talvo ${talvo_args[*]}" >/dev/null)
  (cd "$dir" && hyperfine --shell=none --warmup 1 --runs "$each_runs" --style none -i \
    --export-json "$work/$suite.processes.json" \
    -n "GoogleTest, a process per test" "bash $work/$suite.each.sh" \
    -n "runner, processes" "env TALVO_TEST_ISOLATION=process $talvo ${talvo_args[*]}" \
    >/dev/null)
  echo "$suite $(wc -l <"$work/$suite.names")" >>"$work/suites"
done <"$real_dir/ready"

python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
def load(path):
    return {r["command"]: r for r in json.load(open(path))["results"]}
def wall(r):
    return r["median"] * 1e3
def cpu(r):
    return (r["user"] + r["system"]) * 1e3
aims = []
print(f"{'suite':10} {'tests':>5} {'command':32} {'wall':>10} {'cpu':>10}   runner/GoogleTest")
for line in open(f"{work}/suites"):
    suite, count = line.split()
    for mode, peer, ours in (("threads", "GoogleTest", "runner, threads"),
                             ("processes", "GoogleTest, a process per test", "runner, processes")):
        results = load(f"{work}/{suite}.{mode}.json")
        p, o = results[peer], results[ours]
        wall_ratio, cpu_ratio = wall(o) / wall(p), cpu(o) / cpu(p)
        print(f"{suite:10} {count:>5} {peer:32} {wall(p):8.1f}ms {cpu(p):8.1f}ms")
        print(f"{suite:10} {count:>5} {ours:32} {wall(o):8.1f}ms {cpu(o):8.1f}ms"
              f"   wall {wall_ratio:.2f}x, cpu {cpu_ratio:.2f}x")
        if mode == "threads" and suite == "rapidjson":
            aims.append((f"rapidjson, threads / GoogleTest, wall", wall_ratio, 1.0))
        if mode == "processes":
            aims.append((f"{suite}, processes / a GoogleTest process per test, cpu", cpu_ratio, 0.5))
print()
print(f"{'aim':62} {'measured':>10} {'aim':>9}  result")
for figure, value, aim in aims:
    print(f"{figure:62} {value:>9.2f}x {'<= ' + str(aim):>9}  {'met' if value <= aim else 'NOT MET'}")
EOF
