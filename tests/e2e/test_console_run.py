"""The one-thread console run, capture, failure reports, colour and I/O errors."""

import os
import signal
import unittest

from harness import (BROKEN_PIPE, CHECK_FIXTURE, FIXTURE_PATH, MEMORY, NOTE, PAIRED, QUELT,
                     SANITIZED, SOURCE_DIR, STORAGE_FULL, TALVO_CHECKS, BinaryTest, base_env,
                     closing, colours, expected, fixture, header, normalise, registry_size,
                     report, run, run_in_terminal, summary)

CHECKS = [name.encode() for name in (MEMORY, PAIRED, QUELT)]


def failing_run(name, block, passed=0, filtered=None):
    """Stdout of a one-thread run of the single failing check `name`."""
    text = header(1) + b"test " + name + b" ... FAILED\n"
    text += b"\nfailures:\n\n---- " + name + b" stdout ----\n" + block + b"\n"
    text += b"\nfailures:\n    " + name + b"\n"
    return text + summary(passed, 1, filtered=filtered)


class AllChecksPass(BinaryTest):
    def test_one_thread_report_byte_for_byte(self):
        result = run(TALVO_CHECKS, "--test-threads=1")
        self.assertOutput(result, 0, expected("pretty/all_pass.txt"), b"")

    def test_default_run_reports_every_check_once(self):
        result = run(TALVO_CHECKS)
        self.assertEqual(result.status, 0, result)
        lines = normalise(result.stdout).split(b"\n")
        self.assertEqual(lines[:2], [b"", b"running 3 tests"])
        self.assertEqual(sorted(lines[2:5]), [b"test " + c + b" ... ok" for c in CHECKS])
        self.assertEqual(b"\n".join(lines[5:]), summary(3, 0))


class FailureReports(BinaryTest):
    """Each way a check can fail, as its block in the failures section."""

    CASES = [
        (b"assert_eq_fails", FIXTURE_PATH,
         b"assertion `left == right` failed\n  left: 3\n right: 4", b"about to compare\n"),
        (b"assert_eq_message_fails", FIXTURE_PATH,
         b"assertion `left == right` failed: values differ\n  left: 1\n right: 2", b""),
        (b"assert_fails", FIXTURE_PATH, b"assertion failed: ready", b""),
        (b"assert_ne_fails", FIXTURE_PATH,
         b"assertion `left != right` failed\n  left: 5\n right: 5", b""),
        (b"divide_by_zero", FIXTURE_PATH, b"attempt to divide by zero", b""),
        (b"lookup_fails", FIXTURE_PATH,
         b"called `value()` on a result that holds an error: Tile(1472)", b""),
        (b"overflow_add", FIXTURE_PATH, b"attempt to add with overflow", b""),
        (b"overflow_mul", FIXTURE_PATH, b"attempt to multiply with overflow", b""),
        (b"overflow_sub", FIXTURE_PATH, b"attempt to subtract with overflow", b""),
        (b"set_eq_fails", FIXTURE_PATH,
         b"assertion `left == right` failed\n"
         b"  left: {MemoryElement { interleaved: false, index: 19 }}\n right: {}", b""),
    ]

    def test_each_failure_kind(self):
        total = registry_size()
        for short, path, message, printed in self.CASES:
            name = b"fixture::" + short
            with self.subTest(check=short.decode()):
                result = fixture("--exact", name.decode(), "--test-threads=1")
                block = printed + report(name, path, message)
                self.assertOutput(result, 101, failing_run(name, block, filtered=total - 1), b"")

    def test_failure_location_is_the_failing_line(self):
        result = fixture("--exact", "fixture::assert_fails", "--test-threads=1")
        location = result.stdout.split(b"panicked at ")[1].split(b":\n")[0]
        path, line, column = location.split(b":")
        text = (SOURCE_DIR / path.decode()).read_bytes().split(b"\n")[int(line) - 1]
        self.assertIn(b"TALVO_ASSERT(ready)", text)
        self.assertGreater(int(column), 0)

    def test_only_the_first_report_carries_the_note(self):
        result = fixture("--exact", "fixture::assert_fails", "fixture::assert_ne_fails",
                         "--test-threads=1")
        self.assertEqual(result.status, 101, result)
        out = normalise(result.stdout)
        first = report(b"fixture::assert_fails", FIXTURE_PATH, b"assertion failed: ready")
        second = report(b"fixture::assert_ne_fails", FIXTURE_PATH,
                        b"assertion `left != right` failed\n  left: 5\n right: 5", note=False)
        self.assertIn(b"---- fixture::assert_fails stdout ----\n" + first + b"\n", out)
        self.assertIn(b"---- fixture::assert_ne_fails stdout ----\n" + second + b"\n", out)
        self.assertEqual(out.count(NOTE), 1)
        self.assertTrue(out.endswith(
            b"\nfailures:\n    fixture::assert_fails\n    fixture::assert_ne_fails\n"
            + summary(0, 2, filtered=_filtered(out))))

    def test_backtrace_setting(self):
        name = "fixture::assert_fails"
        for value, note, trace in (("0", True, False), ("1", False, True),
                                   ("full", False, True), (None, True, False)):
            with self.subTest(value=value):
                settings = {} if value is None else {"TALVO_BACKTRACE": value}
                result = fixture("--exact", name, "--test-threads=1", env=base_env(**settings))
                self.assertEqual(result.status, 101, result)
                self.assertEqual(NOTE in result.stdout, note)
                self.assertEqual(b"\nstack backtrace:\n" in result.stdout, trace)

    def test_failed_with_note(self):
        name = b"fixture::fails_after_success"
        result = fixture("--exact", name.decode(), "--test-threads=1")
        self.assertOutput(result, 101, failing_run(
            name, b"note: panicked after reporting success",
            filtered=_filtered(normalise(result.stdout))))
        # The late failure is reported on standard error: the capture had ended.
        self.assertEqual(normalise(result.stderr), report(
            name, FIXTURE_PATH, b"failure after the result was sent"))

    def test_capture_off_reports_on_standard_error(self):
        name = b"fixture::assert_fails"
        result = fixture("--exact", name.decode(), "--test-threads=1", "--no-capture")
        out = header(1) + b"test " + name + b" ... FAILED\n"
        out += b"\nfailures:\n\nfailures:\n    " + name + b"\n"
        out += summary(0, 1, filtered=_filtered(normalise(result.stdout)))
        self.assertOutput(result, 101, out,
                          report(name, FIXTURE_PATH, b"assertion failed: ready"))


