"""Runs each real GoogleTest suite under GoogleTest and under the runner, and
compares every test's name and verdict (passed, failed, skipped, ignored).

The runner's side runs in thread mode and with TALVO_TEST_ISOLATION=process;
the mutants (one line of each library changed by scripts/fetch-real-suites)
run the same way, and there the sets of failing tests must match too, and
hold at least one test. Each run's verdicts are written to
REAL_SUITES_DIR/results/ for a reader to inspect.

Usage: compare.py --executables TARGET=PATH,...   (run by CTest)
       compare.py --skipped REASON                 (exits 77: CTest's skip)
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

SKIP_STATUS = 77

# Left out on both sides: under C++20's rewritten comparisons rapidjson
# 1.1.0's operator== calls itself, so these hang under GoogleTest too.
EXCLUDED = {"rapidjson": ["Value.AssignmentOperator", "Value.EqualtoOperator", "Value.Array"]}
# Where a suite's own code trips a sanitizer: rapidjson's SSE2 scanners load
# 16 bytes at a time past the end of their buffers, which AddressSanitizer
# reports under both runners alike. It ends GoogleTest's run (and the
# runner's in thread mode), so these are left out of the comparison; in
# process mode the runner fails them alone, which is checked apart.
TRIPS_SANITIZER = {("rapidjson", "address"): ["SIMD.SkipWhitespace_SSE2",
                                              "SIMD.ScanCopyUnescapedString_SSE2"]}
SANITIZERS = [s for s in os.environ.get("TALVO_SANITIZED", "").split(",") if s]


def left_out(suite):
    names = list(EXCLUDED.get(suite, []))
    for sanitizer in SANITIZERS:
        names += TRIPS_SANITIZER.get((suite, sanitizer), [])
    return names


def tripping(suite):
    return [name for sanitizer in SANITIZERS for name in TRIPS_SANITIZER.get((suite, sanitizer), [])]


def check_name(gtest_name):
    """A GoogleTest full name as the runner names the check: the first `.` becomes `::`."""
    return gtest_name.replace(".", "::", 1)


def working_directory(suite, tree):
    # rapidjson opens its data files by paths relative to its bin/ directory.
    return tree / "bin" if suite == "rapidjson" else tree


def gtest_verdicts(executable, suite, tree, out):
    report = out.with_suffix(".gtest.json")
    report.unlink(missing_ok=True)
    command = [str(executable), f"--gtest_output=json:{report}"]
    if left_out(suite):
        command.append("--gtest_filter=-" + ":".join(left_out(suite)))
    run = subprocess.run(command, cwd=working_directory(suite, tree), capture_output=True,
                         text=True, errors="replace", check=False)
    if not report.exists():
        raise RuntimeError(f"{executable} wrote no report (status {run.returncode}):\n"
                           f"{run.stdout[-4000:]}{run.stderr[-4000:]}")
    verdicts = {}
    for group in json.loads(report.read_text())["testsuites"]:
        for test in group["testsuite"]:
            name = check_name(f"{test['classname']}.{test['name']}")
            if test.get("status") == "NOTRUN":
                verdicts[name] = "ignored"
            elif test.get("failures"):
                verdicts[name] = "failed"
            elif test.get("result") == "SKIPPED":
                verdicts[name] = "skipped"
            else:
                verdicts[name] = "passed"
    return verdicts


def talvo_verdicts(executable, suite, tree, isolation, only=None):
    command = [str(executable), "-Z", "unstable-options", "--format", "json", "--exact"]
    if only is not None:
        command += [check_name(name) for name in only]
    else:
        for name in left_out(suite):
            command += ["--skip", check_name(name)]
    env = dict(os.environ, TALVO_TEST_EXPERIMENTAL="1", TALVO_TEST_ISOLATION=isolation)
    run = subprocess.run(command, cwd=working_directory(suite, tree), env=env,
                         capture_output=True, text=True, errors="replace", check=False)
    verdicts = {}
    finished = False
    for line in run.stdout.splitlines():
        # A suite's own main may print before the run starts.
        try:
            event = json.loads(line)
        except json.JSONDecodeError:
            continue
        if event.get("type") == "suite" and event.get("event") in ("ok", "failed"):
            finished = True
        if event.get("type") != "test" or event["event"] in ("started", "timeout"):
            continue
        if event["event"] == "ok":
            verdicts[event["name"]] = "passed"
        elif event["event"] == "ignored":
            verdicts[event["name"]] = "skipped" if "message" in event else "ignored"
        else:
            verdicts[event["name"]] = "failed"
    if not finished:
        raise RuntimeError(f"{executable} did not finish its run (status {run.returncode}):\n"
                           f"{run.stdout[-4000:]}{run.stderr[-4000:]}")
    return verdicts


def differences(expected, actual):
    lines = []
    for name in sorted(expected.keys() | actual.keys()):
        want, got = expected.get(name, "absent"), actual.get(name, "absent")
        if want != got:
            lines.append(f"  {name}: GoogleTest {want}, runner {got}")
    return lines


def failing(verdicts):
    return {name for name, verdict in verdicts.items() if verdict == "failed"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--executables", default="")
    parser.add_argument("--skipped")
    arguments = parser.parse_args()
    if arguments.skipped is not None:
        print(f"real suites not compared: {arguments.skipped}")
        return SKIP_STATUS

    real_dir = Path(os.environ["REAL_SUITES_DIR"])
    results = real_dir / "results"
    results.mkdir(exist_ok=True)
    executables = dict(item.split("=", 1) for item in arguments.executables.split(",") if item)
    trees = {}
    for line in (real_dir / "ready").read_text().splitlines():
        name, tree, mutant = line.split()
        trees[name.replace("ms-gsl", "gsl")] = (Path(tree), Path(mutant))

    problems = []
    for suite, (tree, mutant_tree) in trees.items():
        for variant, source in (("", tree), ("_mutant", mutant_tree)):
            label = suite + variant
            oracle = gtest_verdicts(executables[f"real_{suite}_gtest{variant}"], suite, source,
                                    results / label)
            (results / f"{label}.gtest.verdicts").write_text(
                "".join(f"{v} {n}\n" for n, v in sorted(oracle.items())))
            counts = {v: sum(1 for x in oracle.values() if x == v) for v in set(oracle.values())}
            print(f"{label}: GoogleTest {len(oracle)} tests {dict(sorted(counts.items()))}")
            if variant and not failing(oracle):
                problems.append(f"{label}: the mutant fails no test under GoogleTest")
            talvo = executables.get(f"real_{suite}_talvo{variant}")
            if talvo is None:
                continue
            for isolation in ("thread", "process"):
                ours = talvo_verdicts(talvo, suite, source, isolation)
                (results / f"{label}.talvo-{isolation}.verdicts").write_text(
                    "".join(f"{v} {n}\n" for n, v in sorted(ours.items())))
                diff = differences(oracle, ours)
                if diff:
                    problems.append(f"{label}, {isolation} mode:\n" + "\n".join(diff))
                elif variant and failing(oracle) != failing(ours):
                    problems.append(f"{label}, {isolation} mode: the failing tests differ")
                else:
                    print(f"{label}, {isolation} mode: every verdict equal")
            if tripping(suite):
                ours = talvo_verdicts(talvo, suite, source, "process", only=tripping(suite))
                if set(ours.values()) != {"failed"} or len(ours) != len(tripping(suite)):
                    problems.append(f"{label}: the tests that trip the sanitizer came to {ours}")
                else:
                    print(f"{label}: {', '.join(tripping(suite))} trip the sanitizer under both"
                          " runners; in process mode the runner fails them alone")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
