"""Time reporting, time limits, and shuffled order replayed from its seed."""

import itertools
import os
import re
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from harness import (CHECK_FIXTURE, FORMATS, MEMORY, NOTE, PAIRED, QUELT, TALVO_CHECKS, UNSTABLE,
                     BinaryTest, colours, experimental_env, fixture, fixture_in, json_events,
                     names_run, normalise, report, run, run_in_terminal, xml_well_formed)

SLEEPER = "fixture::sleeps_150ms"


_SUFFIX = re.compile(rb" <\d+\.\d{3}s>")


def kept_results(fmt, stdout):
    """What a report keeps for the end of the run, in an order that shuffling
    does not change: the outputs shown and the names listed, or the results.
    The backtrace note follows the first failure of a process, whichever
    that is: left out."""
    stdout = re.sub(rb"' \(\d+\) panicked", b"' (<TID>) panicked", stdout)
    stdout = stdout.replace(NOTE.replace(b"\n", b"\\n"), b"")
    if fmt == "json":
        return sorted((e["name"], e["event"], e.get("stdout", "")) for e in json_events(stdout)
                      if e["type"] == "test" and e["event"] != "started")
    if fmt == "junit":
        assert xml_well_formed(stdout), stdout
        cases = ElementTree.fromstring(stdout).iter("testcase")
        return sorted((c.get("classname"), c.get("name"), c.find("failure") is not None)
                      for c in cases)
    shown = sorted(re.findall(rb"^---- (.+) stdout ----\n", stdout, re.M))
    lists = []
    for title in (b"\nsuccesses:\n", b"\nfailures:\n"):
        if title in stdout:
            tail = stdout[stdout.rindex(title) + len(title):]
            lists.append(tail[:tail.index(b"\n\n")])
    return shown, lists


class TimeSettings(BinaryTest):
    CASES = [
        ("80,40", "Test execution warn time should be less or equal to the critical time"),
        ("abc", "Duration variable TALVO_TEST_TIME_UNIT expected to have 2 numbers separated by "
                "comma, but got abc"),
        ("10,x", "Duration value in variable TALVO_TEST_TIME_UNIT is expected to be a number, "
                 "but got x"),
        ("10, 20", "Duration value in variable TALVO_TEST_TIME_UNIT is expected to be a number, "
                   "but got  20"),
    ]

    def test_bad_settings_fail_before_any_report(self):
        for value, message in self.CASES:
            for option in ("--report-time", "--ensure-time"):
                with self.subTest(value=value, option=option):
                    result = run(TALVO_CHECKS, *UNSTABLE, option,
                                 env=experimental_env(TALVO_TEST_TIME_UNIT=value))
                    self.assertOutput(result, 101, b"", report(
                        b"main", b"runner/src/config/options.cpp", message.encode()))

    def test_other_kinds_are_read_too(self):
        result = run(TALVO_CHECKS, *UNSTABLE, "--report-time",
                     env=experimental_env(TALVO_TEST_TIME_DOCTEST="1"))
        self.assertEqual(result.status, 101)
        self.assertIn(b"Duration variable TALVO_TEST_TIME_DOCTEST expected", result.stderr)

    def test_settings_unread_without_time_reporting(self):
        result = run(TALVO_CHECKS, env=experimental_env(TALVO_TEST_TIME_UNIT="abc"))
        self.assertEqual(result.status, 0)

    def test_plus_sign_accepted(self):
        result = run(TALVO_CHECKS, *UNSTABLE, "--report-time",
                     env=experimental_env(TALVO_TEST_TIME_UNIT="+10,20"))
        self.assertEqual(result.status, 0, result)