def _filtered(stdout):
    """The filtered-out count a summary shows."""
    return int(stdout.split(b" measured; ")[1].split(b" ")[0])


class Capture(BinaryTest):
    def test_passing_output_hidden_unless_asked(self):
        result = fixture("--exact", "fixture::prints_passes", "--test-threads=1")
        self.assertEqual(result.status, 0, result)
        self.assertNotIn(b"hello", result.stdout + result.stderr)

    def test_successes_section_holds_stdout_stderr_and_child_thread(self):
        result = fixture("--exact", "fixture::prints_passes", "fixture::spawned_thread_prints",
                         "fixture::prints_invalid_utf8", "fixture::passes",
                         "--test-threads=1", "--show-output")
        out = normalise(result.stdout)
        self.assertEqual(result.status, 0, result)
        section = (
            b"\nsuccesses:\n\n"
            b"---- fixture::prints_invalid_utf8 stdout ----\nbad \xef\xbf\xbd\xef\xbf\xbd bytes\n\n"
            b"---- fixture::prints_passes stdout ----\nhello stdout\nhello stderr\n\n"
            b"---- fixture::spawned_thread_prints stdout ----\nfrom child\n\n"
            b"\nsuccesses:\n    fixture::passes\n    fixture::prints_invalid_utf8\n"
            b"    fixture::prints_passes\n    fixture::spawned_thread_prints\n")
        self.assertIn(section + summary(4, 0, filtered=_filtered(out)), out)

    def test_capture_off_prints_between_the_halves_of_the_line(self):
        result = fixture("--exact", "fixture::prints_passes", "--test-threads=1", "--nocapture")
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"test fixture::prints_passes ... hello stdout\nok\n", result.stdout)
        self.assertEqual(result.stderr, b"hello stderr\n")


