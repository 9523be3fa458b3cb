"""Captured output past its memory bound, in both modes and every format, and
what an in-process crash writes of the running checks' output, run through
output_fixture. How much memory a run takes is measured by bench/run.sh."""

import os
import signal
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from harness import (FORMATS, SANITIZED, SANITIZERS, UNSTABLE, BinaryTest, base_env,
                     experimental_env, json_events, normalise, run, xml_well_formed)

OUTPUT_FIXTURE = os.environ.get("OUTPUT_FIXTURE", "")
LINES = "output::prints_lines"
FAILS = "output::prints_lines_then_fails"
MIXED = "output::prints_mixed_text"
LINE = b"x" * 1023 + b"\n"
# The fixture's unit of mixed text and how often it prints it.
MIXED_UNIT = (b"ab\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E]]><?]]\r\n\xE2\x82x\xFF")
MIXED_UNITS = 100_000
MODES = {"in-process": {}, "isolated": {"TALVO_TEST_ISOLATION": "process"}}
# UndefinedBehaviorSanitizer reports a write through null itself and ends the
# process with status 1 before the fault; ThreadSanitizer leaves faults to
# the runner, and neither takes abort.
NULL_WRITE_REPORTED = "undefined" in SANITIZERS


def lines(mib):
    return LINE * (mib * 1024)


def shown(fmt, stdout, name):
    """The output `name` shows in a report of `fmt`, as text; None when it shows none."""
    if fmt in ("pretty", "terse"):
        start = b"---- " + name.encode() + b" stdout ----\n"
        if start not in stdout:
            return None
        rest = stdout.split(start, 1)[1]
        # Up to the blank line before the next block or the names' list.
        end = rest.index(b"\n\n" + (b"failures:" if b"\n\nfailures:" in rest else b"successes:"))
        return rest[:end].decode()
    if fmt == "json":
        for event in json_events(stdout):
            if event.get("name") == name and "event" in event and event["event"] != "started":
                return event.get("stdout")
        return None
    for case in ElementTree.fromstring(stdout).iter("testcase"):
        if case.get("classname") + "::" + case.get("name") == name:
            out = case.find("system-out")
            return None if out is None else "".join(out.itertext())
    return None


class BigOutput(BinaryTest):
    """Output many times the memory bound comes back whole in every format
    that shows it, in both modes."""

    def run_fixture(self, fmt, *args, env=None):
        return run(OUTPUT_FIXTURE, *UNSTABLE, "--format", fmt, *args,
                   env=experimental_env(**(env or {})), timeout=300)

    def test_every_byte_is_in_every_format(self):
        ran = 0
        expected = lines(4).decode()
        for mode, env in MODES.items():
            for fmt in FORMATS:
                # A passing check's output with --show-output, a failing one's without.
                for name, args, status in [(LINES, ["--show-output"], 0), (FAILS, [], 101)]:
                    with self.subTest(mode=mode, format=fmt, check=name):
                        result = self.run_fixture(fmt, "--exact", name, *args, env=env)
                        self.assertEqual(result.status, status, result.stderr)
                        if fmt == "junit":
                            self.assertTrue(xml_well_formed(result.stdout))
                        got = shown(fmt, result.stdout, name)
                        self.assertIsNotNone(got)
                        if name == FAILS:
                            # The failure report follows what the check printed.
                            self.assertTrue(got.startswith(expected), got[-200:])
                            self.assertIn("failed after printing", got[len(expected):])
                        else:
                            self.assertEqual(len(got), len(expected))
                            self.assertEqual(got, expected)
                        ran += 1
        self.assertEqual(ran, 2 * len(FORMATS) * len(MODES))

    def test_the_temporary_file_leaves_nothing_behind_and_its_absence_loses_nothing(self):
        with tempfile.TemporaryDirectory() as directory:
            for where, tmpdir in [("TMPDIR", directory), ("no such directory",
                                                          str(Path(directory) / "missing"))]:
                with self.subTest(where=where):
                    result = self.run_fixture("json", "--exact", LINES, "--show-output",
                                              env={"TMPDIR": tmpdir})
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertEqual(shown("json", result.stdout, LINES), lines(4).decode())
                    self.assertEqual(os.listdir(directory), [])

    def test_the_junit_file_holds_it_too(self):
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "test.xml"
            result = run(OUTPUT_FIXTURE, "--exact", FAILS,
                         env=base_env(XML_OUTPUT_FILE=str(path)), timeout=300)
            self.assertEqual(result.status, 101, result.stderr)
            got = shown("junit", path.read_bytes(), FAILS)
            self.assertTrue(got.startswith(lines(4).decode()))
            case = next(ElementTree.parse(path).iter("testcase"))
            self.assertEqual(case.find("failure").get("message"), "failed after printing")

    def test_pieces_cut_inside_characters_and_markup_repair_and_escape_as_the_whole(self):
        # The unit has an odd length: the cuts between pieces read from disk
        # fall at every place within it.
        expected = (MIXED_UNIT * MIXED_UNITS).decode("utf-8", "replace")
        ran = 0
        for mode, env in MODES.items():
            for fmt in FORMATS:
                with self.subTest(mode=mode, format=fmt):
                    result = self.run_fixture(fmt, "--exact", MIXED, "--show-output", env=env)
                    self.assertEqual(result.status, 0, result.stderr)
                    if fmt == "junit":
                        self.assertTrue(xml_well_formed(result.stdout))
                    got = shown(fmt, result.stdout, MIXED)
                    self.assertEqual(len(got), len(expected))
                    self.assertEqual(got, expected)
                    ran += 1
        self.assertEqual(ran, len(FORMATS) * len(MODES))


