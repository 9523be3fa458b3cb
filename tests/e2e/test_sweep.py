"""A randomized sweep of command lines and settings over the fixtures:
options, filters, formats, shuffle seeds, threads, capture, repeats and
isolation, drawn together, each run checked against what a user relies on
whatever the combination: the status is 0 or 101, no sanitizer reports, the
counts add up, and each document is well formed (JSON lines parse, JUnit
passes xmllint, including the engines' JUnit file).

Each seed draws the same command lines. The sweep runs a fixed list of seeds
and a fresh one, which it prints; TALVO_SWEEP_SEED=N runs seed N alone, to
replay a failure."""

import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor

from harness import (CHECK_FIXTURE, FOREIGN_FIXTURE, SANITIZERS, STDIO_FIXTURE, UNSTABLE, XMLLINT,
                     base_env, experimental_env, run)

CRASH_FIXTURE = os.environ.get("CRASH_FIXTURE", "")
MARKER_FIXTURE = os.environ.get("MARKER_FIXTURE", "")
SEED_SETTING = "TALVO_SWEEP_SEED"
FIXED_SEEDS = [1, 2, 3, 4]
LINES_PER_SEED = 60

# Per fixture: substrings to filter and skip by. Ignored checks abort or hang
# on purpose; a run that reaches them skips them by name. Checks that hang
# until a time limit are skipped too: the sweep is about combinations.
FIXTURES = {
    "check": dict(binary=CHECK_FIXTURE, weight=5,
                  filters=["::0", "many::1", "fails", "prints", "passes", "overflow", "weird",
                           "sleeps", "spawned", "eq"],
                  skips=["many", "fails", "prints", "::1", "overflow"]),
    "foreign": dict(binary=FOREIGN_FIXTURE, weight=2,
                    filters=["exits", "thread", "stdio", "fails", "passes", "throws"],
                    skips=["exits", "thread", "stdio"]),
    "marker": dict(binary=MARKER_FIXTURE, weight=2,
                   filters=["labelled", "doubles", "holds", "skip", "passes", "ignores"],
                   skips=["skip", "doubles", "labelled"]),
    # Without capture, the checks that replace, close or rebuffer C stdio's
    # stdout do it to the process's own, under one another: captured only.
    "stdio": dict(binary=STDIO_FIXTURE, weight=1,
                  filters=["raw", "prints", "child", "pipe", "setvbuf", "system"],
                  skips=["raw", "sleeps", "fork"],
                  skip_uncaptured=["stdio::fclose_stdout", "stdio::freopen_stdout",
                                   "stdio::dup2s_a_file_over_stdout",
                                   "stdio::setvbuf_unflushed"],
                  # They reformat or rebuffer std::cout and C stdio's stdout,
                  # which every check in the process shares: beside another
                  # check that prints, the two race (and the buffered bytes
                  # land in whichever check flushes them).
                  skip_beside_others=["stdio::cout_left_bad_and_reformatted",
                                      "stdio::setvbuf_unflushed"],
                  # GCC 12's AddressSanitizer does not hold its allocator's
                  # locks across fork: the child of a process whose other
                  # threads allocate can wait for ever on its first malloc.
                  skip_in_process_under_asan=["stdio::forks_a_child_that_prints"]),
    # Its checks crash the process they run in: isolated only.
    "crash": dict(binary=CRASH_FIXTURE, weight=1, isolated=True,
                  filters=["aborts", "exits", "fails", "passes", "null", "overflow"],
                  skips=["null", "exits", "prints"],
                  always_skip=["crash::sleeps_an_hour", "crash::ignores_sigterm"]),
}

SANITIZER_REPORT = re.compile(rb"(?:ERROR|WARNING): (?:Address|Leak|Thread|Memory)Sanitizer|runtime error: ")
ANSI = re.compile(rb"\x1b\[[0-9;]*m|\x1b\(B")
SUMMARY = re.compile(rb"\ntest result: (ok|FAILED)\. (\d+) passed; (\d+) failed; (\d+) ignored; "
                     rb"(\d+) measured; (\d+) filtered out; finished in \d+\.\d\ds\n\n")
