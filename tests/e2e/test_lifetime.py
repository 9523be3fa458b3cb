"""Code that outlives its check or leaves it, run by lifetime_fixture and
foreign_fixture: forked children that exit or return, a thread that prints
and fails after its check has returned, an exit in an after-result action,
and a check that exits while it runs on the main thread because no thread
could be had."""

import os
import unittest

from harness import (FOREIGN_FIXTURE, FORMATS, REFUSE_THREADS, SANITIZERS, BinaryTest, base_env,
                     format_args, header, in_format, json_events, normalise, parses, report, run,
                     summary, xml_well_formed)
from test_faults import refusing

LIFETIME_FIXTURE = os.environ.get("LIFETIME_FIXTURE", "")
LIFETIME_PATH = b"runner/fixture/lifetime_fixture.cpp"
MODES = {"in-process": {}, "process": {"TALVO_TEST_ISOLATION": "process"}}


def without_leak_checks(env):
    """A forked child's exit runs the leak checker, which finds what the
    parent's other threads held and fails the child: it is off there."""
    if "address" in SANITIZERS:
        options = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
    return env


def lifetime(*args, env=None, fmt=None, timeout=60):
    env = without_leak_checks(env if env is not None else base_env())
    if fmt is not None:
        args = (*format_args(fmt), *args)
        env["TALVO_TEST_EXPERIMENTAL"] = "1"
    return run(LIFETIME_FIXTURE, *args, env=env, timeout=timeout)


@unittest.skipUnless(LIFETIME_FIXTURE, "needs LIFETIME_FIXTURE")
class ForkedChildren(BinaryTest):
    """A forked child is not the check: its exit is the C library's, and one
    that comes back from the check's function ends there."""

    def test_exit_and_return_in_both_modes(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                result = lifetime("--exact", "lifetime::fork_child_exits_127",
                                  "lifetime::fork_child_returns", "--test-threads=1",
                                  env=base_env(TALVO_TEST_TIMEOUT="30", **settings))
                # The checks assert the child's status (127, 0), that its
                # exit handler ran and that its stdio was flushed.
                self.assertOutput(result, 0, header(2) +
                                  b"test lifetime::fork_child_exits_127 ... ok\n"
                                  b"test lifetime::fork_child_returns ... ok\n" +
                                  summary(2, 0, filtered=4), b"")

    def test_several_at_once(self):
        result = lifetime("fork_child", "--test-threads=4", timeout=60)
        self.assertEqual(result.status, 0, result)
        self.assertTrue(normalise(result.stdout).endswith(summary(2, 0, filtered=4)), result)


@unittest.skipUnless(LIFETIME_FIXTURE, "needs LIFETIME_FIXTURE")
class AfterTheResult(BinaryTest):
    """A check's result is final when its function returns."""

    LATE = ["--exact", "lifetime::late_thread_fails", "lifetime::late_thread_waited_for",
            "--test-threads=1"]

    def test_late_thread_goes_to_standard_error_and_fails_the_run(self):
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                result = lifetime(*self.LATE, fmt=fmt)
                self.assertEqual(result.status, 101, result)
                self.assertTrue(parses(fmt, result.stdout), result)
                # Both checks passed; neither report holds the late output.
                self.assertNotIn(b"late std", result.stdout)
                self.assertNotIn(b"FAILED", result.stdout)
                self.assertEqual(normalise(result.stderr),
                                 b"late stdout\nlate stderr\n" +
                                 report(b"<unnamed>", LIFETIME_PATH,
                                        b"failed after its check had ended") +
                                 b"note: a thread started by lifetime::late_thread_fails "
                                 b"panicked after that check had ended\n")

    def test_late_output_stays_out_of_the_next_check(self):
        result = lifetime(*self.LATE, "--show-output")
        self.assertEqual(result.status, 101, result)
        out = normalise(result.stdout)
        self.assertIn(b"---- lifetime::late_thread_fails stdout ----\n"
                      b"before the late thread\n\n", out)
        self.assertIn(b"---- lifetime::late_thread_waited_for stdout ----\nown output\n\n", out)
        self.assertTrue(out.endswith(summary(2, 0, filtered=4)), result)

    def test_exit_in_an_after_result_action(self):
        result = lifetime("--exact", "lifetime::exits_in_an_after_result_action",
                          "lifetime::passes", "--test-threads=1")
        self.assertEqual(result.status, 101, result)
        self.assertIn(b"test lifetime::exits_in_an_after_result_action ... FAILED\n"
                      b"test lifetime::passes ... ok\n", result.stdout)
        self.assertIn(b"note: exited with status 5 while the check was running", result.stdout)


@unittest.skipUnless(REFUSE_THREADS, "needs the thread-refusing shim (TALVO_REFUSE_THREADS)")
class ExitOnTheMainThread(BinaryTest):
    """A check run on the main thread that calls exit ends the run there with
    its note and a complete report."""

    def test_report_is_complete_in_every_format(self):
        names = ["foreign::exits_0", "foreign::passes"]
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                result = in_format(FOREIGN_FIXTURE, fmt, "--exact", *names,
                                   env=refusing("EAGAIN"), timeout=30)
                self.assertEqual(result.status, 101, result)
                self.assertTrue(parses(fmt, result.stdout), result)
                if fmt == "pretty":
                    # foreign::passes comes after it and never starts.
                    self.assertEqual(normalise(result.stdout), header(2) +
                                     b"test foreign::exits_0 ... FAILED\n\nfailures:\n\n"
                                     b"---- foreign::exits_0 stdout ----\nbefore exit\n"
                                     b"note: exited with status 0 while the check was running\n"
                                     b"\nfailures:\n    foreign::exits_0\n" +
                                     summary(0, 1, filtered=13))
                if fmt == "json":
                    events = json_events(result.stdout)
                    self.assertEqual(events[-1]["event"], "failed")
                    self.assertEqual((events[-1]["passed"], events[-1]["failed"]), (0, 1))

    def test_quick_exit_too(self):
        result = run(FOREIGN_FIXTURE, "--exact", "foreign::quick_exits_3", env=refusing("EAGAIN"),
                     timeout=30)
        self.assertEqual(result.status, 101, result)
        self.assertIn(b"note: exited with status 3 while the check was running", result.stdout)
        self.assertTrue(normalise(result.stdout).endswith(summary(0, 1, filtered=14)), result)
