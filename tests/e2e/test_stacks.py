"""The stacks of a hung check's threads, through the hang fixture: when its
time limit passes and when the run is asked to stop, in both modes and every
format, each thread's stack names where it hangs and the thread that blocks
the signal is named as not reached."""

import os
import re
import select
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from harness import (FORMATS, BinaryTest, experimental_env, format_args, json_events, run,
                     xml_well_formed)

HANG_FIXTURE = os.environ.get("HANG_FIXTURE", "")
MODES = ("thread", "process")
WHERE = "wait_where_it_hangs"
TIME_LIMIT = "hang::until_its_time_limit"
STOPPED = "hang::until_stopped"


def check_output(fmt, stdout, name):
    """The failure message and the output of `name`, where its report carries them."""
    if fmt == "json":
        failed = [e for e in json_events(stdout)
                  if e["type"] == "test" and e["event"] == "failed" and e["name"] == name]
        return failed[0]["message"], failed[0]["stdout"]
    if fmt == "junit":
        assert xml_well_formed(stdout), stdout
        case = next(c for c in ElementTree.fromstring(stdout).iter("testcase")
                    if c.get("name") == name.split("::", 1)[1])
        return case.find("failure").get("message"), case.find("system-out").text
    text = stdout.decode()
    marker = f"---- {name} stdout ----\n"
    assert marker in text, text
    return None, text.split(marker, 1)[1]


def blocks(text):
    """Each thread's block: its heading line and what follows it."""
    return re.split(r"\n(?=thread )", text)[1:]


class HungCheckStacks(BinaryTest):

    def assertStacks(self, text, moment, name):
        """Both sitting threads show `WHERE`, the check's own under its name;
        the blocking thread is named as not reached."""
        blocking = re.search(r"the blocking thread is (\d+)\n", text)
        self.assertIsNotNone(blocking, text)
        answered = [b for b in blocks(text) if re.match(rf"thread '.*' \(\d+\) {moment}:\n", b)]
        sitting = [b for b in answered if WHERE in b]
        self.assertEqual(len(sitting), 2, text)
        self.assertTrue(any(b.startswith(f"thread '{name}' (") for b in sitting), text)
        for block in answered:
            self.assertIn("\nstack backtrace:\n  0: ", block)
        self.assertIn(f"\nthread {blocking.group(1)} could not be reached\n", text)

    def assertNote(self, message, text, note):
        """How the check ended, as before: its message, or its note after the stacks."""
        if message is not None:
            self.assertEqual(message, note)
        else:
            self.assertIn(f"\nnote: {note}\n", text)
            stacks = max(text.rfind("\nthread "), text.rfind("\nno thread "))
            self.assertLess(0, stacks)
            self.assertLess(stacks, text.index(f"\nnote: {note}\n"))

    def test_at_the_time_limit(self):
        cases = [(mode, fmt, {}) for mode in MODES for fmt in FORMATS]
        # A worker started as the executable again, where the server cannot
        # be used: its modules lie elsewhere than the runner's.
        cases.append(("process", "pretty", {"HANG_FIXTURE_THREAD_FIRST": "1"}))
        for mode, fmt, extra in cases:
            with self.subTest(isolation=mode, format=fmt, **extra):
                result = run(HANG_FIXTURE, *format_args(fmt), "--exact", TIME_LIMIT,
                             env=experimental_env(TALVO_TEST_ISOLATION=mode, **extra), timeout=90)
                self.assertEqual(result.status, 101, result)
                message, text = check_output(fmt, result.stdout, TIME_LIMIT)
                self.assertNote(message, text, "timed out after 1s")
                self.assertStacks(text, "when the time limit passed", TIME_LIMIT)

    def test_without_capture_on_standard_error(self):
        for mode in MODES:
            with self.subTest(isolation=mode):
                result = run(HANG_FIXTURE, "--nocapture", "--exact", TIME_LIMIT,
                             env=experimental_env(TALVO_TEST_ISOLATION=mode), timeout=90)
                self.assertEqual(result.status, 101, result)
                # The check's own line comes first, on standard output.
                text = result.stdout.decode() + result.stderr.decode()
                self.assertStacks(text, "when the time limit passed", TIME_LIMIT)
                self.assertNotIn(WHERE, result.stdout.decode())

    def test_a_check_out_of_reach_is_named_so(self):
        # On threads its one thread; a worker none of whose threads answers
        # is ended all the same, by the kill that backs the request up.
        for mode, unreached in (("thread", r"\nthread (\d+) could not be reached\n"),
                                ("process", r"\nno thread of the worker could be reached when "
                                            r"the time limit passed\n()")):
            with self.subTest(isolation=mode):
                result = run(HANG_FIXTURE, "--exact", "hang::out_of_reach",
                             env=experimental_env(TALVO_TEST_ISOLATION=mode), timeout=90)
                self.assertEqual(result.status, 101, result)
                _, text = check_output("pretty", result.stdout, "hang::out_of_reach")
                found = re.search(unreached, text)
                self.assertIsNotNone(found, text)
                blocking = re.search(r"the blocking thread is (\d+)\n", text).group(1)
                if mode == "thread":
                    self.assertEqual(found.group(1), blocking)
                self.assertNotIn("stack backtrace:", text)
                self.assertNote(None, text, "timed out after 1s")

    def stop_when_ready(self, args, env):
        """Runs the fixture until all its threads are in place, then sends SIGTERM."""
        with tempfile.TemporaryDirectory() as directory:
            ready = os.path.join(directory, "ready")
            os.mkfifo(ready)
            proc = subprocess.Popen([HANG_FIXTURE, *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env={**env, "HANG_FIXTURE_READY": ready})
            fifo = os.open(ready, os.O_RDONLY | os.O_NONBLOCK)
            try:
                heard = b""
                deadline = time.monotonic() + 60
                while b"ready\n" not in heard and proc.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "the fixture never got ready")
                    if select.select([fifo], [], [], 1)[0]:
                        heard += os.read(fifo, 64)
            finally:
                os.close(fifo)
            proc.send_signal(signal.SIGTERM)
            stdout, stderr = proc.communicate(timeout=60)
        return proc.returncode, stdout, stderr

    def test_when_the_run_is_asked_to_stop(self):
        for mode in MODES:
            for fmt in FORMATS:
                with self.subTest(isolation=mode, format=fmt):
                    status, stdout, stderr = self.stop_when_ready(
                        [*format_args(fmt), "--exact", STOPPED],
                        experimental_env(TALVO_TEST_ISOLATION=mode))
                    self.assertEqual(status, -signal.SIGTERM, stderr)
                    message, text = check_output(fmt, stdout, STOPPED)
                    self.assertNote(message, text, "interrupted by SIGTERM")
                    self.assertStacks(text, "when the run was asked to stop", STOPPED)


if __name__ == "__main__":
    unittest.main()
