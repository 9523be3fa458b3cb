#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS seconds.
#
# Usage: fuzz/run.sh [SECONDS] [TARGET...]     (default 180 s, every target)
#   FUZZ_BUILD_DIR  build directory (default build/fuzz)
#   FUZZ_JOBS       parallel build jobs (default 2)
#
# Each target first replays fuzz/corpus/<target> (seeds and past findings),
# then grows a working corpus in $FUZZ_BUILD_DIR/corpus/<target>. Crash
# inputs land in $FUZZ_BUILD_DIR/findings/<target>. Ends non-zero when any
# target found something; prints runs and corpus size per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-180}"
shift || true
all_targets=(options json_escape cdata xml_attribute utf8)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
build="${FUZZ_BUILD_DIR:-build/fuzz}"
jobs="${FUZZ_JOBS:-2}"

missing=()
for package in clang-19 libclang-rt-19-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
scripts/install-deps --for test

# fuzzer-no-link: coverage for the runner's own code too, not only for the
# fuzz entry points, which add the fuzzer itself.
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_BUILD_FUZZ=ON -DTALVO_BUILD_TESTS=OFF \
  -DTALVO_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
summary=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  extra=()
  [ -f "fuzz/$target.dict" ] && extra+=("-dict=fuzz/$target.dict")
  log="$build/$target.log"
  echo "== fuzz_$target: ${seconds}s"
  if "$build/fuzz/fuzz_$target" "${extra[@]}" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
       "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    result="ok"
  else
    result="FOUND (see $log and $findings)"
    status=1
    tail -40 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  files=$(find "$corpus" -type f | wc -l)
  bytes=$(du -sb "$corpus" | cut -f1)
  summary+=("fuzz_$target: ${runs:-?} runs in ${seconds}s, corpus $files files / $bytes bytes, $result")
done
printf '%s\n' "${summary[@]}"
exit "$status"