class ReportTime(BinaryTest):
    def test_suffix_on_every_line_that_ran(self):
        result = fixture(*UNSTABLE, "--report-time", "--exact", "fixture::passes", "fixture::sleeps_61s",
                         "--test-threads=1", env=experimental_env())
        self.assertEqual(result.status, 0, result)
        lines = result.stdout.split(b"\n")
        self.assertRegex(lines[2], rb"^test fixture::passes \.\.\. ok <\d+\.\d{3}s>$")
        self.assertEqual(lines[3], b"test fixture::sleeps_61s ... ignored")

    def test_sleeper_time_is_measured(self):
        result = fixture(*UNSTABLE, "--report-time", "--exact", SLEEPER, env=experimental_env())
        seconds = float(re.search(rb"ok <(\d+\.\d{3})s>", result.stdout).group(1))
        self.assertGreaterEqual(seconds, 0.150)

    def test_log_file_carries_the_time(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "log")
            fixture(*UNSTABLE, "--report-time", "--logfile", path, "--exact", "fixture::passes",
                    env=experimental_env())
            with open(path, "rb") as log:
                self.assertRegex(log.read(), rb"^ok fixture::passes <\d+\.\d{3}s>\n$")

    def test_suffix_colour_follows_the_thresholds(self):
        for setting, colour in (("0,1000", 3), ("0,0", 1)):
            with self.subTest(setting=setting):
                code = colours("xterm-256color")[0][colour]
                status, out = run_in_terminal(
                    CHECK_FIXTURE, *UNSTABLE, "--report-time", "--exact", "fixture::passes",
                    env=experimental_env(TERM="xterm-256color", TALVO_TEST_TIME_UNIT=setting))
                self.assertEqual(status, 0)
                self.assertRegex(out, re.escape(code) + rb" <\d+\.\d{3}s>")


class EnsureTime(BinaryTest):
    def test_slow_pass_fails_by_time_limit_in_every_format(self):
        covered = []
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                result = fixture(*UNSTABLE, "--ensure-time", "--format", fmt, "--exact", SLEEPER,
                                 "fixture::passes", "--test-threads=1", env=experimental_env())
                self.assertEqual(result.status, 101, result)
                out = _SUFFIX.sub(b" <T>", normalise(result.stdout))
                if fmt == "pretty":
                    self.assertIn(b"test " + SLEEPER.encode()
                                  + b" ... FAILED (time limit exceeded) <T>\n", out)
                    self.assertIn(b"\nfailures (time limit exceeded):\n\nfailures (time limit "
                                  b"exceeded):\n    " + SLEEPER.encode() + b"\n", out)
                    self.assertNotIn(b"\nfailures:\n", out)
                elif fmt == "terse":
                    self.assertIn(b". 1/2\n" + SLEEPER.encode() + b" --- FAILED\n", out)
                    self.assertIn(b"\nfailures:\n\nfailures:\n\ntest result: FAILED.", out)
                elif fmt == "json":
                    lines = json_events(result.stdout)
                    failed = [line for line in lines if line.get("name") == SLEEPER
                              and line["event"] == "failed"]
                    self.assertEqual(len(failed), 1)
                    self.assertEqual(list(failed[0]), ["type", "name", "event", "exec_time",
                                                       "reason"])
                    self.assertEqual(failed[0]["reason"], "time limit exceeded")
                    self.assertGreaterEqual(failed[0]["exec_time"], 0.15)
                else:
                    document = ElementTree.fromstring(result.stdout)
                    case = document.find(".//testcase[@name='sleeps_150ms']")
                    self.assertEqual(case.find("failure").get("type"), "timeout")
                    self.assertGreaterEqual(float(case.get("time")), 0.15)
                covered.append(fmt)
        self.assertEqual(covered, FORMATS)