class InProcessCrash(BinaryTest):
    """A crash in the runner's process writes the running checks' captured
    output under their names, then ends by the same signal."""

    def crash(self, *names, fmt="pretty", threads=1, directory=None):
        env = experimental_env()
        if directory is not None:
            env["XML_OUTPUT_FILE"] = str(Path(directory) / "test.xml")
            env["TEST_PREMATURE_EXIT_FILE"] = str(Path(directory) / "premature_exit")
        return run(OUTPUT_FIXTURE, *UNSTABLE, "--format", fmt, "--ignored", "--exact", *names,
                   f"--test-threads={threads}", env=env)

    def block(self, name, printed):
        return b"\n---- " + name.encode() + b" stdout ----\n" + printed + b"\n"

    def test_the_crashing_checks_output_then_the_signal(self):
        cases = [("output::crash::aborts", b"before abort\n", signal.SIGABRT)]
        if not NULL_WRITE_REPORTED:
            # Past the memory bound: what went to disk comes first.
            cases.append(("output::crash::writes_through_null",
                          b"before the write\n" + LINE * 128 + b"last line\n", signal.SIGSEGV))
        ran = 0
        for fmt in FORMATS:
            for name, printed, number in cases:
                with self.subTest(format=fmt, check=name), \
                        tempfile.TemporaryDirectory() as directory:
                    result = self.crash(name, fmt=fmt, directory=directory)
                    self.assertEqual(result.status, -number, result.stderr)
                    self.assertIn(self.block(name, printed), result.stdout)
                    # The JUnit file's temporary is gone; the marker of an early end stays.
                    self.assertEqual(os.listdir(directory), ["premature_exit"])
                    ran += 1
        self.assertEqual(ran, len(FORMATS) * len(cases))

    @unittest.skipIf(NULL_WRITE_REPORTED, "the sanitizer reports the write itself")
    def test_every_running_checks_output(self):
        crasher = "output::crash::writes_through_null_beside_another"
        waiter = "output::crash::waits"
        result = self.crash(crasher, waiter, threads=2)
        self.assertEqual(result.status, -signal.SIGSEGV, result.stderr)
        self.assertIn(self.block(crasher, b"about to crash\n"), result.stdout)
        self.assertIn(self.block(waiter, b"waiting\n"), result.stdout)

    @unittest.skipIf(SANITIZED, "a sanitizer takes the overflow itself")
    def test_a_stack_overflow_writes_the_output_then_its_two_lines(self):
        name = "output::crash::overflows_its_stack"
        result = self.crash(name)
        self.assertEqual(result.status, -signal.SIGABRT, result.stderr)
        self.assertIn(self.block(name, b"before the overflow\n"), result.stdout)
        self.assertEqual(normalise(result.stderr),
                         b"\nthread '" + name.encode() + b"' (<TID>) has overflowed its stack\n"
                         b"fatal runtime error: stack overflow, aborting\n")

    @unittest.skipUnless(NULL_WRITE_REPORTED, "the sanitizer's own report")
    def test_a_sanitizer_that_reports_the_write_ends_the_run_its_way(self):
        name = "output::crash::writes_through_null"
        for threads in (1, 2):
            with self.subTest(threads=threads), tempfile.TemporaryDirectory() as directory:
                result = self.crash(name, threads=threads, directory=directory)
                # It ends the process its own way, and the report it wrote to
                # descriptor 2, the raw-output channel, is part of the check's
                # output, after what the check printed.
                self.assertEqual(result.status, 1, result.stderr)
                head = b"\n---- " + name.encode() + b" stdout ----\nbefore the write\n"
                self.assertIn(head, result.stdout)
                after = result.stdout[result.stdout.index(head):]
                self.assertIn(b"runtime error: store to null pointer", after)
                self.assertEqual(os.listdir(directory), ["premature_exit"])

if __name__ == "__main__":
    unittest.main()
