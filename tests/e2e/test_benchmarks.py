"""Benchmarks next to plain checks: listing, plain runs and measured runs (--bench)."""

import os
import re
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from harness import (BENCH_FIXTURE, BinaryTest, in_format, json_events, normalise, report, run,
                     summary, xml_well_formed)

FIXTURE_PATH = b"tests/runner/bench_fixture.cpp"

ADDS = b"bench_fixture::check_adds"
PRINTS = b"bench_fixture::check_prints"
FAILS = b"bench_fixture::sum_fails"
PASSES = b"bench_fixture::sum_passes"

# Figures as the reports write them: decimal, a comma between groups of three.
GROUPED = rb"(?:0|[1-9][0-9]{0,2}(?:,[0-9]{3})*)"
_BENCH_LINE = re.compile(rb"bench: ( *" + GROUPED + rb") ns/iter \(\+/- " + GROUPED + rb"\)\n")

FAILS_REPORT = (b"before iter\n"
                + report(FAILS, FIXTURE_PATH,
                         b"assertion `left == right` failed\n  left: 1\n right: 0"))


def bench_fixture(*args, env=None):
    return run(BENCH_FIXTURE, *args, env=env)


def bench_in(fmt, *args):
    return in_format(BENCH_FIXTURE, fmt, *args)


class BenchTest(BinaryTest):
    def normalise_bench(self, stdout):
        """Checks the shape of each measured line, then blanks its figures."""
        for match in _BENCH_LINE.finditer(stdout):
            self.assertGreaterEqual(len(match.group(1)), 11, stdout)  # right-aligned median
        return normalise(_BENCH_LINE.sub(b"bench: <N> ns/iter (+/- <D>)\n", stdout))

    def assertBenchOutput(self, result, status, stdout):
        self.assertEqual(result.status, status, result)
        self.assertEqual(self.normalise_bench(result.stdout).decode(), stdout.decode())


class Listing(BenchTest):
    def test_counts_benchmarks_apart_from_tests(self):
        listing = (ADDS + b": test\n" + PRINTS + b": test\n" + FAILS + b": benchmark\n"
                   + PASSES + b": benchmark\n\n2 tests, 2 benchmarks\n")
        for args in [(), ("--bench",), ("--bench", "--test")]:
            with self.subTest(args=args):
                self.assertOutput(bench_fixture("--list", *args), 0, listing)
        self.assertOutput(bench_fixture("--list", "sum_passes"), 0,
                          PASSES + b": benchmark\n\n0 tests, 1 benchmark\n")
        self.assertOutput(bench_fixture("--list", "-q"), 0, listing[:listing.index(b"\n\n") + 1])

    def test_json_listing_and_log_file(self):
        with tempfile.TemporaryDirectory() as directory:
            log = os.path.join(directory, "list.txt")
            result = bench_in("json", "--list", "--logfile", log)
            with open(log, "rb") as file:
                self.assertEqual(file.read(), b"test " + ADDS + b"\ntest " + PRINTS
                                 + b"\nbenchmark " + FAILS + b"\nbenchmark " + PASSES + b"\n")
        self.assertEqual(result.status, 0, result)
        events = json_events(result.stdout)
        self.assertEqual([(e["type"], e.get("name")) for e in events[1:-1]], [
            ("test", ADDS.decode()), ("test", PRINTS.decode()),
            ("benchmark", FAILS.decode()), ("benchmark", PASSES.decode())])
        self.assertEqual(events[-1], {"type": "suite", "event": "completed", "tests": 2,
                                      "benchmarks": 2, "total": 4, "ignored": 0})
        passes = events[-2]
        self.assertEqual((passes["source_path"], passes["end_col"] - passes["start_col"]),
                         (FIXTURE_PATH.decode(), len("sum_passes")))


class PlainRun(BenchTest):
    def test_benchmarks_run_once_as_checks(self):
        self.assertOutput(
            bench_fixture("--test-threads=1"), 101,
            b"\nrunning 4 tests\n"
            + b"test " + ADDS + b" ... ok\n"
            + b"test " + PRINTS + b" ... ok\n"
            + b"test " + FAILS + b" ... FAILED\n"
            + b"test " + PASSES + b" ... ok\n"
            + b"\nfailures:\n\n---- " + FAILS + b" stdout ----\n" + FAILS_REPORT + b"\n"
            + b"\nfailures:\n    " + FAILS + b"\n"
            + summary(3, 1))

    def test_test_flag_alone_changes_nothing(self):
        self.assertOutput(bench_fixture("--test", "--test-threads=1", "--skip", "fails"), 0,
                          b"\nrunning 3 tests\n"
                          + b"test " + ADDS + b" ... ok\n"
                          + b"test " + PRINTS + b" ... ok\n"
                          + b"test " + PASSES + b" ... ok\n"
                          + summary(3, 0, filtered=1))


