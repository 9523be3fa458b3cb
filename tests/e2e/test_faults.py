"""Faults from outside the runner: a reader that leaves, a full device, a log
file that cannot be made or written, closed standard descriptors, refused
threads and thread counts at their extremes."""

import os
import signal
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import (BROKEN_PIPE, CHECK_FIXTURE, FIXTURE_PATH, FORMATS, LOGFILE_WARNING,
                     REFUSE_THREADS, SANITIZED, SANITIZERS, STDIO_FIXTURE, STORAGE_FULL,
                     TALVO_CHECKS,
                     BinaryTest, base_env, closing, expected, experimental_env, fixture_in,
                     format_args, header, io_error, normalise, registry_size, report, run,
                     summary)

NOBODY = 65534


class ReportWriteErrors(BinaryTest):
    """Standard output that stops taking bytes ends every mode with status 101."""

    MODES = {"run": ["--exact", "fixture::passes"], "list": ["--list"], "help": ["--help"]}

    def test_reader_gone_before_the_first_write(self):
        covered = []
        for fmt in FORMATS:
            for mode, args in self.MODES.items():
                with self.subTest(format=fmt, mode=mode):
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    try:
                        result = fixture_in(fmt, *args, stdout=write_end)
                    finally:
                        os.close(write_end)
                    # 101, not death by SIGPIPE.
                    self.assertOutput(result, 101, stderr=BROKEN_PIPE)
            covered.append(fmt)
        self.assertEqual(covered, FORMATS)

    def test_reader_leaves_during_the_run(self):
        # The first bytes arrive before the 150 ms check ends; every format
        # still has something to write after that.
        covered = []
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                proc = subprocess.Popen(
                    [CHECK_FIXTURE, *format_args(fmt), "--exact", "fixture::passes",
                     "fixture::sleeps_150ms", "--test-threads=1"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=experimental_env())
                first = proc.stdout.read1(1)
                proc.stdout.close()
                stderr = proc.stderr.read()
                status = proc.wait(timeout=120)
                self.assertNotEqual(first, b"")
                self.assertEqual((status, stderr), (101, BROKEN_PIPE))
            covered.append(fmt)
        self.assertEqual(covered, FORMATS)

    def test_help_on_a_full_device(self):
        with open("/dev/full", "wb") as full:
            result = run(TALVO_CHECKS, "--help", stdout=full)
        self.assertOutput(result, 101, stderr=STORAGE_FULL)


class LogFileErrors(BinaryTest):
    """A log file that cannot be made stops a run or a listing before its first line."""

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.root = Path(directory.name)
        self.root.chmod(0o755)
        (self.root / "read-only").mkdir(mode=0o555)
        self.addCleanup((self.root / "read-only").chmod, 0o755)

    def each_format_and_mode(self, logfile, error, **kwargs):
        covered = []
        for fmt in FORMATS:
            for mode in ([], ["--list"]):
                with self.subTest(format=fmt, mode=mode):
                    result = fixture_in(fmt, "--exact", "fixture::passes", *mode, "--logfile",
                                        str(logfile), **kwargs)
                    self.assertOutput(result, 101, b"", LOGFILE_WARNING + error)
            covered.append(fmt)
        self.assertEqual(covered, FORMATS)

    def test_missing_directory(self):
        self.each_format_and_mode(self.root / "missing" / "log",
                                  io_error(2, b"NotFound", b"No such file or directory"))

    def test_path_names_a_directory(self):
        self.each_format_and_mode(self.root, io_error(21, b"IsADirectory", b"Is a directory"))

    def test_read_only_directory(self):
        kwargs = {}
        if os.geteuid() == 0:
            # Root writes anywhere: drop to an unprivileged user for the run.
            if not _reachable_by_others(CHECK_FIXTURE):
                self.skipTest("the fixture cannot be run by an unprivileged user")
            kwargs["preexec_fn"] = _become_nobody
        self.each_format_and_mode(self.root / "read-only" / "log",
                                  io_error(13, b"PermissionDenied", b"Permission denied"),
                                  **kwargs)
        self.assertEqual(list((self.root / "read-only").iterdir()), [])

    def test_log_that_cannot_be_written(self):
        # /dev/full opens fine; the first line fails and ends the run there.
        covered = []
        for fmt in FORMATS:
            for mode in ([], ["--list"]):
                with self.subTest(format=fmt, mode=mode):
                    result = fixture_in(fmt, "--exact", "fixture::passes",
                                        "fixture::prints_passes", "--test-threads=1", *mode,
                                        "--logfile", "/dev/full")
                    self.assertOutput(result, 101, stderr=LOGFILE_WARNING + STORAGE_FULL)
                    self.assertNotIn(b"prints_passes", result.stdout)
                    self.assertNotIn(b"test result", result.stdout)
            covered.append(fmt)
        self.assertEqual(covered, FORMATS)


def _reachable_by_others(path):
    for part in [Path(path), *Path(path).parents]:
        if not part.stat().st_mode & stat.S_IXOTH:
            return False
    return True


def _become_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


class ClosedStandardDescriptors(BinaryTest):
    """Descriptors 0-2 closed at start stand on /dev/null: nothing the runner
    opens later takes their numbers, so nothing lands in the wrong place."""

    def test_log_file_holds_only_its_lines(self):
        lines = "failed fixture::assert_fails\nok fixture::passes\n"
        listed = "test fixture::assert_fails\ntest fixture::passes\n"
        covered = []
        with tempfile.TemporaryDirectory() as directory:
            log = os.path.join(directory, "log")
            for fmt in FORMATS:
                for mode, status, content in (([], 101, lines), (["--list"], 0, listed)):
                    with self.subTest(format=fmt, mode=mode):
                        result = fixture_in(fmt, "--exact", "fixture::assert_fails",
                                            "fixture::passes", "--test-threads=1", "--logfile",
                                            log, *mode, stdout=None, stderr=None,
                                            preexec_fn=closing(0, 1, 2))
                        self.assertEqual(result.status, status, result)
                        self.assertEqual(Path(log).read_text(), content)
                covered.append(fmt)
        self.assertEqual(covered, FORMATS)

    def test_remaining_descriptors_work(self):
        passes = ["--exact", "fixture::passes", "--test-threads=1"]
        filtered = registry_size() - 1
        cases = [
            # closed, arguments, environment, status, stdout, stderr
            ((0,), passes, {}, 0,
             header(1) + b"test fixture::passes ... ok\n" + summary(1, 0, filtered=filtered),
             b""),
            ((0, 1), ["--exact", "fixture::assert_fails", "--no-capture"], {}, 101, None,
             report(b"fixture::assert_fails", FIXTURE_PATH, b"assertion failed: ready")),
            ((0, 1), ["--logfile", "/dev/full", *passes], {}, 101, None,
             LOGFILE_WARNING + STORAGE_FULL),
            ((2,), ["--exact", "fixture::passes"], {"TALVO_TEST_THREADS": "0"}, 101, b"", None),
            ((1, 2), ["--help"], {}, 0, None, None),
        ]
        for closed, args, extra, status, stdout, stderr in cases:
            with self.subTest(closed=closed, args=args, env=extra):
                result = run(CHECK_FIXTURE, *args, env=base_env(**extra),
                             stdout=None if 1 in closed else subprocess.PIPE,
                             stderr=None if 2 in closed else subprocess.PIPE,
                             preexec_fn=closing(*closed))
                self.assertOutput(result, status, stdout, stderr)


def refusing(errno_name, after=0, **extra):
    """An environment in which pthread_create refuses with `errno_name` after
    `after` threads were granted."""
    settings = {"LD_PRELOAD": REFUSE_THREADS, "TALVO_SHIM_PTHREAD_ERRNO": errno_name,
                "TALVO_SHIM_PTHREAD_AFTER": str(after)}
    if "address" in SANITIZERS:
        # The shim loads ahead of the sanitizer runtime, which would refuse to start.
        options = os.environ.get("ASAN_OPTIONS", "")
        settings["ASAN_OPTIONS"] = (options + ":" if options else "") + "verify_asan_link_order=0"
    return experimental_env(**settings, **extra)


@unittest.skipUnless(REFUSE_THREADS, "needs the thread-refusing shim (TALVO_REFUSE_THREADS)")
class RefusedThreads(BinaryTest):
    """pthread_create refused: "would block" runs the check on the main thread;
    any other error is a failure of the main thread."""

    MIXED = ["--exact", "fixture::assert_eq_fails", "fixture::fails_after_success",
             "fixture::overflow_add", "fixture::passes", "fixture::prints_passes",
             "--show-output"]

    def test_shim_refuses(self):
        # Guards the tests below against a shim that silently does nothing.
        result = run(CHECK_FIXTURE, "--exact", "fixture::spawned_thread_prints",
                     "--test-threads=1", env=refusing("EAGAIN", after=1))
        self.assertEqual(result.status, 101, result)
        self.assertIn(b"uncaught exception", result.stdout)

    def test_would_block_runs_every_check_on_the_main_thread(self):
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                result = run(TALVO_CHECKS, "--test-threads=" + threads,
                             env=refusing("EAGAIN"))
                self.assertOutput(result, 0, expected("pretty/all_pass.txt"), b"")

    def test_would_block_changes_nothing_a_reader_sees(self):
        # Checks that fail, print, and fail after their result: the report of
        # a refused run equals that of a one-thread run in every format.
        covered = []
        for fmt in FORMATS:
            plain = fixture_in(fmt, *self.MIXED, "--test-threads=1")
            for threads in ("1", "4"):
                with self.subTest(format=fmt, threads=threads):
                    refused = fixture_in(fmt, *self.MIXED, "--test-threads=" + threads,
                                         env=refusing("EAGAIN"))
                    self.assertEqual(refused.status, 101, refused)
                    expected_out = normalise(plain.stdout)
                    out = normalise(refused.stdout)
                    if fmt == "json" and threads != "1":
                        # Up to four "started" events go out before the first result.
                        expected_out, out = sorted(expected_out.split(b"\n")), sorted(
                            out.split(b"\n"))
                    self.assertEqual(out, expected_out)
                    self.assertEqual(normalise(refused.stderr), normalise(plain.stderr))
            covered.append(fmt)
        self.assertEqual(covered, FORMATS)

    def test_would_block_part_way_through_a_parallel_run(self):
        # Three threads granted, then every start refused while they still run.
        result = run(CHECK_FIXTURE, "many", "--test-threads=8", "--show-output",
                     env=refusing("EAGAIN", after=3))
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stderr, b"")
        out = normalise(result.stdout)
        for i in range(200):
            name = b"fixture::many::%03d" % i
            self.assertEqual(out.count(b"test " + name + b" ... ok\n"), 1, name)
            self.assertIn(b"---- " + name + b" stdout ----\nmany %03d\n\n" % i, out)
        self.assertTrue(out.endswith(summary(200, 0, filtered=registry_size() - 200)))

    @unittest.skipIf(SANITIZED, "ends by a signal on purpose")
    def test_stack_overflow_on_the_main_thread(self):
        # The initial thread's stack, found only when the fault comes.
        result = run(CHECK_FIXTURE, "--ignored", "--exact", "fixture::stack_overflow",
                     env=refusing("EAGAIN"))
        self.assertEqual(result.status, -signal.SIGABRT, result)
        self.assertEqual(normalise(result.stderr),
                         b"\nthread 'fixture::stack_overflow' (<TID>) has overflowed its stack\n"
                         b"fatal runtime error: stack overflow, aborting\n")

    def test_much_raw_output_without_a_reader_thread(self):
        # Only the check's own thread granted (after=1), then none at all: the
        # runner reads what it writes past the streams while it waits, or
        # takes its channel off descriptor 1 before the check runs on the main
        # thread. Nothing is lost and nothing waits for ever.
        lots = b"r" * 1023 + b"\n"
        at_end = b"t" * 1023 + b"\n"
        cases = [  # check, threads granted, where its lines go, the last of them
            ("stdio::writes_raw_lots", 1, "section", lots, b"last raw line\n"),
            ("stdio::writes_raw_lots_as_its_thread_ends", 1, "stderr", at_end,
             b"last line at the thread's end\n"),
            ("stdio::writes_raw_lots", 0, "stdout", lots, b"last raw line\n"),
        ]
        for check, after, where, line, last in cases:
            with self.subTest(check=check, granted=after):
                result = run(STDIO_FIXTURE, "--test-threads=1", "--show-output", "--exact", check,
                             env=refusing("EAGAIN", after=after), timeout=60)
                self.assertEqual(result.status, 0, result)
                heading = b"---- " + check.encode() + b" stdout ----\n"
                shown = {"section": result.stdout.partition(heading)[2],
                         "stderr": result.stderr, "stdout": result.stdout}[where]
                self.assertEqual(shown.count(line), 1024, (where, shown[-200:]))
                self.assertIn(last, shown)

    def test_other_refusals_fail_the_main_thread(self):
        cases = [(b"EPERM", 1, b"PermissionDenied", b"Operation not permitted"),
                 (b"EINVAL", 22, b"InvalidInput", b"Invalid argument"),
                 (b"ENOMEM", 12, b"OutOfMemory", b"Cannot allocate memory")]
        first = b"test memory::tests::randomized_spans_visit_exactly_their_physical_elements ... "
        for name, code, kind, message in cases:
            for threads, stdout in (("1", header(3) + first), ("4", header(3))):
                with self.subTest(errno=name, threads=threads):
                    result = run(TALVO_CHECKS, "--test-threads=" + threads,
                                 env=refusing(name.decode()))
                    # No summary: the run ends at the refusal.
                    self.assertOutput(result, 101, stdout, report(
                        b"main", b"runner/src/run/check_run.cpp",
                        b"failed to spawn thread to run test: Os { code: %d, kind: %s, "
                        b"message: \"%s\" }" % (code, kind, message)))

    def test_refusal_while_other_checks_run(self):
        result = run(CHECK_FIXTURE, "--exact", "fixture::sleeps_150ms", "fixture::passes",
                     "fixture::prints_passes", "--test-threads=3", env=refusing("EPERM", after=2))
        self.assertOutput(result, 101, stderr=report(
            b"main", b"runner/src/run/check_run.cpp",
            b"failed to spawn thread to run test: Os { code: 1, kind: PermissionDenied, "
            b"message: \"Operation not permitted\" }"))
        self.assertNotIn(b"test result", result.stdout)