HEADER = re.compile(rb"\A\nrunning (\d+) tests?(?: \(shuffle seed: \d+\))?\n")
ROUND = re.compile(rb"^round \d+ of (?:at most )?\d+(?: \(shuffle seed: \d+\))?$", re.M)
EXPERIMENTAL_OPTIONS = {"--shuffle", "--shuffle-seed", "--report-time", "--fail-fast"}
RESULT_LINE = re.compile(rb"^test (.+?) \.\.\. (ok|FAILED|ignored|bench:)", re.M)


class Listing:
    """The names each fixture lists, and how many a set of filters selects."""

    def __init__(self):
        self.cache = {}

    def count(self, binary, args):
        key = (binary, tuple(args))
        if key not in self.cache:
            result = run(binary, "--list", *args, env=experimental_env())
            last = result.stdout.splitlines()[-1] if result.status == 0 else b""
            match = re.fullmatch(rb"(\d+) tests?, (\d+) benchmarks?", last)
            self.cache[key] = int(match[1]) + int(match[2]) if match else None
        return self.cache[key]

    def names(self, binary, *args):
        key = (binary, "names", args)
        if key not in self.cache:
            result = run(binary, "--list", *args, env=experimental_env())
            self.cache[key] = [line.rsplit(b": ", 1)[0].decode()
                               for line in result.stdout.splitlines()
                               if line.endswith((b": test", b": benchmark"))]
        return self.cache[key]


class Line:
    """One drawn command line: its arguments, environment settings and what the
    checks of its result may count on."""

    def __init__(self, seed, index, fixture, args, settings, selection, fmt, rounds,
                 stops_early, captured, sharded, junit_file):
        self.seed, self.index, self.fixture = seed, index, fixture
        # An experimental option without -Z: the run is refused.
        self.refused = "-Z" not in args and (
            fmt in ("json", "junit") or any(arg in EXPERIMENTAL_OPTIONS for arg in args))
        self.args, self.settings, self.selection = args, settings, selection
        self.fmt, self.rounds, self.stops_early = fmt, rounds, stops_early
        self.captured, self.sharded, self.junit_file = captured, sharded, junit_file

    def replay(self):
        settings = " ".join(f"{k}={v}" for k, v in sorted(self.settings.items()))
        return (f"seed {self.seed} line {self.index} ({SEED_SETTING}={self.seed} replays it): "
                f"{settings} {FIXTURES[self.fixture]['binary']} {' '.join(self.args)}")