@unittest.skipIf(SANITIZED, "ends by a signal on purpose")
class Aborts(BinaryTest):
    def test_failure_while_unwinding_writes_captured_output_first(self):
        name = b"fixture::abort_during_failure"
        result = fixture("--ignored", "--exact", name.decode(), "--test-threads=1")
        self.assertEqual(result.status, -signal.SIGABRT, result)
        self.assertEqual(normalise(result.stdout),
                         header(1) + b"test " + name + b" ... before abort\n"
                         + report(name, FIXTURE_PATH, b"first failure"))
        self.assertEqual(normalise(result.stderr),
                         report(name, FIXTURE_PATH, b"second failure while unwinding", note=False))

    def test_stack_overflow(self):
        result = fixture("--ignored", "--exact", "fixture::stack_overflow", "--test-threads=1")
        self.assertEqual(result.status, -signal.SIGABRT, result)
        self.assertEqual(normalise(result.stderr),
                         b"\nthread 'fixture::stack_overflow' (<TID>) has overflowed its stack\n"
                         b"fatal runtime error: stack overflow, aborting\n")

    def test_stack_overflow_on_a_stack_that_earlier_checks_ran_on(self):
        # Check threads' stacks are reused once their thread is joined.
        result = fixture("--include-ignored", "--test-threads=1", "fixture::many::00",
                         "fixture::stack_overflow")
        self.assertEqual(result.status, -signal.SIGABRT, result)
        self.assertIn(b"test fixture::many::009 ... ok\n", result.stdout)
        self.assertEqual(normalise(result.stderr),
                         b"\nthread 'fixture::stack_overflow' (<TID>) has overflowed its stack\n"
                         b"fatal runtime error: stack overflow, aborting\n")


class Colour(BinaryTest):
    def test_terminal_with_colours(self):
        codes, reset = colours("xterm-256color")
        status, out = run_in_terminal(TALVO_CHECKS, "--test-threads=1",
                                      env=base_env(TERM="xterm-256color"))
        self.assertEqual(status, 0)
        self.assertEqual(out.count(b" ... " + codes[2] + b"ok" + reset + b"\n"), 3)
        self.assertIn(b"test result: " + codes[2] + b"ok" + reset + b". 3 passed", out)

    def test_failure_word_in_red(self):
        codes, reset = colours("xterm-256color")
        status, out = run_in_terminal(CHECK_FIXTURE, "--exact", "fixture::assert_fails",
                                      "--test-threads=1", env=base_env(TERM="xterm-256color"))
        self.assertEqual(status, 101)
        self.assertIn(b" ... " + codes[1] + b"FAILED" + reset + b"\n", out)

    def test_unknown_terminal_stays_plain(self):
        for args in ([], ["--color=always"]):
            with self.subTest(args=args):
                status, out = run_in_terminal(TALVO_CHECKS, "--test-threads=1", *args,
                                              env=base_env(TERM="no-such-terminal"))
                self.assertEqual(status, 0)
                self.assertNotIn(b"\x1b", out)

    def test_pipe_stays_plain_unless_always(self):
        plain = run(TALVO_CHECKS, "--test-threads=1", env=base_env(TERM="xterm-256color"))
        self.assertNotIn(b"\x1b", plain.stdout)
        coloured = run(TALVO_CHECKS, "--test-threads=1", "--color=always",
                       env=base_env(TERM="xterm-256color"))
        self.assertIn(b"\x1b", coloured.stdout)


class ProcessEdges(BinaryTest):
    def test_broken_pipe(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = run(TALVO_CHECKS, stdout=write_end)
        finally:
            os.close(write_end)
        self.assertOutput(result, 101, stderr=BROKEN_PIPE)

    def test_full_device(self):
        with open("/dev/full", "wb") as full:
            result = run(TALVO_CHECKS, stdout=full)
        self.assertOutput(result, 101, stderr=STORAGE_FULL)

    def test_closed_standard_descriptors(self):
        # With descriptor 1 closed the report goes to /dev/null and the run succeeds.
        result = run(TALVO_CHECKS, stdout=None, stderr=None,
                     preexec_fn=closing(0, 1, 2))
        self.assertEqual(result.status, 0, result)

    def test_invalid_utf8_argument(self):
        # Control characters are escaped as well: an ESC must not reach the terminal.
        cases = [
            (TALVO_CHECKS, b"ok\xff", b"\"ok\\xFF\""),
            (CHECK_FIXTURE, b"\x1b[2J\xff\xc2\x9b\x7f\n", b"\"\\u{1b}[2J\\xFF\\u{9b}\\u{7f}\\n\""),
        ]
        for binary, argument, rendering in cases:
            with self.subTest(argument=argument):
                result = run(binary, argument)
                self.assertOutput(result, 101, b"", report(
                    b"main", b"runner/src/entry.cpp",
                    b"called `value()` on a result that holds an error: " + rendering))


if __name__ == "__main__":
    unittest.main()
