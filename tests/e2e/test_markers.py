"""Checks written with the table markers and TALVO_SKIP, through the marker
fixture: the rows' names, selection and reports; skips in every format; and
what talvo_discover_checks hands CTest for them."""

import json
import os
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from harness import (FORMATS, TALVO_CHECKS, UNSTABLE, BinaryTest, base_env, experimental_env,
                     in_format, json_events, names_run, normalise, results, run, summary,
                     xml_well_formed)

MARKER_FIXTURE = os.environ.get("MARKER_FIXTURE", "")
DOUBLES = ["marker::doubles::%02d" % n for n in range(11)]
TYPES = ["marker::holds_255::std::pair<int, int>::first_type", "marker::holds_255::std::uint8_t",
         "marker::holds_255::unsigned short"]
LABELLED = ["marker::labelled::one", "marker::labelled::three", "marker::labelled::two"]
SKIP_REASON = 'no <device> & no "tool"'
THREAD_REASON = "skipped on a thread the check started"


def markers(*args, **kwargs):
    return run(MARKER_FIXTURE, *args, **kwargs)


def listed(*args, env=None):
    result = markers("--list", *args, env=env)
    return [line[:-len(": test")] for line in result.stdout.decode().splitlines()
            if line.endswith(": test")]


class TableNames(BinaryTest):

    def test_rows_and_types_are_named_in_row_order(self):
        names = listed()
        self.assertEqual([n for n in names if n.startswith("marker::doubles::")], DOUBLES)
        self.assertEqual([n for n in names if n.startswith("marker::holds_255::")], TYPES)
        self.assertEqual([n for n in names if n.startswith("marker::labelled::")], LABELLED)

    def test_rows_are_selected_like_any_check(self):
        cases = [
            (["doubles::0"], DOUBLES[:10]),
            (["--exact", "marker::doubles::07"], ["marker::doubles::07"]),
            (["--exact", TYPES[2]], [TYPES[2]]),
            (["labelled", "--skip", "labelled::t"], ["marker::labelled::one"]),
            (["doubles", "--skip", "doubles::0"], ["marker::doubles::10"]),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                self.assertEqual(listed(*args), names)
                self.assertEqual(sorted(names_run(markers("--test-threads=1", *args).stdout)),
                                 names)

    def test_shards_split_the_rows(self):
        seen = []
        for index in range(3):
            env = base_env(TEST_SHARD_INDEX=str(index), TEST_TOTAL_SHARDS="3")
            names = names_run(markers("doubles", env=env).stdout)
            self.assertEqual(sorted(names), DOUBLES[index::3])
            seen += names
        self.assertEqual(sorted(seen), DOUBLES)

    def test_a_failing_row_fails_alone_and_by_name(self):
        result = markers("--test-threads=1", "doubles")
        self.assertEqual(result.status, 101, result)
        lines = results(result.stdout)
        self.assertEqual([line for line in lines if not line.endswith(" ... ok")],
                         ["marker::doubles::07 ... FAILED"])
        out = normalise(result.stdout)
        self.assertIn(b"---- marker::doubles::07 stdout ----\n\nthread 'marker::doubles::07' "
                      b"(<TID>) panicked at runner/fixture/marker_fixture.cpp:<L>:<C>:\n"
                      b"assertion `left == right` failed\n  left: 14\n right: 15\n", out)
        self.assertTrue(out.endswith(summary(10, 1, filtered=len(listed()) - 11)), out)

    def test_the_listing_spans_the_markers_name(self):
        result = in_format(MARKER_FIXTURE, "json", "--list", "--exact", DOUBLES[3])
        event = json_events(result.stdout)[1]
        source = (Path(os.environ["TALVO_SOURCE_DIR"]) / event["source_path"]).read_text()
        line = source.splitlines()[event["start_line"] - 1]
        self.assertEqual(line[event["start_col"] - 1:event["end_col"] - 1], "doubles")
        self.assertTrue(line.startswith("TALVO_CHECK_EACH(doubles,"), line)
        self.assertEqual(event["base"], "marker::doubles")

    def test_alike_labels_refuse_to_start_and_name_the_label(self):
        result = markers(env=base_env(MARKER_FIXTURE_ALIKE_LABELS="1"))
        self.assertEqual(result.status, 101, result)
        self.assertEqual(result.stdout, b"")
        self.assertRegex(result.stderr, rb"^\nthread 'main' \(\d+\) panicked at "
                         rb"runner/fixture/marker_fixture\.cpp:\d+:\d+:\n"
                         rb"two rows of `marker::labelled` are labelled `twin`\n")


class Skips(BinaryTest):

    def run_skips(self, fmt, *args, env=None):
        return in_format(MARKER_FIXTURE, fmt, "--test-threads=1", "skip", *args,
                         env=env or experimental_env())

    def test_a_skip_is_ignored_with_its_reason_in_every_format(self):
        for fmt in FORMATS:
            with self.subTest(fmt=fmt):
                result = self.run_skips(fmt, "--exact", "marker::skips", "marker::skip_from_thread")
                self.assertEqual(result.status, 0, result)
                if fmt == "pretty":
                    self.assertEqual(results(result.stdout), [
                        "marker::skip_from_thread ... ignored, " + THREAD_REASON,
                        "marker::skips ... ignored, " + SKIP_REASON])
                    self.assertTrue(normalise(result.stdout).endswith(
                        summary(0, 0, ignored=2, filtered=len(listed()) - 2)))
                elif fmt == "terse":
                    self.assertTrue(result.stdout.startswith(b"\nrunning 2 tests\nii\n"), result)
                elif fmt == "json":
                    events = json_events(result.stdout)
                    ignored = [e for e in events if e.get("event") == "ignored"]
                    self.assertEqual([(e["name"], e["message"]) for e in ignored],
                                     [("marker::skip_from_thread", THREAD_REASON),
                                      ("marker::skips", SKIP_REASON)])
                    self.assertEqual(events[-1]["ignored"], 2)
                    self.check_jq(result.stdout)
                else:
                    self.check_junit(result.stdout)

    def check_jq(self, stdout):
        picked = subprocess.run(
            ["jq", "-r", 'select(.event == "ignored") | .message'], input=stdout,
            capture_output=True, check=True).stdout.decode()
        self.assertEqual(picked, THREAD_REASON + "\n" + SKIP_REASON + "\n")

    def check_junit(self, document):
        self.assertTrue(xml_well_formed(document), document)
        suite = ElementTree.fromstring(document).find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("skipped"), suite.get("failures")),
                         ("2", "2", "0"))
        skipped = [(case.get("name"), case.find("skipped").get("message"))
                   for case in suite.iter("testcase")]
        self.assertEqual(skipped, [("skip_from_thread", THREAD_REASON), ("skips", SKIP_REASON)])

    def test_the_engines_junit_file_carries_the_reason(self):
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "report.xml"
            result = markers("--test-threads=1", "--exact", "marker::skips",
                             "marker::skip_from_thread", env=base_env(XML_OUTPUT_FILE=str(path)))
            self.assertEqual(result.status, 0, result)
            self.check_junit(path.read_bytes())

    def test_the_log_file_carries_the_reason(self):
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "log"
            markers("--exact", "marker::skips", "--logfile", str(path))
            self.assertEqual(path.read_bytes(), b"ignored: " + SKIP_REASON.encode() +
                             b" marker::skips\n")

    def test_a_skip_after_a_failure_fails(self):
        for fmt in FORMATS:
            with self.subTest(fmt=fmt):
                result = self.run_skips(fmt, "--exact", "marker::skip_after_failure")
                self.assertEqual(result.status, 101, result)
                self.assertIn(b"failed before the skip", result.stdout)
                self.assertNotIn(b"skipped after a failure", result.stdout)
        self.assertEqual(results(markers("--exact", "marker::skip_after_failure").stdout),
                         ["marker::skip_after_failure ... FAILED"])

    def test_a_skipped_check_counts_as_ignored_beside_others(self):
        result = markers("--test-threads=4", "skip", "passes")
        self.assertEqual(result.status, 101)
        self.assertTrue(normalise(result.stdout).endswith(
            summary(1, 1, ignored=2, filtered=len(listed()) - 4)), result)