def draw(seed, index, rng, listing, directory):
    """The `index`th command line of `seed`."""
    names = list(FIXTURES)
    fixture = rng.choices(names, weights=[FIXTURES[n]["weight"] for n in names])[0]
    table = FIXTURES[fixture]
    binary = table["binary"]
    args, settings = [], {"TALVO_TEST_EXPERIMENTAL": "1"}
    if rng.random() < 0.8:
        args += UNSTABLE

    # The selection, which the listing counts the same way.
    selection = []
    if rng.random() < 0.2:
        selection.append("--exact")
        everything = listing.names(binary)
        selection += rng.sample(everything, k=min(len(everything), rng.randint(1, 4)))
    else:
        selection += rng.sample(table["filters"], k=rng.choice([0, 0, 1, 1, 2]))
    for skipped in rng.sample(table["skips"], k=rng.choice([0, 0, 0, 1])):
        selection += ["--skip", skipped]
    ignored = rng.choice([None, None, None, "--ignored", "--include-ignored"])
    if ignored:
        selection.append(ignored)
    for name in listing.names(binary, "--ignored") + table.get("always_skip", []):
        selection += ["--skip", name]
    fmt = rng.choice(["pretty", "pretty", "terse", "quiet", "json", "junit"])
    if fmt == "quiet":
        args.append("-q")
        fmt = "terse"
    elif fmt in ("json", "junit"):
        args += ["--format", fmt]
    elif fmt == "terse" or rng.random() < 0.3:
        args += ["--format", fmt]

    threads = rng.choice([None, None, 1, 2, 3, 8])
    if threads is not None:
        if rng.random() < 0.5:
            args += ["--test-threads", str(threads)]
        else:
            settings["TALVO_TEST_THREADS"] = str(threads)

    shuffle = rng.choice([None, None, "option", "seed", "setting", "seed setting"])
    shuffle_seed = str(rng.choice([0, 1, 2, 7, 42, rng.getrandbits(64)]))
    if shuffle == "option":
        args.append("--shuffle")
    elif shuffle == "seed":
        args += ["--shuffle-seed", shuffle_seed]
    elif shuffle == "setting":
        settings["TALVO_TEST_SHUFFLE"] = "1"
    elif shuffle == "seed setting":
        settings["TALVO_TEST_SHUFFLE_SEED"] = shuffle_seed

    # Output the checks write goes straight to standard output without
    # capture: only the pretty and terse reports stay readable then.
    captured = True
    if fmt in ("pretty", "terse") and rng.random() < 0.2:
        captured = False
        if rng.random() < 0.5:
            args.append("--no-capture")
        else:
            settings["TALVO_TEST_NOCAPTURE"] = "1"
    if not captured:
        for name in table.get("skip_uncaptured", []):
            selection += ["--skip", name]
    args += selection
    if rng.random() < 0.35:
        args.append("--show-output")
    if fmt != "terse" and rng.random() < 0.15:
        args.append("--report-time")
    if fmt in ("pretty", "terse") and rng.random() < 0.1:
        args += ["--color", "always"]

    rounds, until_fail = 1, False
    repeat = rng.choice([None, None, None, "2", "3", "until-fail:3"])
    if repeat:
        settings["TALVO_TEST_REPEAT"] = repeat
        until_fail = repeat.startswith("until-fail")
        rounds = int(repeat.rsplit(":", 1)[-1])
    fail_fast = rng.random() < 0.15
    if fail_fast:
        args.append("--fail-fast")
    if table.get("isolated") or rng.random() < 0.3:
        settings["TALVO_TEST_ISOLATION"] = "process"
    else:
        beside_runner = table.get("skip_in_process_under_asan", []) if "address" in SANITIZERS else []
        beside_others = table.get("skip_beside_others", []) if threads != 1 else []
        for name in beside_runner + beside_others:
            selection += ["--skip", name]
            args += ["--skip", name]

    sharded = rng.random() < 0.1
    if sharded:
        total = rng.randint(1, 4)
        settings["TEST_TOTAL_SHARDS"] = str(total)
        settings["TEST_SHARD_INDEX"] = str(rng.randrange(total))
    junit_file = None
    if rng.random() < 0.15:
        junit_file = os.path.join(directory, f"junit-{seed}-{index}.xml")
        settings["XML_OUTPUT_FILE"] = junit_file
    if fixture == "stdio":
        settings["STDIO_FIXTURE_FILE"] = os.path.join(directory, f"stdio-{seed}-{index}.txt")
    return Line(seed, index, fixture, args, settings, selection, fmt, rounds,
                until_fail or fail_fast, captured, sharded, junit_file)


def well_formed_xml(document):
    return subprocess.run([XMLLINT, "--noout", "-"], input=document,
                          capture_output=True).returncode == 0


class Counts:
    """What a report says it ran: the totals and, where the format shows
    them, the results one by one."""

    def __init__(self, test_count, passed, failed, ignored, measured, filtered_out, results=None,
                 failed_names=None, listed_failures=None):
        self.test_count, self.passed, self.failed = test_count, passed, failed
        self.ignored, self.measured, self.filtered_out = ignored, measured, filtered_out
        self.results, self.failed_names, self.listed_failures = results, failed_names, listed_failures

    def ran(self):
        return self.passed + self.failed + self.ignored + self.measured


