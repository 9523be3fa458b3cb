"""The command line from outside: rejections, help, selection, log file, settings."""

import os
import tempfile
import unittest

from harness import (LOGFILE_WARNING, MEMORY, PAIRED, QUELT, TALVO_CHECKS, UNSTABLE, BinaryTest,
                     base_env, experimental_env, fixture, header, io_error, normalise, report,
                     results, run, summary)



def checks(*args, **kwargs):
    return run(TALVO_CHECKS, "--test-threads=1", *args, **kwargs)


class Rejections(BinaryTest):
    CASES = [
        (["--test-threads=0"], "argument for --test-threads must not be 0"),
        (["--test-threads=x"],
         "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"),
        (["--test-threads="],
         "argument for --test-threads must be a number > 0 "
         "(error: cannot parse integer from empty string)"),
        (["--test-threads"], "Argument to option 'test-threads' missing"),
        (["--test-threads", "--exact"],
         "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"),
        (["--exact=1"], "Option 'exact' does not take an argument"),
        (["--exact", "--exact"], "Option 'exact' given more than once"),
        (["-h", "-h"], "Option 'help' given more than once"),
        (["--bogus"], "Unrecognized option: 'bogus'"),
        (["-x"], "Unrecognized option: 'x'"),
        (["--help", "--bogus"], "Unrecognized option: 'bogus'"),
        (["--format", "json"], 'The "json" format is only accepted on the experimental channel; '
                               "add -Z unstable-options"),
        (["--fail-fast"], 'The "fail-fast" flag is only accepted on the experimental channel; '
                          "add -Z unstable-options"),
        (["-Z", "unstable-options"], "the option `Z` is only accepted on the experimental "
                                     "channel; set TALVO_TEST_EXPERIMENTAL to allow it"),
        (["--color=Always"], "argument for --color must be auto, always, or never (was Always)"),
        (["--format=xml"],
         "argument for --format must be pretty, terse, json or junit (was xml)"),
        (["--ignored", "--include-ignored"],
         "the options --include-ignored and --ignored are mutually exclusive"),
    ]

    def test_each_rejection_writes_only_its_error(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                result = run(TALVO_CHECKS, *args)
                self.assertOutput(result, 101, b"", f"error: {message}\n".encode())

    def test_experimental_switch_with_a_wrong_value(self):
        result = run(TALVO_CHECKS, "-Z", "stable", env=experimental_env())
        self.assertOutput(result, 101, b"", b"error: Unrecognized option to `Z`\n")


class Help(BinaryTest):
    def test_help_wins_over_later_checks(self):
        result = run(TALVO_CHECKS, "--help", "--test-threads=0")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stderr, b"")
        program = TALVO_CHECKS.encode()
        self.assertTrue(result.stdout.startswith(
            b"Usage: " + program + b" [OPTIONS] [FILTERS...]\n\nOptions:\n"))
        self.assertIn(b"\n        --ignored       Run only ignored tests\n", result.stdout)
        self.assertNotIn(b"--nocapture", result.stdout)
        self.assertTrue(result.stdout.endswith(b"ignored.\n") or result.stdout.endswith(b".\n"))
        self.assertFalse(result.stdout.endswith(b"\n\n"))