class Discovery(BinaryTest):
    """What CTest gets: DEF_SOURCE_LINE on every test, the base check as a row's
    label. CMake 3.25 leaves custom properties out of --show-only=json-v1, so
    they are read back from the generated CTest files by a CMake script."""

    READER = """
string(ASCII 31 sep)
function(add_test name)
  file(APPEND "${OUT}" "${name}${sep}exists${sep}1\\n")
endfunction()
function(set_tests_properties name keyword)
  set(args "${ARGN}")
  list(LENGTH args count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} key)
    list(GET args ${j} value)
    file(APPEND "${OUT}" "${name}${sep}${key}${sep}${value}\\n")
  endforeach()
endfunction()
include("${TESTS}")
"""

    def properties(self, tests_file, directory):
        reader = Path(directory) / "reader.cmake"
        reader.write_text(self.READER)
        out = Path(directory) / "properties.txt"
        subprocess.run(["cmake", f"-DOUT={out}", f"-DTESTS={tests_file}", "-P", str(reader)],
                       check=True, capture_output=True)
        found = {}
        for line in out.read_text().splitlines():
            name, key, value = line.split("\x1f")
            found.setdefault(name, {})[key] = value
        return found

    def test_discovered_rows_carry_their_line_and_base(self):
        with tempfile.TemporaryDirectory() as directory:
            project = Path(directory) / "project"
            project.mkdir()
            (project / "CMakeLists.txt").write_text(f"""
cmake_minimum_required(VERSION 3.25)
project(discovery NONE)
include({os.environ["TALVO_SOURCE_DIR"]}/cmake/TalvoChecks.cmake)
add_executable(markers IMPORTED)
set_target_properties(markers PROPERTIES IMPORTED_LOCATION {MARKER_FIXTURE})
enable_testing()
talvo_discover_checks(markers)
""")
            build = Path(directory) / "build"
            subprocess.run(["cmake", "-S", str(project), "-B", str(build)], check=True,
                           capture_output=True)
            listing = subprocess.run(["ctest", "--test-dir", str(build), "-N", "-L",
                                      "^marker::doubles$"], check=True,
                                     capture_output=True).stdout.decode()
            self.assertEqual(re.findall(r"Test +#\d+: (\S+)", listing), DOUBLES)
            found = self.properties(build / "markers_checks_1_tests.cmake", directory)
        self.assertEqual(sorted(found), listed())
        events = json_events(in_format(MARKER_FIXTURE, "json", "--list").stdout)
        for event in events[1:-1]:
            with self.subTest(name=event["name"]):
                props = found[event["name"]]
                self.assertEqual(props["DEF_SOURCE_LINE"], "%s/%s:%d" % (
                    project, event["source_path"], event["start_line"]))
                self.assertEqual(props.get("LABELS"), event.get("base"))
        self.assertEqual(found[TYPES[1]]["LABELS"], "marker::holds_255")
        self.assertNotIn("LABELS", found["marker::passes"])

    def test_the_self_checks_point_at_their_source(self):
        # The project's own discovery of talvo_checks, generated when ctest started.
        tests_dir = Path(TALVO_CHECKS).parent / "tests"
        with tempfile.TemporaryDirectory() as directory:
            found = self.properties(tests_dir / "talvo_checks_checks_1_tests.cmake", directory)
        self.assertEqual(len(found), 3)
        for name, props in found.items():
            with self.subTest(name=name):
                path, line = props["DEF_SOURCE_LINE"].rsplit(":", 1)
                self.assertTrue(Path(path).is_absolute(), path)
                source_line = Path(path).read_text().splitlines()[int(line) - 1]
                self.assertIn(name.rsplit("::", 1)[1], source_line)


if __name__ == "__main__":
    unittest.main()