def read_text_report(stdout, line):
    """The counts of a pretty or terse report; raises AssertionError when it is not whole."""
    text = ANSI.sub(b"", stdout)
    # Without capture the checks write straight to standard output, as
    # asked: C stdio's buffer flushed at exit may come after the summary.
    # Captured, nothing follows it, not even from a check fail-fast abandoned.
    summaries = list(SUMMARY.finditer(text))
    assert len(summaries) == 1, "not one summary"
    summary = summaries[0]
    if line.captured:
        assert summary.end() == len(text), "the report does not end with its summary"
    header = HEADER.match(text)
    if line.captured:
        assert header, "the report does not start with its header"
    passed, failed, ignored, measured, filtered = (int(summary[i]) for i in range(2, 7))
    assert (summary[1] == b"ok") == (failed == 0), "the summary's word disagrees with its counts"
    counts = Counts(int(header[1]) if header else None, passed, failed, ignored, measured,
                    filtered)
    if line.captured and line.fmt == "pretty":
        results = RESULT_LINE.findall(text)
        counts.results = len(results)
        counts.failed_names = sorted(name for name, word in results if word == b"FAILED")
        # The list of names that closes the failures section.
        body = text[:summary.start()]
        if b"\nfailures:\n" in body:
            tail = body[body.rindex(b"\nfailures:\n") + len(b"\nfailures:\n"):]
            counts.listed_failures = sorted(name[4:] for name in tail.split(b"\n")
                                            if name.startswith(b"    "))
        else:
            counts.listed_failures = []
    return counts


def read_json_report(stdout):
    events = [json.loads(text) for text in stdout.decode().splitlines()]
    assert events, "no events"
    first, last = events[0], events[-1]
    assert (first["type"], first["event"]) == ("suite", "started"), first
    assert last["type"] == "suite" and last["event"] in ("ok", "failed"), last
    assert (last["event"] == "ok") == (last["failed"] == 0), last
    ends = [e for e in events if e["type"] in ("test", "bench") and e["event"] != "started"]
    by_kind = {}
    for event in ends:
        by_kind[event["event"]] = by_kind.get(event["event"], 0) + 1
    counts = Counts(first["test_count"], last["passed"], last["failed"], last["ignored"],
                    last["measured"], last["filtered_out"], results=len(ends))
    assert by_kind.get("failed", 0) == counts.failed, (by_kind, last)
    assert by_kind.get("ignored", 0) == counts.ignored, (by_kind, last)
    return counts


def read_junit(document):
    assert well_formed_xml(document), "xmllint refuses it"
    suite = ElementTree.fromstring(document).find("testsuite")
    cases = list(suite.iter("testcase"))
    failures = sum(1 for case in cases if case.find("failure") is not None)
    skipped_cases = sum(1 for case in cases if case.find("skipped") is not None)
    assert failures == int(suite.get("failures")), (failures, suite.attrib)
    tests, skipped = int(suite.get("tests")), int(suite.get("skipped"))
    # A check ignored by its marker has no case; one that skipped itself has.
    return Counts(None, len(cases) - failures - skipped_cases, failures, skipped, 0, None,
                  results=len(cases) + skipped - skipped_cases), tests


