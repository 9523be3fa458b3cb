"""Several checks at once: completion order, the thread limit, long runners, fail-fast."""

import subprocess
import unittest

from harness import (CHECK_FIXTURE, UNSTABLE, BinaryTest, base_env, experimental_env, fixture,
                     fixture_in, json_events, normalise, summary)


class SeveralThreads(BinaryTest):
    def test_lines_come_in_completion_order(self):
        result = fixture("--exact", "fixture::sleeps_150ms", "fixture::weird \"q\" \\ \t \u00e9/",
                         "--test-threads=2")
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

    def test_fail_fast_abandons_running_checks(self):
        result = fixture(*UNSTABLE, "--fail-fast", "--exact", "fixture::assert_fails",
                         "fixture::sleeps_150ms", "--test-threads=2", env=experimental_env())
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


class LongRunning(BinaryTest):
    """Sixty seconds of sleep, the two thread modes side by side."""

    def test_warned_once_with_several_threads_never_with_one(self):
        args = [CHECK_FIXTURE, "--ignored", "--exact", "fixture::sleeps_61s"]
        runs = {threads: subprocess.Popen(args + [f"--test-threads={threads}"],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          stdin=subprocess.DEVNULL, env=base_env())
                for threads in (1, 2)}
        outputs = {threads: proc.communicate(timeout=180) for threads, proc in runs.items()}
        warning = b"test fixture::sleeps_61s has been running for over 60 seconds\n"
        several, _ = outputs[2]
        self.assertEqual(runs[2].returncode, 0)
        self.assertEqual(normalise(several), b"\nrunning 1 test\n" + warning
                         + b"test fixture::sleeps_61s ... ok\n" + summary(1, 0, filtered=220))
        one, _ = outputs[1]
        self.assertEqual(runs[1].returncode, 0)
        self.assertNotIn(b"has been running", one)


if __name__ == "__main__":
    unittest.main()
