"""Checks that crash, end their process or hang: process isolation, hard
time limits and stop signals, run through crash_fixture and check_fixture."""

import os
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from harness import (BENCH_FIXTURE, CHECK_FIXTURE, FORMATS, NOTE, SANITIZED, UNSTABLE, BinaryTest, base_env,
                     experimental_env, format_args, json_events, normalise, report, run)

CRASH_FIXTURE = os.environ.get("CRASH_FIXTURE", "")
MANY_FIXTURE = os.environ.get("MANY_FIXTURE", "")
ISOLATED = {"TALVO_TEST_ISOLATION": "process"}
STACK_OVERFLOW = (b"has overflowed its stack\n"
                  b"fatal runtime error: stack overflow, aborting\n")

# How each crash_fixture check fails when isolated under a one-second limit.
# The sanitizers catch some signals themselves and end the worker with a
# status instead: there only the class of the result is certain.
NOTES = {
    "crash::aborts": "terminated by signal 6 (SIGABRT)",
    "crash::exits_0": "exited with status 0 while the check was running",
    "crash::exits_3_at_once": "exited with status 3 while the check was running",
    "crash::fails": None,
    "crash::ignores_sigterm": "timed out after 1s",
    "crash::prints_4_mib_then_crashes": "terminated by signal 11 (SIGSEGV)",
    "crash::sleeps_an_hour": "timed out after 1s",
    "crash::stack_overflow": "terminated by signal 6 (SIGABRT)",
    "crash::thread_writes_through_null": "terminated by signal 11 (SIGSEGV)",
    "crash::writes_through_null": "terminated by signal 11 (SIGSEGV)",
}


def without_notes(report):
    """`report` normalised, without the backtrace notes (as JSON and JUnit write them too)."""
    text = normalise(report)
    for note in (NOTE, NOTE.replace(b"\n", b"\\n"), b"<![CDATA[" + NOTE[:-1] + b"]]>&#xA;"):
        text = text.replace(note, b"")
    return text


def crash_run(*args, env, **kwargs):
    return run(CRASH_FIXTURE, *args, env=env, **kwargs)


def isolated(**extra):
    return experimental_env(**ISOLATED, **extra)


class EveryCrashFailsAlone(BinaryTest):
    """The whole crash fixture, isolated, in every format: each report is
    complete and parses, the counts are right, the status is 101."""

    def run_all(self, fmt):
        return crash_run(*format_args(fmt), "--test-threads=4",
                         env=isolated(TALVO_TEST_TIMEOUT="1"), timeout=60)

    def test_json(self):
        result = self.run_all("json")
        self.assertEqual(result.status, 101, result.stderr)
        events = json_events(result.stdout)
        self.assertEqual(events[0], {"type": "suite", "event": "started", "test_count": 11})
        suite = events[-1]
        self.assertEqual((suite["type"], suite["event"], suite["passed"], suite["failed"]),
                         ("suite", "failed", 1, 10))
        results = {e["name"]: e for e in events if e["type"] == "test" and e["event"] != "started"}
        self.assertEqual(results["crash::passes"]["event"], "ok")
        for name, note in NOTES.items():
            with self.subTest(name=name):
                self.assertEqual(results[name]["event"], "failed")
                timed_out = note is not None and note.startswith("timed out")
                if note is not None and (timed_out or not SANITIZED):
                    self.assertEqual(results[name]["message"], note)
        printed = results["crash::prints_4_mib_then_crashes"]["stdout"]
        whole = ("x" * 1023 + "\n") * 4096 + "last line\n"
        # A sanitizer writes its own report of the crash after it.
        self.assertEqual(printed[:len(whole)] if SANITIZED else printed, whole)
        self.assertIn("going to sleep\n", results["crash::sleeps_an_hour"]["stdout"])
        if not SANITIZED:
            self.assertIn("before abort\n", results["crash::aborts"]["stdout"])
            self.assertIn("before exit\n", results["crash::exits_0"]["stdout"])
            self.assertIn("before _exit\n", results["crash::exits_3_at_once"]["stdout"])
            self.assertIn(STACK_OVERFLOW.decode(), results["crash::stack_overflow"]["stdout"])

    def test_junit(self):
        result = self.run_all("junit")
        self.assertEqual(result.status, 101, result.stderr)
        document = ElementTree.fromstring(result.stdout)
        suite = document.find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures")), ("11", "10"))
        failed = {case.get("name") for case in suite.iter("testcase")
                  if case.find("failure") is not None}
        self.assertEqual(failed, {name.split("::")[1] for name in NOTES})

    def test_pretty_and_terse(self):
        for fmt in ("pretty", "terse"):
            with self.subTest(format=fmt):
                result = self.run_all(fmt)
                self.assertEqual(result.status, 101, result.stderr)
                out = normalise(result.stdout)
                self.assertTrue(out.endswith(
                    b"\ntest result: FAILED. 1 passed; 10 failed; 0 ignored; 0 measured; "
                    b"0 filtered out; finished in <T>s\n\n"), out[-400:])
                failures = out[out.rindex(b"\nfailures:\n"):]
                for name in NOTES:
                    self.assertIn(b"    " + name.encode() + b"\n", failures)
                if not SANITIZED:
                    self.assertIn(b"note: terminated by signal 11 (SIGSEGV)\n", out)
                self.assertIn(b"note: timed out after 1s\n", out)

    def test_the_stack_overflow_shows_its_lines(self):
        result = crash_run("--exact", "crash::stack_overflow", env=isolated())
        self.assertEqual(result.status, 101, result)
        if not SANITIZED:
            self.assertIn(b"\nthread 'crash::stack_overflow' (", result.stdout)
            self.assertIn(b") " + STACK_OVERFLOW + b"note: terminated by signal 6 (SIGABRT)\n",
                          result.stdout)
        self.assertEqual(result.stderr, b"")