def check_line(line, listing):
    """Runs `line`; returns a description of what broke, or None."""
    binary = FIXTURES[line.fixture]["binary"]
    env = base_env(**line.settings)
    start = time.monotonic()
    try:
        result = run(binary, *line.args, env=env, timeout=120)
    except subprocess.TimeoutExpired:
        return f"{line.replay()}\n  no end within 120 s"
    try:
        # The crash fixture's faults are found by the sanitizers on purpose;
        # a finding in the runner's own process still shows in its status.
        deliberate = FIXTURES[line.fixture].get("isolated", False)
        for stream in () if deliberate else (result.stdout, result.stderr):
            found = SANITIZER_REPORT.search(stream)
            assert not found, "a sanitizer report: " + stream[found.start():][:3000].decode(
                "utf-8", "replace")
        assert result.status in (0, 101), f"status {result.status}"
        if line.refused:
            assert (result.status, result.stdout) == (101, b""), "an experimental option ran"
            assert re.fullmatch(rb"error: .* add -Z unstable-options\n", result.stderr), "no error"
            return None
        selected = listing.count(binary, line.selection)
        registered = listing.count(binary, [])
        stdout = result.stdout
        if line.fmt in ("pretty", "terse"):
            counts = read_text_report(stdout, line)
        elif line.fmt == "json":
            counts = read_json_report(stdout)
        else:
            counts, tests = read_junit(stdout)
            assert counts.ran() == tests or line.stops_early, (counts.ran(), tests)
        assert (result.status == 0) == (counts.failed == 0), (
            f"status {result.status} with {counts.failed} failed")
        if counts.filtered_out is not None and counts.test_count is not None:
            assert counts.test_count + counts.filtered_out == registered, (
                counts.test_count, counts.filtered_out, registered)
            if not line.sharded:
                assert counts.test_count == selected, (counts.test_count, selected)
        if counts.results is not None:
            assert counts.results == counts.ran(), (counts.results, counts.ran())
        if not line.sharded and counts.test_count is not None:
            expected = counts.test_count * line.rounds
            if line.stops_early:
                assert counts.ran() <= expected, (counts.ran(), expected)
            else:
                assert counts.ran() == expected, (counts.ran(), expected)
        if counts.listed_failures is not None:
            assert counts.listed_failures == counts.failed_names, (
                counts.listed_failures, counts.failed_names)
        if line.junit_file:
            with open(line.junit_file, "rb") as file:
                engines, tests = read_junit(file.read())
            assert engines.failed == counts.failed, (engines.failed, counts.failed)
    except (AssertionError, ValueError, KeyError, TypeError, AttributeError) as broken:
        took = time.monotonic() - start
        return (f"{line.replay()}\n  {type(broken).__name__}: {broken} (after {took:.1f} s)\n"
                f"  stdout ends: {result.stdout[-1500:]!r}\n  stderr ends: {result.stderr[-1500:]!r}")
    return None


def sweep(seeds, lines_per_seed):
    """The failures of every line of every seed, in order."""
    listing = Listing()
    with tempfile.TemporaryDirectory() as directory:
        lines = []
        for seed in seeds:
            rng = random.Random(seed)
            lines += [draw(seed, index, rng, listing, directory) for index in range(lines_per_seed)]
        # Two at a time: each run has threads of its own.
        with ThreadPoolExecutor(max_workers=2) as pool:
            found = list(pool.map(lambda line: check_line(line, listing), lines))
    return [failure for failure in found if failure is not None]


class Sweep(unittest.TestCase):
    def test_every_drawn_command_line_keeps_the_invariants(self):
        replay = os.environ.get(SEED_SETTING)
        if replay:
            seeds = [int(replay)]
        else:
            fresh = random.SystemRandom().getrandbits(32)
            print(f"\nsweep: fixed seeds {FIXED_SEEDS}, fresh seed {fresh} "
                  f"(replay one with {SEED_SETTING}=N)", file=sys.stderr, flush=True)
            seeds = FIXED_SEEDS + [fresh]
        failures = sweep(seeds, LINES_PER_SEED)
        self.assertEqual(failures, [], f"{len(failures)} of {len(seeds) * LINES_PER_SEED} "
                         "command lines broke an invariant:\n\n" + "\n\n".join(failures[:8]))


if __name__ == "__main__":
    unittest.main()