class Selection(BinaryTest):
    def test_filters(self):
        cases = [
            ([], [MEMORY, PAIRED, QUELT], 0),
            (["topology"], [PAIRED, QUELT], 1),
            (["memory", "--exact"], [], 3),
            ([MEMORY, "--exact"], [MEMORY], 2),
            (["paired", "time_is"], [PAIRED], 2),
            ([""], [MEMORY, PAIRED, QUELT], 0),
            (["--skip", "topology"], [MEMORY], 2),
            (["--skip", "memory", "--skip", "paired"], [QUELT], 2),
            (["--ignored"], [], 3),
            (["--include-ignored"], [MEMORY, PAIRED, QUELT], 0),
            (["--", "--exact"], [], 3),
        ]
        for args, names, filtered in cases:
            with self.subTest(args=args):
                result = checks(*args)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(results(result.stdout), [f"{name} ... ok" for name in names])
                self.assertIn(header(len(names)), result.stdout)
                self.assertTrue(normalise(result.stdout).endswith(
                    summary(len(names), 0, filtered=filtered)))

    def test_bench_reports_checks_ignored_unless_test_too(self):
        result = checks("--bench")
        self.assertEqual(results(result.stdout),
                         [f"{n} ... ignored" for n in (MEMORY, PAIRED, QUELT)])
        self.assertTrue(normalise(result.stdout).endswith(summary(0, 0, ignored=3)))
        self.assertEqual(results(checks("--bench", "--test").stdout),
                         [f"{n} ... ok" for n in (MEMORY, PAIRED, QUELT)])

    def test_ignored_fixture_checks_are_reported_ignored(self):
        result = fixture("--exact", "fixture::sleeps_61s", "fixture::passes", "--test-threads=1")
        self.assertEqual(results(result.stdout),
                         ["fixture::passes ... ok", "fixture::sleeps_61s ... ignored"])
        self.assertEqual(result.status, 0)

    def test_fail_fast_with_one_thread_stops_after_the_first_failure(self):
        result = fixture(*UNSTABLE, "--fail-fast", "--exact", "fixture::assert_fails",
                         "fixture::passes", "--test-threads=1", env=experimental_env())
        self.assertEqual(result.status, 101)
        self.assertEqual(results(result.stdout), ["fixture::assert_fails ... FAILED"])
        self.assertIn(b"test result: FAILED. 0 passed; 1 failed;", result.stdout)


class Capture(BinaryTest):
    def test_capture_setting(self):
        for value, captured in (("0", True), ("1", False), ("", False)):
            with self.subTest(value=value):
                result = fixture("--exact", "fixture::prints_passes", "--test-threads=1",
                                 env=base_env(TALVO_TEST_NOCAPTURE=value))
                self.assertEqual(b"hello stdout" in result.stdout, not captured)


class LogFile(BinaryTest):
    def test_one_line_per_result_in_completion_order(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "log")
            with open(path, "w") as stale:
                stale.write("old content that must go\n" * 10)
            result = fixture("--logfile", path, "--exact", "fixture::passes",
                             "fixture::assert_fails", "fixture::fails_after_success",
                             "fixture::sleeps_61s", "--test-threads=1")
            self.assertEqual(result.status, 101)
            self.assertTrue(result.stderr.startswith(LOGFILE_WARNING))
            with open(path) as log:
                self.assertEqual(log.read(), "failed fixture::assert_fails\n"
                                 "failed: panicked after reporting success "
                                 "fixture::fails_after_success\n"
                                 "ok fixture::passes\n"
                                 "ignored fixture::sleeps_61s\n")

    def test_listing_log(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "log")
            result = checks("--list", "--logfile", path, "topology")
            self.assertEqual(result.status, 0, result)
            # The warning has no line end of its own.
            self.assertEqual(result.stderr, LOGFILE_WARNING)
            with open(path) as log:
                self.assertEqual(log.read(), f"test {PAIRED}\ntest {QUELT}\n")

    def test_log_file_that_cannot_be_created(self):
        cases = [("missing/log", io_error(2, b"NotFound", b"No such file or directory")),
                 (".", io_error(21, b"IsADirectory", b"Is a directory"))]
        with tempfile.TemporaryDirectory() as directory:
            for name, error in cases:
                for args in ([], ["--list"]):
                    with self.subTest(name=name, args=args):
                        result = checks("--logfile", os.path.join(directory, name), *args)
                        self.assertOutput(result, 101, b"", LOGFILE_WARNING + error)


class ThreadSetting(BinaryTest):
    def test_bad_values_fail_in_the_main_thread(self):
        for value in ("0", "abc", "", "-1", "99999999999999999999999"):
            with self.subTest(value=value):
                result = run(TALVO_CHECKS, env=base_env(TALVO_TEST_THREADS=value))
                self.assertOutput(result, 101, b"", report(
                    b"main", b"runner/src/entry.cpp",
                    b"TALVO_TEST_THREADS is `" + value.encode() + b"`, should be a positive integer."))

    def test_option_wins_and_setting_is_not_read(self):
        result = run(TALVO_CHECKS, "--test-threads=1", env=base_env(TALVO_TEST_THREADS="abc"))
        self.assertEqual(result.status, 0, result)

    def test_good_values(self):
        for value in ("1", "+2", "64"):
            with self.subTest(value=value):
                self.assertEqual(run(TALVO_CHECKS, env=base_env(TALVO_TEST_THREADS=value)).status, 0)


if __name__ == "__main__":
    unittest.main()