class ThreadCountExtremes(BinaryTest):
    """The thread count from the option and from the setting, at its ends."""

    MACHINE_WORD_MAX = str(2**64 - 1)
    PAST_MACHINE_WORD = str(2**64)

    def assert_all_many_ran(self, result):
        self.assertEqual(result.status, 0, result)
        out = normalise(result.stdout)
        for i in range(200):
            self.assertEqual(out.count(b"test fixture::many::%03d ... ok\n" % i), 1, i)
        self.assertTrue(out.endswith(summary(200, 0, filtered=registry_size() - 200)))

    def test_accepted_counts(self):
        for value in ("1", "1000", "+1000", self.MACHINE_WORD_MAX):
            with self.subTest(option=value):
                self.assert_all_many_ran(run(CHECK_FIXTURE, "many", "--test-threads=" + value))
            with self.subTest(setting=value):
                self.assert_all_many_ran(
                    run(CHECK_FIXTURE, "many", env=base_env(TALVO_TEST_THREADS=value)))

    def test_rejected_option_values(self):
        cases = [("0", "argument for --test-threads must not be 0"),
                 (self.PAST_MACHINE_WORD, "argument for --test-threads must be a number > 0 "
                                          "(error: number too large to fit in target type)"),
                 ("1" * 40, "argument for --test-threads must be a number > 0 "
                            "(error: number too large to fit in target type)")]
        for value, message in cases:
            with self.subTest(value=value):
                result = run(CHECK_FIXTURE, "many", "--test-threads=" + value)
                self.assertOutput(result, 101, b"", b"error: " + message.encode() + b"\n")

    def test_rejected_setting_values(self):
        for value in ("0", self.PAST_MACHINE_WORD, "+", "1 ", "\u0661"):
            with self.subTest(value=value):
                result = run(CHECK_FIXTURE, "many", env=base_env(TALVO_TEST_THREADS=value))
                self.assertOutput(result, 101, b"", report(
                    b"main", b"runner/src/entry.cpp",
                    b"TALVO_TEST_THREADS is `" + value.encode() + b"`, should be a positive "
                    b"integer."))


if __name__ == "__main__":
    unittest.main()
