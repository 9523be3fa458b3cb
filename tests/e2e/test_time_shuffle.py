"""Time reporting, time limits, and shuffled order replayed from its seed."""

import json
import os
import re
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from harness import (CHECK_FIXTURE, TALVO_CHECKS, BinaryTest, base_env, fixture, normalise,
                     report, run, run_in_terminal, summary)

M = "memory::tests::randomized_spans_visit_exactly_their_physical_elements"
P = "topology::tests::randomized_paired_time_is_max_of_both_partner_lanes"
Q = "topology::tests::randomized_quelt_prefixes_are_permutations"
Z = ("-Z", "unstable-options")
SLEEPER = "fixture::sleeps_150ms"


def env(**settings):
    return base_env(TALVO_TEST_EXPERIMENTAL="1", **settings)


def order(stdout):
    return [line[5:].split(b" ... ")[0].decode() for line in stdout.split(b"\n")
            if line.startswith(b"test ") and b" ... " in line]


_SUFFIX = re.compile(rb" <\d+\.\d{3}s>")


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
                    result = run(TALVO_CHECKS, *Z, option, env=env(TALVO_TEST_TIME_UNIT=value))
                    self.assertOutput(result, 101, b"", report(
                        b"main", b"runner/src/options.cpp", message.encode()))

    def test_other_kinds_are_read_too(self):
        result = run(TALVO_CHECKS, *Z, "--report-time", env=env(TALVO_TEST_TIME_DOCTEST="1"))
        self.assertEqual(result.status, 101)
        self.assertIn(b"Duration variable TALVO_TEST_TIME_DOCTEST expected", result.stderr)

    def test_settings_unread_without_time_reporting(self):
        self.assertEqual(run(TALVO_CHECKS, env=env(TALVO_TEST_TIME_UNIT="abc")).status, 0)

    def test_plus_sign_accepted(self):
        result = run(TALVO_CHECKS, *Z, "--report-time", env=env(TALVO_TEST_TIME_UNIT="+10,20"))
        self.assertEqual(result.status, 0, result)


class ReportTime(BinaryTest):
    def test_suffix_on_every_line_that_ran(self):
        result = fixture(*Z, "--report-time", "--exact", "fixture::passes", "fixture::sleeps_61s",
                         "--test-threads=1", env=env())
        self.assertEqual(result.status, 0, result)
        lines = result.stdout.split(b"\n")
        self.assertRegex(lines[2], rb"^test fixture::passes \.\.\. ok <\d+\.\d{3}s>$")
        self.assertEqual(lines[3], b"test fixture::sleeps_61s ... ignored")

    def test_sleeper_time_is_measured(self):
        result = fixture(*Z, "--report-time", "--exact", SLEEPER, env=env())
        seconds = float(re.search(rb"ok <(\d+\.\d{3})s>", result.stdout).group(1))
        self.assertGreaterEqual(seconds, 0.150)

    def test_log_file_carries_the_time(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "log")
            fixture(*Z, "--report-time", "--logfile", path, "--exact", "fixture::passes",
                    env=env())
            with open(path, "rb") as log:
                self.assertRegex(log.read(), rb"^ok fixture::passes <\d+\.\d{3}s>\n$")

    def test_suffix_colour_follows_the_thresholds(self):
        for setting, colour in (("0,1000", 3), ("0,0", 1)):
            with self.subTest(setting=setting):
                import curses
                curses.setupterm("xterm-256color", 1)
                code = curses.tparm(curses.tigetstr("setaf"), colour)
                status, out = run_in_terminal(
                    CHECK_FIXTURE, *Z, "--report-time", "--exact", "fixture::passes",
                    env=env(TERM="xterm-256color", TALVO_TEST_TIME_UNIT=setting))
                self.assertEqual(status, 0)
                self.assertRegex(out, re.escape(code) + rb" <\d+\.\d{3}s>")