class MeasuredRun(BenchTest):
    def test_bench_measures_benchmarks_and_ignores_checks(self):
        self.assertBenchOutput(
            bench_fixture("--bench", "--test-threads=1", "--skip", "fails"), 0,
            b"\nrunning 3 tests\n"
            + b"test " + ADDS + b" ... ignored\n"
            + b"test " + PRINTS + b" ... ignored\n"
            + b"test " + PASSES + b" ... bench: <N> ns/iter (+/- <D>)\n"
            + summary(0, 0, ignored=2, filtered=1, measured=1))

    def test_failure_inside_iter_fails_the_run(self):
        self.assertBenchOutput(
            bench_fixture("--bench", "--test-threads=1", "bench_fixture::sum"), 101,
            b"\nrunning 2 tests\n"
            + b"test " + FAILS + b" ... FAILED\n"
            + b"test " + PASSES + b" ... bench: <N> ns/iter (+/- <D>)\n"
            + b"\nfailures:\n\n---- " + FAILS + b" stdout ----\n" + FAILS_REPORT + b"\n"
            + b"\nfailures:\n    " + FAILS + b"\n"
            + summary(0, 1, filtered=2, measured=1))

    def test_with_test_both_run_and_output_shows_with_successes(self):
        self.assertBenchOutput(
            bench_fixture("--bench", "--test", "--test-threads=1", "--skip", "fails",
                          "--show-output"), 0,
            b"\nrunning 3 tests\n"
            + b"test " + ADDS + b" ... ok\n"
            + b"test " + PRINTS + b" ... ok\n"
            + b"test " + PASSES + b" ... bench: <N> ns/iter (+/- <D>)\n"
            + b"\nsuccesses:\n\n---- " + PRINTS + b" stdout ----\nfrom a check\n\n"
            + b"---- " + PASSES + b" stdout ----\nsumming\n\n"
            + b"\nsuccesses:\n    " + ADDS + b"\n    " + PRINTS + b"\n    " + PASSES + b"\n"
            + summary(2, 0, filtered=1, measured=1))

    def test_terse_line_and_log_file(self):
        with tempfile.TemporaryDirectory() as directory:
            log = os.path.join(directory, "results.txt")
            result = bench_fixture("--bench", "-q", "--test-threads=1", "--skip", "fails",
                                   "--logfile", log)
            with open(log, "rb") as file:
                lines = file.read().splitlines()
        self.assertBenchOutput(result, 0,
                               b"\nrunning 3 tests\nii 2/3\n"
                               + b"test " + PASSES + b" ... bench: <N> ns/iter (+/- <D>)\n"
                               + summary(0, 0, ignored=2, filtered=1, measured=1))
        self.assertEqual(lines[:2], [b"ignored " + ADDS, b"ignored " + PRINTS])
        self.assertRegex(lines[2], b"^bench " + PASSES + b": " + GROUPED
                         + rb" ns/iter \(\+/- " + GROUPED + rb"\)$")
        self.assertEqual(len(lines), 3)

    def test_json_bench_event(self):
        result = bench_in("json", "--bench", "--test-threads=1")
        self.assertEqual(result.status, 101, result)
        lines = result.stdout.decode().splitlines()
        bench = [line for line in lines if '"type": "bench"' in line]
        self.assertEqual(len(bench), 1, lines)
        self.assertRegex(bench[0], r'^\{ "type": "bench", "name": "bench_fixture::sum_passes", '
                                   r'"median": [0-9]+, "deviation": [0-9]+ \}$')
        events = json_events(result.stdout)
        self.assertEqual({e["name"]: e["event"] for e in events
                          if e["type"] == "test" and e["event"] != "started"},
                         {ADDS.decode(): "ignored", PRINTS.decode(): "ignored",
                          FAILS.decode(): "failed"})
        failed = next(e for e in events if e.get("event") == "failed")
        self.assertTrue(failed["stdout"].startswith("before iter\n"), failed)
        end = events[-1]
        self.assertEqual((end["event"], end["passed"], end["failed"], end["ignored"],
                          end["measured"]), ("failed", 0, 1, 2, 1))

    def test_measured_benchmarks_run_alone(self):
        # With two threads the checks run side by side, but a measured benchmark
        # starts only once nothing else runs, and nothing starts beside it.
        result = bench_in("json", "--bench", "--test", "--test-threads=2")
        self.assertEqual(result.status, 101, result)
        events = json_events(result.stdout)[1:-1]
        running = set()
        for index, event in enumerate(events):
            if event.get("event") == "started":
                if event["name"] in (FAILS.decode(), PASSES.decode()):
                    self.assertEqual(running, set(), events)
                    self.assertEqual(events[index + 1]["name"], event["name"], events)
                running.add(event["name"])
            else:
                running.discard(event["name"])
        self.assertEqual([e["type"] for e in events if e.get("event") != "started"].count("bench"),
                         1, events)

    def test_junit_case_without_failure(self):
        result = bench_in("junit", "--bench", "--test", "--test-threads=1")
        self.assertEqual(result.status, 101, result)
        self.assertTrue(xml_well_formed(result.stdout), result)
        suite = ElementTree.fromstring(result.stdout).find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")),
                         ("4", "1", "0"))
        cases = {c.get("name"): c for c in suite.findall("testcase")}
        self.assertEqual(list(cases), ["check_adds", "check_prints", "sum_fails", "sum_passes"])
        measured = cases["sum_passes"]
        self.assertEqual(measured.get("classname"), "bench_fixture")
        self.assertRegex(measured.get("time"), r"^(0|0\.[0-9]+|[1-9][0-9]*(\.[0-9]+)?)$")
        self.assertEqual(list(measured), [])  # no failure, no output
        self.assertEqual(cases["sum_fails"].find("failure").attrib, {"type": "assert"})


if __name__ == "__main__":
    unittest.main()
