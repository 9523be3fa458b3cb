"""Checks that end through the threads library or the C++ runtime instead of
returning (pthread_exit, std::terminate), and failures that cannot unwind:
the same ending in the runner's process as isolated, whatever thread runs
the check, in every format. Run through ending_fixture and foreign_fixture."""

import itertools
import os
import signal
import unittest
import xml.etree.ElementTree as ElementTree

from harness import (FOREIGN_FIXTURE, FORMATS, REFUSE_THREADS, SANITIZERS, BinaryTest,
                     experimental_env, in_format, json_events, normalise, xml_well_formed)

ENDING_FIXTURE = os.environ.get("ENDING_FIXTURE", "")
MODES = {"in process": {}, "isolated": {"TALVO_TEST_ISOLATION": "process"},
         # pthread_create refused, "would block": each check on the main thread.
         "on the main thread": {"LD_PRELOAD": REFUSE_THREADS, "TALVO_SHIM_PTHREAD_ERRNO": "EAGAIN",
                                "TALVO_SHIM_PTHREAD_AFTER": "0"}}
if "address" in SANITIZERS:
    # The shim loads ahead of the sanitizer runtime, which would refuse to start.
    MODES["on the main thread"]["ASAN_OPTIONS"] = "verify_asan_link_order=0"
SIGABRT_NOTE = "terminated by signal 6 (SIGABRT)"


def ending_run(fmt, mode, *args, binary=ENDING_FIXTURE):
    return in_format(binary, fmt, *args, env=experimental_env(**MODES[mode]), timeout=60)


def block(name, printed):
    """A check's output as the end of a run, or a crash, shows it."""
    return b"\n---- " + name.encode() + b" stdout ----\n" + printed + b"\n"


class ResultChecks(BinaryTest):
    """A failed check and a passed one, in each format: the failure's note,
    and a report that is whole."""

    def assertFailedWithNote(self, fmt, result, name, note, printed):
        self.assertEqual(result.status, 101, result)
        if fmt == "json":
            events = {e.get("name"): e for e in json_events(result.stdout)
                      if e["type"] == "test" and e["event"] != "started"}
            self.assertEqual(events[name]["event"], "failed")
            self.assertEqual(events[name]["message"], note)
            self.assertTrue(events[name]["stdout"].startswith(printed.decode()), events[name])
            suite = json_events(result.stdout)[-1]
            self.assertEqual((suite["passed"], suite["failed"]), (1, 1))
        elif fmt == "junit":
            self.assertTrue(xml_well_formed(result.stdout), result)
            suite = ElementTree.fromstring(result.stdout).find("testsuite")
            self.assertEqual((suite.get("tests"), suite.get("failures")), ("2", "1"))
            failure = [case for case in suite.iter("testcase")
                       if case.find("failure") is not None]
            self.assertEqual([case.get("name") for case in failure], [name.split("::")[1]])
            self.assertIn(note, failure[0].find("failure").get("message"))
        else:
            out = normalise(result.stdout)
            self.assertIn(b"\n---- " + name.encode() + b" stdout ----\n" + printed, out)
            self.assertIn(b"note: " + note.encode() + b"\n", out)
            self.assertTrue(out.endswith(
                b"\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; "
                b"%d filtered out; finished in <T>s\n\n" % self.filtered), out)


class PthreadExit(ResultChecks):
    filtered = 2

    def test_the_checks_own_thread_ending_is_its_result(self):
        # Isolated, the worker's only thread ends its process with status 0;
        # in the runner's process the check ends the same way, and the run
        # goes on to the next check (on the main thread, as after exit, the
        # report is completed there: `passes` comes first).
        name = "ending::pthread_exits"
        for mode, fmt, threads in itertools.product(MODES, FORMATS, ("1", "4")):
            with self.subTest(mode=mode, format=fmt, threads=threads):
                result = ending_run(fmt, mode, f"--test-threads={threads}", "--exact", name,
                                    "ending::passes")
                self.assertFailedWithNote(fmt, result, name,
                                          "exited with status 0 while the check was running",
                                          b"before pthread_exit\n")


class FailureThatCannotUnwind(ResultChecks):
    """Isolated, the check runs on its worker's initial thread: it still
    ends by SIGABRT, its output and report first, as in the process."""
    filtered = 13

    def test_aborts_the_worker(self):
        for name, printed in [("foreign::noexcept_fails", b"before noexcept\n"),
                              ("foreign::destructor_fails", b"before the destructor\n")]:
            for fmt in FORMATS:
                with self.subTest(check=name, format=fmt):
                    result = ending_run(fmt, "isolated", "--include-ignored", "--exact", name,
                                        "foreign::passes", binary=FOREIGN_FIXTURE)
                    self.assertFailedWithNote(fmt, result, name, SIGABRT_NOTE, printed)
                    if fmt == "pretty":
                        self.assertIn(b"\nthread '" + name.encode() + b"' (<TID>) panicked at ",
                                      normalise(result.stdout))


class Terminate(ResultChecks):
    """std::terminate for an exception that escapes a thread the check
    started, or a noexcept function: a crash like any other, its output
    under its name with the runtime's message in it."""
    filtered = 2
    CASES = [("ending::noexcept_throws", b"before noexcept\n", b"thrown through noexcept"),
             ("ending::thread_throws", b"before the thread\n", b"escaped a std::thread")]

    @staticmethod
    def printed(before, what):
        return (before + b"terminate called after throwing an instance of 'std::runtime_error'\n"
                b"  what():  " + what + b"\n")

    def test_in_process_the_crash_writes_the_checks_output_under_its_name(self):
        for (name, before, what), fmt, mode in itertools.product(
                self.CASES, FORMATS, ("in process", "on the main thread")):
            if mode == "on the main thread" and name == "ending::thread_throws":
                continue  # it could start no thread of its own either
            with self.subTest(check=name, format=fmt, mode=mode):
                result = ending_run(fmt, mode, "--exact", name)
                self.assertEqual(result.status, -signal.SIGABRT, result)
                self.assertIn(block(name, self.printed(before, what)), result.stdout)
                self.assertEqual(result.stderr, b"")

    def test_isolated_it_fails_alone(self):
        for (name, before, what), fmt in itertools.product(self.CASES, FORMATS):
            with self.subTest(check=name, format=fmt):
                result = ending_run(fmt, "isolated", "--exact", name, "ending::passes")
                self.assertFailedWithNote(fmt, result, name, SIGABRT_NOTE,
                                          self.printed(before, what))


if __name__ == "__main__":
    unittest.main()
