"""What test engines ask of a run through the environment: sharding, the
JUnit file of XML_OUTPUT_FILE, and the marker of a run that ended early."""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from harness import (CHECK_FIXTURE, FOREIGN_FIXTURE, FORMATS, SANITIZED, SOURCE_DIR, UNSTABLE,
                     BinaryTest, base_env, experimental_env, fixture, fixture_in, in_format,
                     names_run, normalise, registry_size, results, run, summary, xml_well_formed)

# Ten quick, passing checks of the fixture, sorted by name.
TEN = ["fixture::many::%03d" % n for n in range(10)]
TEN_FILTER = "fixture::many::00"


def shard_env(index, total, **extra):
    return base_env(TEST_SHARD_INDEX=str(index), TEST_TOTAL_SHARDS=str(total), **extra)


def testcases(document):
    return ElementTree.fromstring(document).iter("testcase")


class Sharding(BinaryTest):

    def test_each_check_runs_in_exactly_one_shard(self):
        # Shard i of n keeps positions i, i+n, ... of the sorted list, whatever
        # the shuffle; the others count as filtered out.
        size = registry_size()
        # Eleven shards of ten checks: the last one is empty.
        for total in (1, 3, 4, 11):
            for shuffle in ([], [*UNSTABLE, "--shuffle-seed", "7"]):
                with self.subTest(total=total, shuffle=shuffle):
                    seen = []
                    for index in range(total):
                        env = shard_env(index, total)
                        if shuffle:
                            env["TALVO_TEST_EXPERIMENTAL"] = "1"
                        result = fixture(*shuffle, "--test-threads=2", TEN_FILTER, env=env)
                        self.assertEqual(result.status, 0, result)
                        names = names_run(result.stdout)
                        self.assertEqual(sorted(names), TEN[index::total])
                        kept = len(TEN[index::total])
                        self.assertTrue(normalise(result.stdout).endswith(
                            summary(kept, 0, filtered=size - kept)), result)
                        seen += names
                    self.assertEqual(sorted(seen), TEN)

    def test_failures_stay_in_their_shard(self):
        # The whole fixture over three shards: every failure shows in exactly
        # one shard, and the shards' counts add up to the unsharded run's.
        whole = fixture("--test-threads=2")
        self.assertEqual(whole.status, 101)
        whole_failed = sorted(n for n in results(whole.stdout) if n.endswith("FAILED"))
        failed = []
        totals = [0, 0, 0]
        for index in range(3):
            result = fixture("--test-threads=2", env=shard_env(index, 3))
            failed += [n for n in results(result.stdout) if n.endswith("FAILED")]
            counts = re.search(rb"(\d+) passed; (\d+) failed; (\d+) ignored", result.stdout)
            totals = [t + int(c) for t, c in zip(totals, counts.groups())]
        self.assertEqual(sorted(failed), whole_failed)
        counts = re.search(rb"(\d+) passed; (\d+) failed; (\d+) ignored", whole.stdout)
        self.assertEqual(totals, [int(c) for c in counts.groups()])

    def test_status_file_is_created(self):
        with tempfile.TemporaryDirectory() as directory:
            status_file = Path(directory) / "shard_status"
            result = fixture("--exact", "fixture::passes",
                             env=shard_env(0, 2, TEST_SHARD_STATUS_FILE=str(status_file)))
            self.assertEqual(result.status, 0, result)
            self.assertTrue(status_file.exists())

    def test_listing_is_not_sharded(self):
        self.assertEqual(fixture("--list", env=shard_env(1, 3)).stdout, fixture("--list").stdout)

    def test_one_setting_alone_does_not_shard(self):
        for name in ("TEST_SHARD_INDEX", "TEST_TOTAL_SHARDS"):
            with self.subTest(name=name):
                result = fixture(TEN_FILTER, env=base_env(**{name: "1"}))
                self.assertEqual(sorted(names_run(result.stdout)), TEN)

    def test_bad_values_fail_on_the_main_thread(self):
        cases = [
            ("3", "3", b"TEST_SHARD_INDEX is `3`, should be a number below TEST_TOTAL_SHARDS (3)."),
            ("3", "x", b"TEST_SHARD_INDEX is `x`, should be a number below TEST_TOTAL_SHARDS (3)."),
            ("3", "-1",
             b"TEST_SHARD_INDEX is `-1`, should be a number below TEST_TOTAL_SHARDS (3)."),
            ("3", "", b"TEST_SHARD_INDEX is ``, should be a number below TEST_TOTAL_SHARDS (3)."),
            ("0", "0", b"TEST_TOTAL_SHARDS is `0`, should be a positive integer."),
            ("two", "0", b"TEST_TOTAL_SHARDS is `two`, should be a positive integer."),
            ("99999999999999999999", "0",
             b"TEST_TOTAL_SHARDS is `99999999999999999999`, should be a positive integer."),
        ]
        for total, index, message in cases:
            with self.subTest(total=total, index=index):
                result = fixture(env=base_env(TEST_TOTAL_SHARDS=total, TEST_SHARD_INDEX=index))
                self.assertEqual(result.status, 101, result)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"thread 'main' (", result.stderr)
                self.assertIn(b":\n" + message + b"\n", result.stderr)