class IsolationChangesNothingElse(BinaryTest):
    def test_checks_that_end_normally_report_as_in_process(self):
        # A late failure is reported outside the check in the process, inside
        # its worker's output when isolated: left out. The backtrace note
        # follows the first failure report of each process, so each worker's.
        args = ["--test-threads=1", "--skip", "fixture::fails_after_success"]
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                plain = run(CHECK_FIXTURE, *format_args(fmt), *args, env=experimental_env())
                alone = run(CHECK_FIXTURE, *format_args(fmt), *args,
                            env=experimental_env(**ISOLATED))
                self.assertEqual(alone.status, plain.status, alone)
                self.assertEqual(without_notes(alone.stdout), without_notes(plain.stdout))
                self.assertEqual(normalise(alone.stderr), normalise(plain.stderr))

    def test_many_checks_eight_at_once_lose_nothing(self):
        result = run(CHECK_FIXTURE, *format_args("json"), "fixture::many", "--test-threads=8",
                     env=experimental_env(**ISOLATED))
        self.assertEqual(result.status, 0, result)
        events = json_events(result.stdout)
        ok = [e["name"] for e in events if e["type"] == "test" and e["event"] == "ok"]
        self.assertEqual(sorted(ok), ["fixture::many::%03d" % i for i in range(200)])
        self.assertEqual(events[-1]["passed"], 200)

    def test_capture_off_writes_straight_out(self):
        result = run(CHECK_FIXTURE, "--no-capture", "--exact", "fixture::prints_passes",
                     env=base_env(**ISOLATED))
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"hello stdout\n", result.stdout)
        self.assertEqual(result.stderr, b"hello stderr\n")

    def test_measured_benchmarks_come_back(self):
        result = run(BENCH_FIXTURE, *format_args("json"), "--bench", "--exact",
                     "bench_fixture::sum_passes", env=experimental_env(**ISOLATED))
        self.assertEqual(result.status, 0, result)
        [measured] = [e for e in json_events(result.stdout) if e["type"] == "bench"]
        self.assertEqual(measured["name"], "bench_fixture::sum_passes")
        self.assertGreater(measured["median"], 0)

    def test_settings(self):
        for name, value, expected in [
                ("TALVO_TEST_ISOLATION", "", "should be `thread` or `process`."),
                ("TALVO_TEST_ISOLATION", "processes", "should be `thread` or `process`."),
                ("TALVO_TEST_TIMEOUT", "", "should be a positive integer."),
                ("TALVO_TEST_TIMEOUT", "0", "should be a positive integer."),
                ("TALVO_TEST_TIMEOUT", "1.5", "should be a positive integer."),
                ("TALVO_TEST_TIMEOUT", "ten", "should be a positive integer.")]:
            with self.subTest(name=name, value=value):
                result = run(CHECK_FIXTURE, "--exact", "fixture::passes",
                             env=base_env(**{name: value}))
                self.assertOutput(result, 101, b"", report(
                    b"main", b"runner/src/entry.cpp",
                    f"{name} is `{value}`, {expected}".encode()))
        for value in ("thread", "process"):
            with self.subTest(isolation=value):
                result = run(CHECK_FIXTURE, "--exact", "fixture::passes",
                             env=base_env(TALVO_TEST_ISOLATION=value))
                self.assertEqual(result.status, 0, result)

    def test_the_worker_marker_is_not_for_users(self):
        result = run(CHECK_FIXTURE, "--exact", "fixture::passes",
                     env=base_env(TALVO_WORKER_CHANNEL="1:2:3"))
        self.assertEqual(result.status, 101, result)
        self.assertEqual(result.stdout, b"")


