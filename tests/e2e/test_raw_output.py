"""What checks write past the C++ streams, run by stdio_fixture: raw
descriptor writes, child processes (system, popen, fork), C stdio that a
check reopens, closes or buffers, streams the program made before the run
(or unsynchronised, or wide), and what a check leaves on the standard
streams; and engine file paths under a check that changes the working
directory. In the runner's process the report goes through the runner's own
copies of descriptors 1 and 2, so none of it can reach the report stream, in
any format."""

import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from harness import (FORMATS, STDIO_FIXTURE, BinaryTest, base_env, experimental_env,
                     in_format, json_events, run, xml_well_formed)

MODES = {"in process": {}, "isolated": {"TALVO_TEST_ISOLATION": "process"}}

# What each check writes past the C++ streams (or, for popen, reads back).
RAW = {
    "stdio::writes_raw": [b"raw stdout\n", b"raw stderr\n"],
    "stdio::system_echoes": [b"hi from system\n"],
    "stdio::popen_reads_a_child": [b"read piped\n", b"popen stderr\n"],
    "stdio::forks_a_child_that_prints": [b"child cout\n", b"child printf\n", b"child cerr\n"],
    "stdio::pipes_yes_into_head": [b"y\n"],
}

# What each check writes through streams the runner did not make, or changed
# under it, whole and in order: C stdio's own stdout and a stream over
# std::cout's buffer, both kept from before the run; the C++ streams after
# sync_with_stdio(false); the wide streams between narrow output. The check
# after the unsynchronising one still prints into its own capture.
STREAMS = {
    "stdio::cout_unsynced_from_stdio":
        b"synced\nunsynced cout\nprintf between\nunsynced cerr\ncout again\n",
    "stdio::early_streams_print": b"early sink\nearly stream\nearly sink again\n",
    "stdio::prints": b"printf works\ncout works\n",
    "stdio::wide_streams":
        b"wcout works\nprintf after wcout\nwcerr works 42\nwclog works\ncout after wclog\n",
}


def stdio(*args, env=None, **kwargs):
    return run(STDIO_FIXTURE, *args, env=env if env is not None else base_env(), **kwargs)


def sections(stdout):
    """Each check's captured output in a pretty or terse report, by name."""
    found = {}
    for part in stdout.split(b"\n---- ")[1:]:
        head, _, body = part.partition(b" stdout ----\n")
        found[head.decode()] = body.split(b"\n\nfailures:\n")[0].split(b"\n\nsuccesses:\n")[0]
    return found


def outputs(fmt, stdout):
    """Each failed check's captured output, by name, as the format shows it."""
    if fmt in ("pretty", "terse"):
        return sections(stdout)
    if fmt == "json":
        return {e["name"]: e.get("stdout", "").encode() for e in json_events(stdout)
                if e.get("type") == "test" and e.get("event") == "failed"}
    cases = ElementTree.fromstring(stdout).iter("testcase")
    return {c.get("classname") + "::" + c.get("name"): (c.findtext("system-out") or "").encode()
            for c in cases}


def jq_reads(stdout):
    return subprocess.run(["jq", "-c", "."], input=stdout, capture_output=True).returncode == 0


def report_ends_whole(test, fmt, stdout):
    """Nothing follows the end of the report on standard output."""
    if fmt in ("pretty", "terse"):
        test.assertTrue(stdout.endswith(b"s\n\n"), stdout[-200:])
        test.assertTrue(stdout.rstrip().split(b"\n")[-1].startswith(b"test result: "),
                        stdout[-200:])
    elif fmt == "json":
        test.assertTrue(jq_reads(stdout), stdout[-200:])
        test.assertEqual(json_events(stdout)[-1]["type"], "suite", stdout[-200:])
    else:
        test.assertTrue(xml_well_formed(stdout), stdout[-200:])
        test.assertTrue(stdout.endswith(b"</testsuites>\n"), stdout[-200:])