class JunitFile(BinaryTest):
    """XML_OUTPUT_FILE: a JUnit document beside any standard-output format."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = Path(self.directory.name) / "test.xml"

    def tearDown(self):
        self.directory.cleanup()

    def env(self, **extra):
        return experimental_env(XML_OUTPUT_FILE=str(self.path), **extra)

    def test_standard_output_is_unchanged_in_every_format(self):
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                plain = in_format(CHECK_FIXTURE, fmt, "--test-threads=1")
                with_file = in_format(CHECK_FIXTURE, fmt, "--test-threads=1", env=self.env())
                self.assertEqual(with_file.status, plain.status)
                self.assertEqual(normalise(with_file.stdout, False),
                                 normalise(plain.stdout, False))
                self.assertTrue(xml_well_formed(self.path.read_bytes()))

    def test_file_is_the_standard_output_document_with_sources_and_messages(self):
        # One run writes both: taking out what the file adds gives the
        # standard-output document byte for byte.
        result = in_format(CHECK_FIXTURE, "junit", "--test-threads=1", env=self.env())
        self.assertEqual(result.status, 101)
        document = self.path.read_bytes()
        self.assertTrue(xml_well_formed(document))
        stripped = re.sub(rb' file="[^"]*" line="[0-9]+"', b"", document)
        stripped = re.sub(rb'<failure message="[^"]*" type="(assert|timeout)"/>',
                          rb'<failure type="\1"/>', stripped)
        expected_stdout = re.sub(rb'<failure message="[^"]*" type="assert"/>',
                                 b'<failure type="assert"/>', result.stdout)
        # The file carries real times, standard output only with --report-time.
        stripped = re.sub(rb' time="[0-9.]+"', b' time="0"', stripped)
        self.assertEqual(stripped, expected_stdout)

    def test_file_carries_each_checks_real_time(self):
        # Without --report-time, in both modes: the sleeping check's time is
        # what it slept at least; standard output's document says 0.
        for isolation in ("thread", "process"):
            with self.subTest(isolation=isolation):
                result = fixture_in("junit", "--exact", "fixture::sleeps_150ms", "fixture::passes",
                                    env=self.env(TALVO_TEST_ISOLATION=isolation))
                self.assertEqual(result.status, 0, result)
                times = {case.get("name"): float(case.get("time"))
                         for case in testcases(self.path.read_bytes())}
                self.assertGreaterEqual(times["sleeps_150ms"], 0.15)
                self.assertGreater(times["passes"], 0)
                self.assertEqual({case.get("time") for case in testcases(result.stdout)}, {"0"})

    def test_every_case_names_its_source_line(self):
        result = fixture("--test-threads=2", env=self.env())
        self.assertEqual(result.status, 101)
        cases = list(testcases(self.path.read_bytes()))
        self.assertGreater(len(cases), 200)
        for case in cases:
            with self.subTest(name=case.get("name")):
                source = (SOURCE_DIR / case.get("file")).read_text().splitlines()
                line = source[int(case.get("line")) - 1]
                # A check's line holds its function's name ("many" for the
                # 200 numbered names, "weird" for the hand-made one).
                function = case.get("name").split("::")[0]
                if case.get("classname") == "fixture::many":
                    function = "many"
                if function.startswith("weird"):
                    function = "weird"
                self.assertRegex(line, r"\b%s\b" % re.escape(function))

    def test_failure_messages(self):
        result = fixture("--test-threads=1", env=self.env())
        self.assertEqual(result.status, 101)
        messages = {(case.get("classname") + "::" + case.get("name")): failure.get("message")
                    for case in testcases(self.path.read_bytes())
                    for failure in case.iter("failure")}
        expected = {
            # The line after "panicked at FILE:LINE:COL:".
            "fixture::assert_fails": "assertion failed: ready",
            "fixture::assert_eq_fails": "assertion `left == right` failed",
            "fixture::assert_eq_message_fails": "assertion `left == right` failed: values differ",
            "fixture::divide_by_zero": "attempt to divide by zero",
            "fixture::lookup_fails": "called `value()` on a result that holds an error: Tile(1472)",
            # A failed-with-note result: its note.
            "fixture::fails_after_success": "panicked after reporting success",
        }
        for name, message in expected.items():
            with self.subTest(name=name):
                self.assertEqual(messages.get(name), message)
        # Every failure carries a message.
        self.assertTrue(all(messages.values()), messages)

    def test_failure_messages_come_with_the_result(self):
        # Not read back from the captured output: the same without capture,
        # and from a thread the check started, in a worker too.
        cases = [
            (CHECK_FIXTURE, "fixture::assert_eq_fails", "assertion `left == right` failed"),
            (CHECK_FIXTURE, "fixture::divide_by_zero", "attempt to divide by zero"),
            (FOREIGN_FIXTURE, "foreign::std_thread_fails", "failed in std::thread"),
            (FOREIGN_FIXTURE, "foreign::async_fails", "failed in std::async"),
        ]
        for how, args, extra in [("without capture", ["--no-capture"], {}),
                                 ("in a worker", [], {"TALVO_TEST_ISOLATION": "process"})]:
            for binary, name, message in cases:
                with self.subTest(how=how, name=name):
                    result = run(binary, "--exact", name, *args, env=self.env(**extra))
                    self.assertEqual(result.status, 101, result)
                    failures = [failure.get("message")
                                for case in testcases(self.path.read_bytes())
                                for failure in case.iter("failure")]
                    self.assertEqual(failures, [message])

    def test_time_limit_failure_says_so(self):
        result = fixture(*UNSTABLE, "--ensure-time", "--exact",
                         "fixture::sleeps_150ms", env=self.env())
        self.assertEqual(result.status, 101, result)
        failure = next(next(testcases(self.path.read_bytes())).iter("failure"))
        self.assertEqual((failure.get("type"), failure.get("message")),
                         ("timeout", "time limit exceeded"))

    def test_shard_writes_its_own_checks(self):
        env = self.env(TEST_SHARD_INDEX="1", TEST_TOTAL_SHARDS="3")
        result = fixture(TEN_FILTER, env=env)
        self.assertEqual(result.status, 0, result)
        names = sorted(c.get("classname") + "::" + c.get("name")
                       for c in testcases(self.path.read_bytes()))
        self.assertEqual(names, TEN[1::3])

    def test_appears_whole_and_only_at_the_end(self):
        # Written under a temporary name in the same directory and renamed:
        # an old document stays until the new one is complete, and nothing
        # else is left.
        self.path.write_bytes(b"old")
        proc = subprocess.Popen([CHECK_FIXTURE, "--exact", "fixture::sleeps_150ms"],
                                env=self.env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        temporaries = set()
        while proc.poll() is None:
            # The old document or the whole new one, never a part of it.
            content = self.path.read_bytes()
            if content != b"old":
                ElementTree.fromstring(content)
            temporaries |= {p.name for p in Path(self.directory.name).iterdir()} - {"test.xml"}
            time.sleep(0.005)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(temporaries, "no temporary file seen while the run went on")
        self.assertTrue(all(name.startswith(".test.xml.") for name in temporaries), temporaries)
        self.assertTrue(xml_well_formed(self.path.read_bytes()))
        self.assertEqual(os.listdir(self.directory.name), ["test.xml"])
        # Readable as any new file is, not private as temporary files are.
        self.assertEqual(self.path.stat().st_mode & 0o777, 0o666 & ~current_umask())

    def test_a_report_cut_short_publishes_nothing(self):
        # Standard output on a full device: the run stops at the first failed
        # write, the file is not published and its temporary goes.
        with open("/dev/full", "wb") as full:
            result = run(CHECK_FIXTURE, "--exact", "fixture::passes", env=self.env(),
                         stdout=full)
        self.assertEqual(result.status, 101)
        self.assertEqual(os.listdir(self.directory.name), [])

    def test_bad_paths(self):
        # Refused before any check runs: nothing on standard output.
        root = Path(self.directory.name)
        (root / "a_file").write_bytes(b"")
        (root / "a_directory").mkdir()

        def refused(path, code, kind, message):
            return (b"error: cannot create XML_OUTPUT_FILE \"" + str(path).encode() +
                    b"\": Os { code: %d, kind: %s, message: \"%s\" }\n" % (code, kind, message))

        cases = [
            ("", b"XML_OUTPUT_FILE is empty, should be a file path.", True),
            (str(root / "missing" / "test.xml"),
             refused(root / "missing" / "test.xml", 2, b"NotFound",
                     b"No such file or directory"), False),
            (str(root / "a_directory"),
             refused(root / "a_directory", 21, b"IsADirectory", b"Is a directory"), False),
            (str(root / "a_file" / "test.xml"),
             refused(root / "a_file" / "test.xml", 20, b"NotADirectory", b"Not a directory"),
             False),
        ]
        if os.geteuid() != 0:
            # Root writes into any directory.
            (root / "read_only").mkdir(mode=0o555)
            cases.append((str(root / "read_only" / "test.xml"),
                          refused(root / "read_only" / "test.xml", 13, b"PermissionDenied",
                                  b"Permission denied"), False))
        for path, message, main_thread in cases:
            with self.subTest(path=path):
                result = fixture("--exact", "fixture::passes",
                                 env=base_env(XML_OUTPUT_FILE=path))
                self.assertEqual(result.status, 101, result)
                self.assertEqual(result.stdout, b"")
                if main_thread:
                    self.assertIn(b"thread 'main' (", result.stderr)
                    self.assertIn(message + b"\n", result.stderr)
                else:
                    self.assertEqual(result.stderr, message)


    def test_a_publish_that_fails_at_the_end_says_so(self):
        # A directory takes the file's place while the run goes on.
        proc = subprocess.Popen([CHECK_FIXTURE, "--exact", "fixture::sleeps_150ms"],
                                env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The header is out once the file was opened.
        proc.stdout.readline()
        proc.stdout.readline()
        self.path.mkdir()
        stdout, stderr = proc.communicate()
        self.assertEqual(proc.returncode, 101)
        self.assertTrue(normalise(stdout).endswith(summary(1, 0, filtered=registry_size() - 1)))
        self.assertEqual(stderr, b"error: cannot write XML_OUTPUT_FILE \"" + str(self.path).encode()
                         + b"\": Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n")
        # The temporary file went with the run.
        self.assertEqual(os.listdir(self.directory.name), ["test.xml"])


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class PrematureExitFile(BinaryTest):
    """TEST_PREMATURE_EXIT_FILE: there during the run, gone only once the
    whole report is written."""

    def test_removed_after_a_whole_report_and_left_otherwise(self):
        cases = [
            ("passing run", ["--exact", "fixture::passes"], {}, 0, False),
            ("failing run", ["--exact", "fixture::passes", "fixture::assert_fails"], {}, 101,
             False),
            ("report cut short", ["--exact", "fixture::passes"], {"stdout": "/dev/full"}, 101,
             True),
            ("bad setting", [], {"env": {"TEST_TOTAL_SHARDS": "0", "TEST_SHARD_INDEX": "0"}},
             101, True),
        ]
        if not SANITIZED:
            # A failure that cannot unwind aborts the process.
            cases.append(("crash", ["--ignored", "--exact", "fixture::abort_during_failure"], {},
                          -signal.SIGABRT, True))
        for name, args, extra, status, left in cases:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as directory:
                marker = Path(directory) / "premature_exit"
                env = base_env(TEST_PREMATURE_EXIT_FILE=str(marker), **extra.get("env", {}))
                if "stdout" in extra:
                    with open(extra["stdout"], "wb") as out:
                        result = run(CHECK_FIXTURE, *args, env=env, stdout=out)
                else:
                    result = run(CHECK_FIXTURE, *args, env=env)
                self.assertEqual(result.status, status, result)
                self.assertEqual(marker.exists(), left)

    def test_present_while_the_run_goes_on(self):
        with tempfile.TemporaryDirectory() as directory:
            marker = Path(directory) / "premature_exit"
            proc = subprocess.Popen([CHECK_FIXTURE, "--exact", "fixture::sleeps_150ms"],
                                    env=base_env(TEST_PREMATURE_EXIT_FILE=str(marker)),
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            # The header is out once the run has started.
            proc.stdout.readline()
            proc.stdout.readline()
            self.assertTrue(marker.exists())
            proc.communicate()
            self.assertEqual(proc.returncode, 0)
            self.assertFalse(marker.exists())


class TestBridge(BinaryTest):
    """What Bazel's --test_filter and --test_runner_fail_fast hand the program."""

    def test_filter_selects_with_the_command_line(self):
        # The engine's filter is one more that every selected check matches,
        # as the command line's filters and --exact take it.
        cases = [
            ("fixture::many::00", [], TEN),
            ("many::00", ["5"], ["fixture::many::005"]),
            ("fixture::many::003", ["--exact"], ["fixture::many::003"]),
            ("fixture::many::00", ["--exact", "fixture::many::001", "fixture::passes"],
             []),
            ("fixture::many::001", ["--exact", "fixture::many::001", "fixture::passes"],
             ["fixture::many::001"]),
            ("", [TEN_FILTER], TEN),  # empty: no filter
            ("no such check", [], []),
        ]
        size = registry_size()
        for only, args, selected in cases:
            for isolation in ("thread", "process"):
                with self.subTest(only=only, args=args, isolation=isolation):
                    result = fixture("--test-threads=2", *args, env=base_env(
                        TESTBRIDGE_TEST_ONLY=only, TALVO_TEST_ISOLATION=isolation))
                    self.assertEqual(result.status, 0, result)
                    self.assertEqual(sorted(names_run(result.stdout)), selected)
                    self.assertTrue(normalise(result.stdout).endswith(
                        summary(len(selected), 0, filtered=size - len(selected))), result)

    def test_fail_fast_without_the_experimental_switch(self):
        for value, ran in (("1", ["fixture::assert_fails ... FAILED"]),
                           ("0", ["fixture::assert_fails ... FAILED", "fixture::passes ... ok"])):
            for isolation in ("thread", "process"):
                with self.subTest(value=value, isolation=isolation):
                    result = fixture("--exact", "fixture::assert_fails", "fixture::passes",
                                     "--test-threads=1", env=base_env(
                                         TESTBRIDGE_TEST_RUNNER_FAIL_FAST=value,
                                         TALVO_TEST_ISOLATION=isolation))
                    self.assertEqual(result.status, 101, result)
                    self.assertEqual(results(result.stdout), ran)


if __name__ == "__main__":
    unittest.main()
