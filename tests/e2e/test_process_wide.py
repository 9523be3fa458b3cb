"""What checks share with the whole process, run by process_fixture: a thread
pool made by an earlier check or by main, signals a check sends its own
process, a stop signal while a check waits in `system`, and what the
program's end still does (exit handlers, a namespace-scope file stream)."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (FORMATS, NOTE, SANITIZED, BinaryTest, base_env, experimental_env,
                     format_args, header, json_events, normalise, parses, registry_size, report,
                     results, run, summary, xml_well_formed)

PROCESS_FIXTURE = os.environ.get("PROCESS_FIXTURE", "")
PROCESS_PATH = b"runner/fixture/process_fixture.cpp"
MODES = {"in-process": {}, "process": {"TALVO_TEST_ISOLATION": "process"}}
SIGNAL_CHECKS = ["alarm_then_pause", "blocked_then_sigwait", "child_reaper_then_system",
                 "kill_self_runs_the_handler", "timer_interrupts_a_read"]


def name(check):
    return "process::" + check


def process_fixture(*checks, env, args=()):
    """Runs exactly `checks` one after the other; a time limit turns a hang into a failure."""
    env = {"TALVO_TEST_TIMEOUT": "30", **env}
    return run(PROCESS_FIXTURE, *args, "--test-threads=1", "--exact", *map(name, checks),
               env=env, timeout=120)


@unittest.skipUnless(PROCESS_FIXTURE, "needs PROCESS_FIXTURE")
class Pools(BinaryTest):
    """A failure on a pool's thread belongs to the check that receives it."""

    def test_the_receiving_check_fails_with_the_report(self):
        filtered = registry_size(PROCESS_FIXTURE) - 3
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                result = process_fixture("pool_made_by_this_check", "pool_task_fails",
                                         "pool_task_fails_as_expected", env=base_env(**settings))
                self.assertOutput(
                    result, 101,
                    header(3) + b"test process::pool_made_by_this_check ... ok\n"
                    b"test process::pool_task_fails ... FAILED\n"
                    b"test process::pool_task_fails_as_expected ... ok\n"
                    b"\nfailures:\n\n---- process::pool_task_fails stdout ----\n" +
                    report(b"<unnamed>", PROCESS_PATH, b"the pool's task failed") +
                    b"\n\nfailures:\n    process::pool_task_fails\n" +
                    summary(2, 1, filtered=filtered),
                    b"")

    def test_a_must_fail_check_that_receives_its_failure_passes_the_run(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                result = process_fixture("pool_made_by_this_check", "pool_task_fails_as_expected",
                                         env=base_env(**settings))
                self.assertEqual((result.status, result.stderr), (0, b""), result)
                self.assertIn(b"test result: ok. 2 passed", result.stdout)

    def test_a_failure_no_check_receives_is_late(self):
        # Caught on the pool's thread itself, or kept unread until the run ends.
        for check, message in [("pool_task_fails_and_catches_it",
                                 b"the pool's task caught its failure"),
                               ("pool_task_fails_unread", b"nobody reads this failure")]:
            with self.subTest(check=check):
                result = process_fixture("pool_made_by_this_check", check, env=base_env())
                self.assertEqual(result.status, 101, result)
                self.assertIn(b"test result: ok. 2 passed", result.stdout)
                self.assertEqual(
                    normalise(result.stderr),
                    report(b"<unnamed>", PROCESS_PATH, message) +
                    b"note: a thread started by process::pool_made_by_this_check panicked "
                    b"after that check had ended\n")

    def test_a_pool_made_by_main_keeps_out_of_the_report(self):
        checks = ["main_pool_task_fails", "main_pool_task_prints"]
        for mode, settings in MODES.items():
            for fmt in FORMATS:
                with self.subTest(mode=mode, format=fmt):
                    result = process_fixture(*checks, args=format_args(fmt),
                                             env=experimental_env(PROCESS_FIXTURE_MAIN_POOL="1",
                                                                  **settings))
                    self.assertEqual(result.status, 101, result)
                    self.assertTrue(parses(fmt, result.stdout), result.stdout)
                    self.assertNotIn(b"by the main pool", result.stdout)
                    self.assertIn(b"the main pool's task failed", result.stdout)
                    if fmt == "pretty":
                        self.assertEqual(results(result.stdout)[:2],
                                         ["process::main_pool_task_fails ... FAILED",
                                          "process::main_pool_task_prints ... ok"])
                    if mode == "in-process":
                        # The pool's thread works for no check: standard error.
                        self.assertEqual(result.stderr,
                                         b"printed by the main pool\nprintf by the main pool\n")


@unittest.skipUnless(PROCESS_FIXTURE, "needs PROCESS_FIXTURE")
class SignalsToTheProcess(BinaryTest):
    """A signal a check sends its own process reaches the check's thread, not
    one of the runner's: alarm and pause, a timer interrupting a read, a
    handler run before kill returns, sigwait, a SIGCHLD reaper around
    system()."""

    def test_every_shape_in_both_modes(self):
        checks = ["signal_" + check for check in SIGNAL_CHECKS]
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                result = process_fixture(*checks, env=base_env(**settings))
                self.assertEqual(result.status, 0, result)
                self.assertEqual(results(result.stdout),
                                 [name(check) + " ... ok" for check in checks])


@unittest.skipIf(SANITIZED, "ends by a signal")
@unittest.skipUnless(PROCESS_FIXTURE, "needs PROCESS_FIXTURE")
class StopDuringSystem(BinaryTest):
    """A stop signal to the run's process group (as a terminal sends it) while
    a check waits in system() stops the run: the C library's system() would
    ignore SIGINT in the whole process meanwhile."""

    def stop_in_command(self, stop, settings):
        with tempfile.TemporaryDirectory() as directory:
            inside = os.path.join(directory, "command.txt")
            proc = subprocess.Popen(
                [PROCESS_FIXTURE, "--include-ignored", "--exact",
                 name("system_waits_in_a_command")],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=base_env(PROCESS_FIXTURE_DIR=directory, **settings),
                start_new_session=True)
            try:
                deadline = time.monotonic() + 60
                while not os.path.exists(inside) and time.monotonic() < deadline:
                    time.sleep(0.02)
                os.killpg(proc.pid, stop)
                stdout, stderr = proc.communicate(timeout=60)
            finally:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        return proc.returncode, stdout, stderr

    def test_sigint_and_sigterm_in_both_modes(self):
        for stop in (signal.SIGINT, signal.SIGTERM):
            for mode, settings in MODES.items():
                with self.subTest(signal=stop.name, mode=mode):
                    status, stdout, stderr = self.stop_in_command(stop, settings)
                    self.assertEqual(status, -stop, (stdout, stderr))
                    self.assertIn(b"test process::system_waits_in_a_command ... FAILED\n", stdout)
                    self.assertIn(b"note: interrupted by " + stop.name.encode() + b"\n", stdout)


@unittest.skipUnless(PROCESS_FIXTURE, "needs PROCESS_FIXTURE")
class EndOfTheProgram(BinaryTest):
    """A run that abandoned nothing ends as a program ends, passing or not:
    exit handlers run and a namespace-scope std::ofstream's data lands. One
    that left a check's thread running ends at once, without them."""

    def run_in(self, directory, *checks, env):
        return process_fixture(*checks, args=("--include-ignored",),
                               env=base_env(PROCESS_FIXTURE_DIR=directory, **env))

    @staticmethod
    def read(directory, file):
        path = os.path.join(directory, file)
        return open(path, "rb").read() if os.path.exists(path) else None

    def test_a_failing_run_runs_exit_handlers_and_flushes_streams(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as directory:
                result = self.run_in(directory, "end_fails", "end_writes_the_stream",
                                     env=settings)
                self.assertEqual(result.status, 101, result)
                self.assertEqual(self.read(directory, "stream.txt"),
                                 b"written by end_writes_the_stream\n")
                # The runner's, and in the process mode each worker's too.
                self.assertEqual(self.read(directory, "exit.txt"),
                                 b"at exit\n" * (1 if mode == "in-process" else 3))

    def test_a_run_that_abandoned_a_check_ends_at_once(self):
        with tempfile.TemporaryDirectory() as directory:
            result = self.run_in(directory, "end_writes_then_sleeps",
                                 env={"TALVO_TEST_TIMEOUT": "1"})
            self.assertEqual(result.status, 101, result)
            self.assertIn(b"note: timed out after 1s", result.stdout)
            self.assertEqual(self.read(directory, "stream.txt"), b"")
            self.assertIsNone(self.read(directory, "exit.txt"))

    def test_a_worker_past_its_time_limit_leaves_nothing_running(self):
        # The worker is killed; the runner's own end is a normal one.
        with tempfile.TemporaryDirectory() as directory:
            result = self.run_in(directory, "end_writes_then_sleeps",
                                 env={"TALVO_TEST_TIMEOUT": "1", "TALVO_TEST_ISOLATION": "process"})
            self.assertEqual(result.status, 101, result)
            self.assertEqual(self.read(directory, "exit.txt"), b"at exit\n")


if __name__ == "__main__":
    unittest.main()