class RawOutputIsTheChecks(BinaryTest):
    def test_attributed_to_the_check_in_every_format(self):
        # One check at a time: what each one and its children write raw is in
        # its own captured output, and the report stream stays whole.
        for mode, settings in MODES.items():
            for fmt in FORMATS:
                with self.subTest(mode=mode, format=fmt):
                    env = experimental_env(STDIO_FIXTURE_FAIL="1", **settings)
                    result = in_format(STDIO_FIXTURE, fmt, "--test-threads=1", "--exact",
                                       *RAW, env=env)
                    self.assertEqual(result.status, 101, result)
                    self.assertEqual(result.stderr, b"")
                    if fmt == "json":
                        self.assertTrue(jq_reads(result.stdout), result)
                        self.assertEqual(len(json_events(result.stdout)), 2 * len(RAW) + 2)
                    if fmt == "junit":
                        self.assertTrue(xml_well_formed(result.stdout), result)
                    shown = outputs(fmt, result.stdout)
                    for name, texts in RAW.items():
                        for text in texts:
                            self.assertIn(text, shown.get(name, b""), (name, shown))

    def test_with_several_checks_running_it_goes_to_standard_error(self):
        result = in_format(STDIO_FIXTURE, "json", "--test-threads=2", "--exact",
                           "stdio::sleeps_300ms", "stdio::writes_raw")
        self.assertEqual(result.status, 0, result)
        self.assertTrue(jq_reads(result.stdout), result)
        self.assertNotIn(b"raw std", result.stdout)
        self.assertIn(b"raw stdout\n", result.stderr)
        self.assertIn(b"raw stderr\n", result.stderr)

    def test_much_raw_output_is_neither_lost_nor_stuck(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                result = stdio("--show-output", "--exact", "stdio::writes_raw_lots",
                               env=base_env(**settings))
                self.assertEqual(result.status, 0, result)
                section = sections(result.stdout)["stdio::writes_raw_lots"]
                self.assertEqual(section.count(b"r" * 1023 + b"\n"), 1024)
                self.assertTrue(section.endswith(b"last raw line\n"), section[-40:])

    def test_much_raw_output_as_a_checks_thread_ends_is_neither_lost_nor_stuck(self):
        # From a thread-local destructor, after the result was sent: it is no
        # check's, and goes to standard error while the runner waits for the
        # thread.
        result = stdio("--test-threads=1", "--exact", "stdio::writes_raw_lots_as_its_thread_ends")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stderr.count(b"t" * 1023 + b"\n"), 1024)
        self.assertTrue(result.stderr.endswith(b"last line at the thread's end\n"),
                        result.stderr[-40:])
        self.assertIn(b"test result: ok. 1 passed", result.stdout)

    def test_a_pipeline_ends_quietly_when_its_reader_is_done(self):
        # `yes` is started with the default broken-pipe action and ends by it.
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                result = stdio("--show-output", "--exact", "stdio::pipes_yes_into_head",
                               env=base_env(**settings))
                self.assertEqual(result.status, 0, result)
                self.assertEqual(sections(result.stdout)["stdio::pipes_yes_into_head"], b"y\n")
                self.assertNotIn(b"Broken pipe", result.stdout + result.stderr)

    def test_a_file_put_over_descriptor_1_gets_that_checks_output_only(self):
        # In the runner's process only raw writes follow descriptor 1 (the
        # streams keep the check's capture); a worker is a program of its
        # own, whose every write follows it.
        # The next check's raw output is its own, however the file was put there.
        cases = {"in process": (b"raw to the file\n", b"cout stays captured\n"),
                 "isolated": (b"raw to the file\ncout stays captured\n", b"")}
        for check in ("stdio::dup2s_a_file_over_stdout",
                      "stdio::dup3s_a_file_over_stdout_by_system_call"):
            for mode, settings in MODES.items():
                in_file, captured = cases[mode]
                with self.subTest(check=check, mode=mode), \
                        tempfile.TemporaryDirectory() as directory:
                    path = Path(directory) / "over_stdout.txt"
                    result = stdio("--test-threads=1", "--show-output", "--exact", check,
                                   "stdio::writes_raw",
                                   env=base_env(STDIO_FIXTURE_FILE=str(path), **settings))
                    self.assertEqual(result.status, 0, result)
                    self.assertEqual(path.read_bytes(), in_file)
                    shown = sections(result.stdout)
                    self.assertEqual(shown.get(check, b""), captured)
                    self.assertIn(b"raw stdout\n", shown["stdio::writes_raw"])
                    self.assertIn(b"test result: ok. 2 passed", result.stdout)

    def test_a_closed_pipe_fails_a_write_here_and_ends_a_forked_child(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                result = stdio("--exact", "stdio::broken_pipes", env=base_env(**settings))
                self.assertEqual(result.status, 0, result)

    def test_without_capture_descriptors_are_left_as_they_are(self):
        result = stdio("--no-capture", "--exact", "stdio::writes_raw")
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"raw stdout\n", result.stdout)
        self.assertEqual(result.stderr, b"raw stderr\n")


class CStdioAsInAnyProgram(BinaryTest):
    def test_freopen_fclose_and_setvbuf(self):
        # Each changes C stdio in its check; the check after it prints as usual.
        for mode, settings in MODES.items():
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as directory:
                path = Path(directory) / "reopened.txt"
                result = stdio("--test-threads=1", "--show-output", "--exact",
                               "stdio::fclose_stdout", "stdio::freopen_stdout", "stdio::prints",
                               "stdio::setvbuf_unflushed",
                               env=base_env(STDIO_FIXTURE_FILE=str(path), **settings))
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(path.read_bytes(),
                                 b"printf to the file\ncout to the file\nraw to the file\n")
                shown = sections(result.stdout)
                self.assertEqual(shown["stdio::freopen_stdout"], b"before freopen\n")
                self.assertEqual(shown["stdio::prints"], b"printf works\ncout works\n")
                self.assertEqual(shown["stdio::setvbuf_unflushed"], b"left in the buffer")
                self.assertNotIn(b"lost", result.stdout)
                self.assertNotIn(b"stdio::fclose_stdout stdout", result.stdout)