class Shuffle(BinaryTest):
    def test_seed_zero_orders_the_three_checks(self):
        for source in ({"args": ["--shuffle-seed", "0"]}, {"settings": {"TALVO_TEST_SHUFFLE_SEED": "0"}}):
            with self.subTest(**{k: str(v) for k, v in source.items()}):
                result = run(TALVO_CHECKS, *UNSTABLE, *source.get("args", []), "--test-threads=1",
                             env=experimental_env(**source.get("settings", {})))
                self.assertEqual(result.status, 0, result)
                self.assertTrue(result.stdout.startswith(b"\nrunning 3 tests (shuffle seed: 0)\n"))
                self.assertEqual(names_run(result.stdout), [PAIRED, QUELT, MEMORY])

    def test_other_seeds(self):
        for seed, expected in ((1, [PAIRED, MEMORY, QUELT]), (42, [QUELT, PAIRED, MEMORY])):
            with self.subTest(seed=seed):
                result = run(TALVO_CHECKS, *UNSTABLE, f"--shuffle-seed={seed}", "--test-threads=1",
                             env=experimental_env())
                self.assertEqual(names_run(result.stdout), expected)

    def test_drawn_order_replays_from_its_printed_seed(self):
        for how in ({"args": ["--shuffle"]}, {"settings": {"TALVO_TEST_SHUFFLE": "1"}}):
            with self.subTest(how=str(how)):
                first = fixture(*UNSTABLE, *how.get("args", []), "many", "--test-threads=1",
                                env=experimental_env(**how.get("settings", {})))
                seed = re.search(rb"\(shuffle seed: (\d+)\)", first.stdout).group(1).decode()
                again = fixture(*UNSTABLE, "--shuffle-seed", seed, "many", "--test-threads=1",
                                env=experimental_env())
                self.assertEqual(names_run(first.stdout), names_run(again.stdout))
                self.assertNotEqual(names_run(first.stdout), sorted(names_run(first.stdout)))

    def test_shuffle_setting_zero_or_without_the_switch_changes_nothing(self):
        cases = [(list(UNSTABLE), experimental_env(TALVO_TEST_SHUFFLE="0")),
                 ([], experimental_env(TALVO_TEST_SHUFFLE="1", TALVO_TEST_SHUFFLE_SEED="5"))]
        for args, settings in cases:
            with self.subTest(args=args):
                result = run(TALVO_CHECKS, *args, "--test-threads=1", env=settings)
                self.assertTrue(result.stdout.startswith(b"\nrunning 3 tests\n"))
                self.assertEqual(names_run(result.stdout), [MEMORY, PAIRED, QUELT])

    def test_bad_seed_setting(self):
        result = run(TALVO_CHECKS, *UNSTABLE, env=experimental_env(TALVO_TEST_SHUFFLE_SEED="x1"))
        self.assertOutput(result, 101, b"", report(
            b"main", b"runner/src/config/options.cpp",
            b"TALVO_TEST_SHUFFLE_SEED is `x1`, should be a number."))

    def test_listing_is_never_shuffled(self):
        result = run(TALVO_CHECKS, *UNSTABLE, "--shuffle-seed=0", "--list", env=experimental_env())
        self.assertEqual(result.stdout, f"{MEMORY}: test\n{PAIRED}: test\n{QUELT}: test\n\n"
                         "3 tests, 0 benchmarks\n".encode())

    def test_results_kept_for_the_end_outlive_each_rounds_order(self):
        # Failures, outputs shown and names listed at the end: the same as the
        # ordered run's, in each round, mode and format.
        args = ["--show-output", "fails", "prints", "::0", "--test-threads=3"]
        for fmt, repeat, isolation in itertools.product(FORMATS, ("1", "3"),
                                                        ("thread", "process")):
            with self.subTest(format=fmt, repeat=repeat, isolation=isolation):
                env = experimental_env(TALVO_TEST_REPEAT=repeat, TALVO_TEST_ISOLATION=isolation)
                ordered = fixture_in(fmt, *args, env=env)
                shuffled = fixture_in(fmt, "--shuffle-seed", "1", *args, env=env)
                self.assertEqual(ordered.status, 101, ordered)
                self.assertEqual(shuffled.status, 101, shuffled)
                self.assertEqual(kept_results(fmt, shuffled.stdout),
                                 kept_results(fmt, ordered.stdout))

    def test_json_shows_the_seed(self):
        result = run(TALVO_CHECKS, *UNSTABLE, "--shuffle-seed=7", "--format=json",
                     env=experimental_env())
        first = json_events(result.stdout)[0]
        self.assertEqual(list(first.items()), [("type", "suite"), ("event", "started"),
                                               ("test_count", 3), ("shuffle_seed", 7)])


if __name__ == "__main__":
    unittest.main()