@unittest.skipUnless(MANY_FIXTURE, "needs the large-registry fixture (MANY_FIXTURE)")
class LargeRegistry(BinaryTest):
    """Workers are forked without the registry's storage: each is handed its own check."""

    COUNT = 20000

    def test_each_worker_runs_the_check_it_was_handed(self):
        cases = [
            # Selection, threads, results: the same in both modes.
            (["many::0000", "--test-threads=4"], [f"many::{n:06d}" for n in range(100)]),
            # Under a leak checker, what only the registry points at is no leak in either.
            (["--exact", "many::rows::019500", "many::special::semi;colon", "many::000000",
              "many::019998", "many::finds_no_leak"],
             ["many::000000", "many::019998", "many::finds_no_leak", "many::rows::019500",
              "many::special::semi;colon"]),
            (["--ignored", "--exact", "many::000999", "many::019999"],
             ["many::000999", "many::019999"]),
        ]
        for args, names in cases:
            outcomes = {}
            for mode in ("thread", "process"):
                with self.subTest(args=args, mode=mode):
                    result = run(MANY_FIXTURE, *format_args("json"), *args,
                                 env=experimental_env(TALVO_TEST_ISOLATION=mode,
                                                      MANY_FIXTURE_CHECKS=str(self.COUNT)))
                    self.assertEqual(result.status, 0, result)
                    events = json_events(result.stdout)
                    outcomes[mode] = sorted((e["name"], e["event"]) for e in events
                                            if e["type"] == "test" and e["event"] != "started")
                    self.assertEqual(outcomes[mode], [(name, "ok") for name in names])
                    self.assertEqual(events[-1]["filtered_out"], self.COUNT + 15 - len(names))

    def test_asking_for_the_registry_in_a_worker_is_an_error(self):
        args = ["--exact", "many::asks_for_the_registry"]
        self.assertEqual(run(MANY_FIXTURE, *args).status, 0)
        result = run(MANY_FIXTURE, *args, env=base_env(**ISOLATED))
        self.assertEqual(result.status, 101, result)
        self.assertIn(b"\n---- many::asks_for_the_registry stdout ----\n"
                      b"error: the registry of checks was asked for in an isolated check's "
                      b"process, which holds only its own check\n"
                      b"note: exited with status 101 while the check was running\n",
                      result.stdout)