class EnsureTime(BinaryTest):
    def test_slow_pass_fails_by_time_limit_in_every_format(self):
        covered = []
        for fmt in ("pretty", "terse", "json", "junit"):
            with self.subTest(format=fmt):
                result = fixture(*Z, "--ensure-time", "--format", fmt, "--exact", SLEEPER,
                                 "fixture::passes", "--test-threads=1", env=env())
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
                    lines = [json.loads(line) for line in out.decode().splitlines()]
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
        self.assertEqual(len(covered), 4)


class Shuffle(BinaryTest):
    def test_seed_zero_orders_the_three_checks(self):
        for source in ({"args": ["--shuffle-seed", "0"]}, {"settings": {"TALVO_TEST_SHUFFLE_SEED": "0"}}):
            with self.subTest(**{k: str(v) for k, v in source.items()}):
                result = run(TALVO_CHECKS, *Z, *source.get("args", []), "--test-threads=1",
                             env=env(**source.get("settings", {})))
                self.assertEqual(result.status, 0, result)
                self.assertTrue(result.stdout.startswith(b"\nrunning 3 tests (shuffle seed: 0)\n"))
                self.assertEqual(order(result.stdout), [P, Q, M])

    def test_other_seeds(self):
        for seed, expected in ((1, [P, M, Q]), (42, [Q, P, M])):
            with self.subTest(seed=seed):
                result = run(TALVO_CHECKS, *Z, f"--shuffle-seed={seed}", "--test-threads=1",
                             env=env())
                self.assertEqual(order(result.stdout), expected)

    def test_drawn_order_replays_from_its_printed_seed(self):
        for how in ({"args": ["--shuffle"]}, {"settings": {"TALVO_TEST_SHUFFLE": "1"}}):
            with self.subTest(how=str(how)):
                first = fixture(*Z, *how.get("args", []), "many", "--test-threads=1",
                                env=env(**how.get("settings", {})))
                seed = re.search(rb"\(shuffle seed: (\d+)\)", first.stdout).group(1).decode()
                again = fixture(*Z, "--shuffle-seed", seed, "many", "--test-threads=1", env=env())
                self.assertEqual(order(first.stdout), order(again.stdout))
                self.assertNotEqual(order(first.stdout), sorted(order(first.stdout)))

    def test_shuffle_setting_zero_or_without_the_switch_changes_nothing(self):
        cases = [(list(Z), env(TALVO_TEST_SHUFFLE="0")),
                 ([], env(TALVO_TEST_SHUFFLE="1", TALVO_TEST_SHUFFLE_SEED="5"))]
        for args, settings in cases:
            with self.subTest(args=args):
                result = run(TALVO_CHECKS, *args, "--test-threads=1", env=settings)
                self.assertTrue(result.stdout.startswith(b"\nrunning 3 tests\n"))
                self.assertEqual(order(result.stdout), [M, P, Q])

    def test_bad_seed_setting(self):
        result = run(TALVO_CHECKS, *Z, env=env(TALVO_TEST_SHUFFLE_SEED="x1"))
        self.assertOutput(result, 101, b"", report(
            b"main", b"runner/src/options.cpp",
            b"TALVO_TEST_SHUFFLE_SEED is `x1`, should be a number."))

    def test_listing_is_never_shuffled(self):
        result = run(TALVO_CHECKS, *Z, "--shuffle-seed=0", "--list", env=env())
        self.assertEqual(result.stdout, f"{M}: test\n{P}: test\n{Q}: test\n\n3 tests, 0 benchmarks\n"
                         .encode())

    def test_json_shows_the_seed(self):
        result = run(TALVO_CHECKS, *Z, "--shuffle-seed=7", "--format=json", env=env())
        first = json.loads(result.stdout.decode().splitlines()[0])
        self.assertEqual(list(first.items()), [("type", "suite"), ("event", "started"),
                                               ("test_count", 3), ("shuffle_seed", 7)])


if __name__ == "__main__":
    unittest.main()
