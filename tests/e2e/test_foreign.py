"""Checks as other projects write them, run by foreign_fixture: exits, threads
started through the standard library, C stdio, foreign exceptions, failures
that cannot unwind, and work done by static initialisers before main."""

import os
import tempfile
import unittest

from harness import (FOREIGN_FIXTURE, SANITIZED, UNSTABLE, BinaryTest, base_env, experimental_env,
                     fixture, json_events, normalise, report, run)

FOREIGN_PATH = b"runner/fixture/foreign_fixture.cpp"


def foreign(*args, **kwargs):
    return run(FOREIGN_FIXTURE, *args, **kwargs)


class EveryWayACheckEnds(BinaryTest):
    def test_whole_run_in_every_format(self):
        # One thread, so that results come in name order; the exits, the
        # thread failures and the foreign exception fail alone and the run
        # goes on to its end.
        self.assertApprovedInEveryFormat("foreign_run", FOREIGN_FIXTURE, "--test-threads=1",
                                         status=101)

    def test_counts_with_several_threads(self):
        result = foreign(*UNSTABLE, "--format=json", env=experimental_env())
        self.assertEqual(result.status, 101, result)
        suite = json_events(result.stdout)[-1]
        self.assertEqual((suite["passed"], suite["failed"], suite["ignored"]), (4, 8, 3), suite)
        failed = {event["name"]: event.get("message") for event in json_events(result.stdout)
                  if event["type"] == "test" and event["event"] == "failed"}
        self.assertEqual(failed["foreign::exits_0"],
                         "exited with status 0 while the check was running")
        self.assertEqual(failed["foreign::exits_from_a_thread"],
                         "exited with status 4 while the check was running")
        self.assertEqual(failed["foreign::quick_exits_3"],
                         "exited with status 3 while the check was running")

    def test_c_stdio_is_captured_in_order(self):
        result = foreign("--show-output", "--exact", "foreign::c_stdio_in_order")
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"---- foreign::c_stdio_in_order stdout ----\n"
                      b"one\ntwo\nthree\nfour\nfive\nsix\n\n", result.stdout)
        self.assertEqual(result.stderr, b"")

    def test_c_stdio_without_capture_is_not_lost(self):
        result = foreign("--no-capture", "--exact", "foreign::c_stdio_unflushed_then_fails")
        self.assertEqual(result.status, 101, result)
        self.assertIn(b"no line end yet", result.stdout)

    def test_threads_started_by_a_check_share_its_capture(self):
        result = foreign("--show-output", "jthread_prints", "std_thread_prints")
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"from std::jthread\n", result.stdout)
        self.assertIn(b"cout from std::thread\nprintf from std::thread\n", result.stdout)
        self.assertEqual(result.stderr, b"")


@unittest.skipIf(SANITIZED, "the process ends by a signal on purpose")
class FailuresThatCannotUnwind(BinaryTest):
    def test_output_then_report_then_abort(self):
        for name, printed, message in [
                ("noexcept_fails", b"before noexcept\n", b"failed where it cannot unwind"),
                ("destructor_fails", b"before the destructor\n", b"failed in a destructor")]:
            with self.subTest(name=name):
                result = foreign("--ignored", "--exact", "foreign::" + name)
                self.assertEqual(result.status, -6, result)
                self.assertTrue(normalise(result.stdout).endswith(printed), result)
                self.assertEqual(normalise(result.stderr), report(
                    b"foreign::" + name.encode(), FOREIGN_PATH, message))

    def test_stack_overflow_on_a_standard_thread(self):
        result = foreign("--ignored", "--exact", "foreign::std_thread_overflows")
        self.assertEqual(result.status, -6, result)
        self.assertEqual(normalise(result.stderr),
                         b"\nthread '<unnamed>' (<TID>) has overflowed its stack\n"
                         b"fatal runtime error: stack overflow, aborting\n")


class BeforeMain(BinaryTest):
    def test_a_failure_in_a_static_initialiser(self):
        result = foreign(env=base_env(FOREIGN_FIXTURE_STATIC_FAILURE="1"))
        self.assertOutput(result, 101, b"", report(b"main", FOREIGN_PATH,
                                                   b"failed in a static initialiser"))

    def test_standard_descriptors_are_open_for_static_initialisers(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "opened.txt")
            # Started with standard output closed.
            result = foreign("--exact", "foreign::passes",
                             env=base_env(FOREIGN_FIXTURE_STATIC_FILE=path),
                             stdout=None, preexec_fn=lambda: os.close(1))
            self.assertEqual(result.status, 0, result)
            with open(path, "rb") as opened:
                self.assertEqual(opened.read(), b"opened as descriptor 3\n")


class FailFast(BinaryTest):
    def test_a_failure_after_success_stops_the_run(self):
        result = fixture(*UNSTABLE, "--fail-fast", "--test-threads=1", "--exact",
                         "fixture::fails_after_success", "fixture::lookup_fails",
                         env=experimental_env())
        self.assertEqual(result.status, 101, result)
        self.assertIn(b"test fixture::fails_after_success ... FAILED\n", result.stdout)
        self.assertNotIn(b"test fixture::lookup_fails", result.stdout)


if __name__ == "__main__":
    unittest.main()
