"""Several checks at once: completion order, the thread limit, long runners, fail-fast.

What depends on one check outlasting another, or on a minute passing, is
made so by the clock shim (tests/shim/clock.cpp) rather than waited for: the
fixture's sleeps last until the test lets them end, after it has seen what
must come first, and the runner's clock moves a minute at each reading."""

import os
import select
import subprocess
import tempfile
import unittest

from harness import (CHECK_FIXTURE, SANITIZERS, UNSTABLE, BinaryTest, Result, base_env,
                     experimental_env, fixture, fixture_in, json_events, normalise, summary)

CLOCK_SHIM = os.environ.get("TALVO_CLOCK_SHIM", "")


class HeldSleeps:
    """A run of `binary` under the clock shim: each sleep of its checks lasts
    until `release`, and each reading of the monotonic clock is `clock_step`
    seconds after the one before."""

    def __init__(self, binary, *args, env, clock_step=0):
        gate, self.release_end = os.pipe()
        settings = {"LD_PRELOAD": CLOCK_SHIM, "TALVO_SHIM_SLEEP_FD": str(gate),
                    "TALVO_SHIM_CLOCK_STEP": str(clock_step)}
        if "address" in SANITIZERS:
            # The shim loads ahead of the sanitizer runtime, which would refuse to start.
            options = os.environ.get("ASAN_OPTIONS", "")
            settings["ASAN_OPTIONS"] = (options + ":" if options else "") + \
                "verify_asan_link_order=0"
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr,
                                     env={**env, **settings}, pass_fds=(gate,), bufsize=0)
        os.close(gate)
        self.stdout = b""

    def read_until(self, text=None, timeout=120):
        """Reads standard output until it holds `text`, or to its end."""
        while text is None or text not in self.stdout:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not ready:
                self.proc.kill()
                raise TimeoutError(f"no {text!r} in {self.stdout!r}")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            self.stdout += chunk
        return self.stdout

    def release(self):
        """Ends one sleep, now or when it starts."""
        os.write(self.release_end, b".")

    def finish(self, timeout=120):
        """Lets every later sleep end at once, and waits for the run's end."""
        os.close(self.release_end)
        self.read_until(timeout=timeout)
        self.proc.wait(timeout)
        self.proc.stdout.close()
        self.stderr.seek(0)
        with self.stderr:
            return Result(self.proc.returncode, self.stdout, self.stderr.read())


def held(*args, env=None, clock_step=0):
    return HeldSleeps(CHECK_FIXTURE, *args, env=env or base_env(), clock_step=clock_step)


needs_shim = unittest.skipUnless(CLOCK_SHIM, "needs the clock shim (TALVO_CLOCK_SHIM)")


class SeveralThreads(BinaryTest):
    @needs_shim
    def test_lines_come_in_completion_order(self):
        # The first check listed ends last: its sleep ends once the other's line is out.
        run = held("--exact", "fixture::sleeps_150ms", "fixture::weird \"q\" \\ \t \u00e9/",
                   "--test-threads=2")
        run.read_until(b" ... ok\n")
        run.release()
        result = run.finish()
        self.assertEqual(result.status, 0, result)
        self.assertEqual(normalise(result.stdout),
                         b"\nrunning 2 tests\n"
                         b"test fixture::weird \"q\" \\ \t \xc3\xa9/ ... ok\n"
                         b"test fixture::sleeps_150ms ... ok\n" + summary(2, 0, filtered=219))

    def test_never_more_running_than_the_thread_count(self):
        result = fixture_in("json", "--exact", "fixture::sleeps_150ms",
                            "fixture::spawned_thread_prints", "fixture::passes", "--test-threads=2")
        self.assertEqual(result.status, 0, result)
        stream = json_events(result.stdout)
        running = 0
        order = []
        for event in stream:
            if event["type"] != "test":
                continue
            running += 1 if event["event"] == "started" else -1
            self.assertLessEqual(running, 2, stream)
            order.append((event["event"], event["name"]))
        # The third check starts only after one of the first two was recorded.
        third = order.index(("started", "fixture::spawned_thread_prints"))
        self.assertIn("ok", [kind for kind, _ in order[:third]])

    @needs_shim
    def test_fail_fast_abandons_running_checks(self):
        # The sleeper is never let go: the run ends without it, on a thread
        # or in a worker whose reader is left behind.
        for isolation in ("thread", "process"):
            with self.subTest(isolation=isolation):
                run = held(*UNSTABLE, "--fail-fast", "--exact", "fixture::assert_fails",
                           "fixture::sleeps_150ms", "--test-threads=2",
                           env=experimental_env(TALVO_TEST_ISOLATION=isolation))
                run.read_until()
                result = run.finish()
                self.assertEqual(result.status, 101, result)
                out = normalise(result.stdout)
                self.assertIn(b"test fixture::assert_fails ... FAILED\n", out)
                self.assertNotIn(b"sleeps_150ms", out)
                self.assertTrue(out.endswith(b"\nfailures:\n    fixture::assert_fails\n"
                                             + summary(0, 1, filtered=219)))

    def test_late_failure_is_caught_with_several_threads(self):
        # The thread must be joined, not detached, before its late failure is read.
        for _ in range(10):
            result = fixture("--exact", "fixture::fails_after_success", "fixture::passes",
                             "fixture::sleeps_150ms", "--test-threads=3")
            self.assertEqual(result.status, 101, result)
            self.assertIn(b"test fixture::fails_after_success ... FAILED\n", result.stdout)

    def test_ignored_checks_take_no_thread(self):
        result = fixture("--exact", "fixture::sleeps_61s", "fixture::passes", "--test-threads=2")
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"test fixture::sleeps_61s ... ignored\n", result.stdout)


@needs_shim
class LongRunning(BinaryTest):
    """Over sixty seconds by the runner's clock, the two thread modes side by side."""

    ARGS = ["--ignored", "--exact", "fixture::sleeps_61s"]
    WARNING = b"test fixture::sleeps_61s has been running for over 60 seconds\n"

    def test_warned_once_with_several_threads(self):
        # The clock passes the minute at the runner's first look; the check
        # ends only once the warning is out.
        run = held(*self.ARGS, "--test-threads=2", clock_step=61)
        run.read_until(self.WARNING)
        run.release()
        result = run.finish()
        self.assertEqual(result.status, 0, result)
        self.assertEqual(normalise(result.stdout), b"\nrunning 1 test\n" + self.WARNING
                         + b"test fixture::sleeps_61s ... ok\n" + summary(1, 0, filtered=220))

    def test_never_warned_with_one_thread(self):
        # One thread shows the check's line as it starts; the check ends
        # after that line, minutes later by the clock.
        run = held(*self.ARGS, "--test-threads=1", clock_step=61)
        run.read_until(b"test fixture::sleeps_61s ... ")
        run.release()
        result = run.finish()
        self.assertEqual(result.status, 0, result)
        self.assertEqual(normalise(result.stdout), b"\nrunning 1 test\n"
                         + b"test fixture::sleeps_61s ... ok\n" + summary(1, 0, filtered=220))


if __name__ == "__main__":
    unittest.main()