class StreamsTheRunnerDidNotMake(BinaryTest):
    def test_their_output_is_the_checks_whole_and_in_order(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                result = stdio("--test-threads=1", "--show-output", "--exact", *STREAMS,
                               env=base_env(**settings))
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(sections(result.stdout), STREAMS)
                report_ends_whole(self, "pretty", result.stdout)

    def test_none_of_it_reaches_the_report_stream_in_any_format(self):
        for mode, settings in MODES.items():
            for fmt in FORMATS:
                with self.subTest(mode=mode, format=fmt):
                    env = experimental_env(STDIO_FIXTURE_FAIL="1", **settings)
                    result = in_format(STDIO_FIXTURE, fmt, "--test-threads=1", "--exact",
                                       *STREAMS, env=env)
                    self.assertEqual(result.status, 101, result)
                    self.assertEqual(result.stderr, b"")
                    report_ends_whole(self, fmt, result.stdout)
                    if fmt == "json":
                        self.assertEqual(len(json_events(result.stdout)), 2 * len(STREAMS) + 2)
                    shown = outputs(fmt, result.stdout)
                    for name, text in STREAMS.items():
                        for line in text.splitlines(keepends=True):
                            self.assertIn(line, shown.get(name, b""), (name, shown))

    def test_with_several_checks_running_the_report_stays_whole(self):
        # What goes through C stdio's own stdout is raw output: with several
        # checks running it goes to standard error, never into the report.
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                env = experimental_env(STDIO_FIXTURE_FAIL="1")
                result = in_format(STDIO_FIXTURE, fmt, "--test-threads=4", "--exact", *STREAMS,
                                   env=env)
                self.assertEqual(result.status, 101, result)
                report_ends_whole(self, fmt, result.stdout)
                if fmt == "json":
                    self.assertEqual(len(json_events(result.stdout)), 2 * len(STREAMS) + 2)


class EachCheckStartsWithTheStreamsAsTheRunFoundThem(BinaryTest):
    def test_what_a_check_left_on_the_standard_streams_is_undone(self):
        # The first check leaves std::cout bad, in hex with a precision, a
        # fill, a width and a locale of its own, and std::wcout in hex.
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                result = stdio("--test-threads=1", "--show-output", "--exact",
                               "stdio::cout_left_bad_and_reformatted", "stdio::cout_prints_numbers",
                               env=base_env(**settings))
                self.assertEqual(result.status, 0, result)
                self.assertEqual(sections(result.stdout),
                                 {"stdio::cout_prints_numbers": b"255 3.14159 1234567\n255 3.14159\n"})


class AbandonedCheckAtTheReportsEnd(BinaryTest):
    def test_a_check_left_printing_by_its_time_limit_writes_nothing_after_the_report(self):
        # It prints through the C and C++ streams, a FILE* kept from before
        # the run and descriptor 1, every 0.1 ms, while the report is written
        # and the process ends.
        for mode, settings in MODES.items():
            for fmt in FORMATS:
                with self.subTest(mode=mode, format=fmt):
                    env = experimental_env(TALVO_TEST_TIMEOUT="1", **settings)
                    result = in_format(STDIO_FIXTURE, fmt, "--ignored", "--exact",
                                       "stdio::prints_past_its_time_limit", env=env)
                    self.assertEqual(result.status, 101, result.stdout[-300:])
                    report_ends_whole(self, fmt, result.stdout)
                    self.assertIn(b"timed out after 1s", result.stdout)


class EngineFilesUnderChdir(BinaryTest):
    def test_relative_paths_hold_when_a_check_changes_directory(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as directory:
                root = Path(directory)
                (root / "elsewhere").mkdir()
                env = base_env(XML_OUTPUT_FILE="test.xml", TEST_PREMATURE_EXIT_FILE="premature",
                               TEST_SHARD_STATUS_FILE="shard", **settings)
                result = stdio("--test-threads=1", "--logfile", "log.txt", "--exact",
                               "stdio::changes_directory", "stdio::prints", env=env, cwd=root)
                self.assertEqual(result.status, 0, result)
                self.assertTrue(xml_well_formed((root / "test.xml").read_bytes()))
                self.assertIn(b"ok stdio::prints\n", (root / "log.txt").read_bytes())
                self.assertTrue((root / "shard").exists())
                self.assertFalse((root / "premature").exists())
                self.assertEqual(os.listdir(root / "elsewhere"), [])


if __name__ == "__main__":
    unittest.main()
