"""What suites in CI ask of a run, through the CI fixture: retries with a
flaky outcome, in every format and both modes."""

import os
import re
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from harness import (FORMATS, BinaryTest, base_env, experimental_env, format_args, json_events,
                     normalise, results, run, xml_well_formed)

CI_FIXTURE = os.environ.get("CI_FIXTURE", "")
MODES = ("thread", "process")


class Retries(BinaryTest):

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.counter = Path(self.directory.name) / "counter"

    def tearDown(self):
        self.directory.cleanup()

    def run_ci(self, *args, fmt="pretty", **settings):
        """The fixture's checks named by `args`, counting `flaky`'s runs afresh."""
        self.counter.unlink(missing_ok=True)
        env = experimental_env(CI_FIXTURE_COUNTER=str(self.counter), **settings)
        return run(CI_FIXTURE, *format_args(fmt), "--test-threads=1", "--exact", *args, env=env)

    def runs(self):
        return int(self.counter.read_text())

    def test_a_check_that_passes_on_its_third_attempt_is_flaky_in_every_format(self):
        for mode in MODES:
            for fmt in FORMATS:
                with self.subTest(mode=mode, fmt=fmt):
                    result = self.run_ci("ci::flaky", "ci::passes", fmt=fmt,
                                         TALVO_TEST_RETRIES="2", TALVO_TEST_ISOLATION=mode)
                    self.assertEqual(result.status, 0, result)
                    self.assertEqual(self.runs(), 3)
                    self.check_flaky(fmt, result.stdout)

    def check_flaky(self, fmt, stdout):
        if fmt in ("pretty", "terse"):
            text = normalise(stdout).decode()
            if fmt == "pretty":
                self.assertEqual(results(stdout), ["ci::flaky ... ok (flaky: passed on attempt 3)",
                                                   "ci::passes ... ok"])
            # Each failed attempt's output under its number, then the summary's own line.
            for attempt in (1, 2):
                self.assertIn("---- ci::flaky attempt %d stdout ----\nattempt %d, run %d\n"
                              "thread sees attempt %d\n" % (attempt, attempt, attempt, attempt),
                              text)
            self.assertNotIn("attempt 3, run", text)
            self.assertIn("\nflaky:\n    ci::flaky\n\nflaky: 1 passed on a later attempt\n\n"
                          "test result: ok. 2 passed; 0 failed;", text)
        elif fmt == "json":
            events = json_events(stdout)
            flaky = [e for e in events if e.get("name") == "ci::flaky" and "event" in e
                     and e["event"] != "started"]
            self.assertEqual([(e["event"], e["attempts"], e["flaky"]) for e in flaky],
                             [("ok", 3, True)])
            passes = [e for e in events if e.get("name") == "ci::passes" and e["event"] == "ok"]
            self.assertNotIn("attempts", passes[0])
            self.assertEqual((events[-1]["event"], events[-1]["passed"], events[-1]["flaky"]),
                             ("ok", 2, 1))
        else:
            self.check_junit(stdout, "flakyFailure", ["failed on run 1", "failed on run 2"])

    def check_junit(self, document, element, messages):
        self.assertTrue(xml_well_formed(document), document)
        case = next(c for c in ElementTree.fromstring(document).iter("testcase")
                    if c.get("name") == "flaky")
        attempts = case.findall(element)
        self.assertEqual([a.get("message") for a in attempts], messages)
        for number, attempt in enumerate(attempts, 1):
            self.assertIn("attempt %d, run %d\n" % (number, number),
                          attempt.find("system-out").text)

    def test_a_check_that_fails_every_attempt_fails_once(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                result = self.run_ci("ci::flaky", TALVO_TEST_RETRIES="1",
                                     TALVO_TEST_ISOLATION=mode)
                self.assertEqual(result.status, 101, result)
                self.assertEqual(self.runs(), 2)
                self.assertEqual(results(result.stdout),
                                 ["ci::flaky ... FAILED (on all 2 attempts)"])
                self.assertIn(b"test result: FAILED. 0 passed; 1 failed;", result.stdout)
                self.assertNotIn(b"\nflaky:", result.stdout)
                junit = self.run_ci("ci::flaky", fmt="junit", TALVO_TEST_RETRIES="1",
                                    TALVO_TEST_ISOLATION=mode)
                self.check_junit(junit.stdout, "rerunFailure", ["failed on run 1"])

    def test_flaky_fails_the_run_when_asked(self):
        for value, status in (("1", 101), ("0", 0)):
            with self.subTest(value=value):
                result = self.run_ci("ci::flaky", TALVO_TEST_RETRIES="5",
                                     TALVO_TEST_FLAKY_FAILS=value)
                self.assertEqual(result.status, status, result)
                self.assertEqual(self.runs(), 3)
                verdict = b"FAILED" if status else b"ok"
                tail = b", which fails the run" if status else b""
                self.assertIn(b"flaky: 1 passed on a later attempt" + tail +
                              b"\n\ntest result: " + verdict + b". 1 passed; 0 failed;",
                              result.stdout)

    def test_without_retries_a_failure_is_final_and_the_report_unchanged(self):
        for settings in ({}, {"TALVO_TEST_RETRIES": "0"}):
            with self.subTest(settings=settings):
                result = self.run_ci("ci::flaky", "ci::passes", **settings)
                self.assertEqual(result.status, 101, result)
                self.assertEqual(self.runs(), 1)
                self.assertEqual(results(result.stdout),
                                 ["ci::flaky ... FAILED", "ci::passes ... ok"])
                self.assertNotIn(b"flaky:", result.stdout)
        # A check that passes at once is not run again, and is not flaky.
        result = self.run_ci("ci::passes", "--show-output", TALVO_TEST_RETRIES="3")
        self.assertEqual(result.stdout.count(b"attempt 1\n"), 1, result)

    def test_the_engines_junit_file_carries_the_attempts(self):
        path = Path(self.directory.name) / "report.xml"
        result = self.run_ci("ci::flaky", TALVO_TEST_RETRIES="2", XML_OUTPUT_FILE=str(path))
        self.assertEqual(result.status, 0, result)
        self.check_junit(path.read_bytes(), "flakyFailure", ["failed on run 1", "failed on run 2"])

    def test_bad_retries_fail_on_the_main_thread(self):
        for value in ["x", "-1", "1x", ""]:
            with self.subTest(value=value):
                result = run(CI_FIXTURE, env=base_env(TALVO_TEST_RETRIES=value))
                self.assertEqual((result.status, result.stdout), (101, b""), result)
                self.assertRegex(result.stderr, rb"panicked at [^\n]*\nTALVO_TEST_RETRIES is `" +
                                 re.escape(value.encode()) + rb"`, should be a number\.\n")


if __name__ == "__main__":
    unittest.main()