class HardTimeLimit(BinaryTest):
    """A check that never returns, in both modes."""

    def test_in_process_the_thread_is_abandoned_and_the_run_goes_on(self):
        result = crash_run("--exact", "crash::sleeps_an_hour", "crash::passes",
                           "--test-threads=1", env=base_env(TALVO_TEST_TIMEOUT="1"), timeout=60)
        self.assertEqual(result.status, 101, result)
        out = normalise(result.stdout)
        self.assertIn(b"test crash::passes ... ok\ntest crash::sleeps_an_hour ... FAILED\n", out)
        # What it printed, then its thread's stack, then the note.
        self.assertRegex(out, rb"---- crash::sleeps_an_hour stdout ----\ngoing to sleep\n"
                              rb"\nthread 'crash::sleeps_an_hour' \(\d+\) when the time limit "
                              rb"passed:\nstack backtrace:\n(.*\n)*note: timed out after 1s\n")
        self.assertTrue(out.endswith(b"test result: FAILED. 1 passed; 1 failed; 0 ignored; "
                                     b"0 measured; 9 filtered out; finished in <T>s\n\n"), out)

    def test_isolated_the_worker_is_ended_and_its_output_kept(self):
        start = time.monotonic()
        result = crash_run(*format_args("json"), "--exact", "crash::sleeps_an_hour",
                           "crash::ignores_sigterm",
                           env=isolated(TALVO_TEST_TIMEOUT="1"), timeout=60)
        self.assertEqual(result.status, 101, result)
        failed = {e["name"]: e for e in json_events(result.stdout)
                  if e["type"] == "test" and e["event"] == "failed"}
        for name in ("crash::sleeps_an_hour", "crash::ignores_sigterm"):
            self.assertEqual(failed[name]["message"], "timed out after 1s")
            # What it printed, then the stacks of the worker's threads.
            self.assertTrue(failed[name]["stdout"].startswith(
                f"going to sleep\n\nthread '{name}' ("), failed[name]["stdout"])
        # Not a timing assertion: only that the hour of sleep did not happen.
        self.assertLess(time.monotonic() - start, 60)


class StopSignals(BinaryTest):
    """A run asked to stop mid-way completes its report, then dies by the signal."""

    def stop_mid_run(self, env, args, stop=signal.SIGTERM):
        with tempfile.TemporaryDirectory() as directory:
            ready = os.path.join(directory, "ready")
            proc = subprocess.Popen([CRASH_FIXTURE, *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env={**env, "CRASH_FIXTURE_READY_FILE": ready})
            deadline = time.monotonic() + 60
            while not os.path.exists(ready) and time.monotonic() < deadline:
                time.sleep(0.02)
            with open(ready) as file:
                waiting_pid = int(file.read())
            proc.send_signal(stop)
            stdout, stderr = proc.communicate(timeout=60)
        return proc.returncode, stdout, stderr, waiting_pid

    def test_junit_is_complete_and_the_run_dies_by_sigterm(self):
        args = [*UNSTABLE, "--format", "junit", "--test-threads=1", "--exact", "crash::passes",
                "crash::sleeps_an_hour", "crash::writes_through_null"]
        for mode in ("thread", "process"):
            with self.subTest(isolation=mode):
                status, stdout, stderr, pid = self.stop_mid_run(
                    experimental_env(TALVO_TEST_ISOLATION=mode), args)
                self.assertEqual(status, -signal.SIGTERM, stderr)
                document = ElementTree.fromstring(stdout)
                suite = document.find("testsuite")
                # The third check was never started (in the process, it would
                # have ended the run).
                self.assertEqual((suite.get("tests"), suite.get("failures")), ("3", "1"))
                cases = {case.get("name"): case for case in suite.iter("testcase")}
                self.assertEqual(set(cases), {"passes", "sleeps_an_hour"})
                failure = cases["sleeps_an_hour"].find("failure")
                self.assertEqual(failure.get("message"), "interrupted by SIGTERM")
                if mode == "process":
                    # The worker was ended with the run.
                    self.assertNotEqual(pid, os.getpid())
                    with self.assertRaises(ProcessLookupError):
                        os.kill(pid, 0)

    def test_every_stop_signal_in_every_format(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for fmt in FORMATS:
                with self.subTest(signal=number.name, format=fmt):
                    status, stdout, stderr, _ = self.stop_mid_run(
                        experimental_env(**ISOLATED),
                        [*format_args(fmt), "--exact", "crash::sleeps_an_hour"], stop=number)
                    self.assertEqual(status, -number, stderr)
                    note = f"interrupted by {number.name}".encode()
                    if fmt == "json":
                        events = json_events(stdout)
                        self.assertEqual(events[-1]["event"], "failed")
                        self.assertEqual(events[-2]["message"], note.decode())
                    elif fmt == "junit":
                        self.assertIn(b'message="' + note + b'"', stdout)
                        self.assertTrue(stdout.endswith(b"</testsuites>\n"), stdout)
                    else:
                        self.assertIn(b"note: " + note + b"\n", stdout)
                        self.assertIn(b"1 failed;", stdout)


if __name__ == "__main__":
    unittest.main()
