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

from harness import (FORMATS, TALVO_CHECKS, UNSTABLE, BinaryTest, base_env, discovery_project,
                     experimental_env, in_format, json_events, names_run, normalise,
                     registry_size, results, run, summary, xml_well_formed)

MARKER_FIXTURE = os.environ.get("MARKER_FIXTURE", "")
MANY_FIXTURE = os.environ.get("MANY_FIXTURE", "")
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
        self.assertTrue(out.endswith(summary(10, 1, filtered=registry_size(MARKER_FIXTURE) - 11)), out)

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

    def test_a_label_function_that_raises_fails_on_the_main_thread(self):
        # An exception names the table and the row, as the marker's failure;
        # a failure is reported where it was raised, as before main.
        cases = [("throw", rb"marker_fixture\.cpp:\d+:\d+:\n"
                           rb"the label function of `marker::labelled` threw for row 1: uncaught "
                           rb"exception of type `std::runtime_error`: no label for two\n"),
                 ("fail", rb"marker_fixture\.cpp:\d+:\d+:\nno label for two\n")]
        for raises, message in cases:
            for args in ([], ["--list"], ["--format=json", *UNSTABLE]):
                with self.subTest(raises=raises, args=args):
                    result = markers(*args, env=experimental_env(MARKER_FIXTURE_LABEL_RAISES=raises))
                    self.assertEqual((result.status, result.stdout), (101, b""), result)
                    self.assertRegex(result.stderr, rb"\A\nthread 'main' \(\d+\) panicked at "
                                     rb"runner/fixture/" + message + rb"note: run with ")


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
                        summary(0, 0, ignored=2, filtered=registry_size(MARKER_FIXTURE) - 2)))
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

    def test_a_benchmark_that_skips_is_ignored_when_measured(self):
        result = markers("--bench", "--exact", "marker::skips_measuring")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(results(result.stdout),
                         ["marker::skips_measuring ... ignored, nothing to measure here"])

    def test_a_skip_in_a_worker_process_is_ignored_too(self):
        env = base_env(TALVO_TEST_ISOLATION="process")
        self.assertEqual(results(markers("--test-threads=1", "skip", "--skip", "measuring",
                                         env=env).stdout), [
            "marker::skip_after_failure ... FAILED",
            "marker::skip_from_thread ... ignored, " + THREAD_REASON,
            "marker::skips ... ignored, " + SKIP_REASON])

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

    def test_the_skip_status_marks_a_run_of_skips_alone(self):
        # The status engines tell from a pass: only when nothing passed or
        # failed and a check skipped itself; in both modes.
        cases = [(["marker::skips"], 77), (["marker::skips", "marker::skip_from_thread"], 77),
                 (["marker::skips", "marker::passes"], 0),
                 (["marker::skips", "marker::skip_after_failure"], 101),
                 (["marker::passes"], 0), (["no such check"], 0)]
        for names, status in cases:
            for mode in ("thread", "process"):
                with self.subTest(names=names, mode=mode):
                    result = markers("--exact", *names, env=base_env(
                        TALVO_TEST_SKIP_STATUS="77", TALVO_TEST_ISOLATION=mode))
                    self.assertEqual(result.status, status, result)
        self.assertEqual(markers("--exact", "marker::skips").status, 0)

    def test_a_bad_skip_status_fails_on_the_main_thread(self):
        for value in ["0", "101", "256", "x", "-1", ""]:
            with self.subTest(value=value):
                result = markers(env=base_env(TALVO_TEST_SKIP_STATUS=value))
                self.assertEqual((result.status, result.stdout), (101, b""), result)
                self.assertIn(b"TALVO_TEST_SKIP_STATUS is `" + value.encode() +
                              b"`, should be a number from 1 to 255 other than 101.\n",
                              result.stderr)

    def test_a_skip_after_a_failure_fails(self):
        for fmt in FORMATS:
            with self.subTest(fmt=fmt):
                result = self.run_skips(fmt, "--exact", "marker::skip_after_failure")
                self.assertEqual(result.status, 101, result)
                self.assertIn(b"failed before the skip", result.stdout)
                self.assertNotIn(b"skipped after a failure", result.stdout)
        self.assertEqual(results(markers("--exact", "marker::skip_after_failure").stdout),
                         ["marker::skip_after_failure ... FAILED"])

    def test_a_skip_in_an_after_result_action_is_ignored_unless_one_failed(self):
        for mode in ("thread", "process"):
            with self.subTest(mode=mode):
                result = markers("--test-threads=1", "after_its_result",
                                 env=base_env(TALVO_TEST_ISOLATION=mode))
                self.assertEqual(result.status, 101, result.stderr)
                self.assertEqual(results(result.stdout), [
                    "marker::fails_then_ignores_after_its_result ... FAILED",
                    "marker::ignores_after_its_result ... ignored, decided after the check"])

    def test_a_skipped_check_counts_as_ignored_beside_others(self):
        result = markers("--test-threads=4", "skip", "passes")
        self.assertEqual(result.status, 101)
        # The benchmark runs once as a check, and skips too.
        self.assertTrue(normalise(result.stdout).endswith(
            summary(1, 1, ignored=3, filtered=registry_size(MARKER_FIXTURE) - 5)), result)


class Repeat(BinaryTest):
    """TALVO_TEST_REPEAT: `counted` fails on its third run, `passes` never."""

    def run_rounds(self, fmt, repeat, *args):
        with tempfile.TemporaryDirectory() as directory:
            counter = Path(directory) / "count"
            env = experimental_env(TALVO_TEST_REPEAT=repeat, MARKER_FIXTURE_COUNTER=str(counter))
            result = in_format(MARKER_FIXTURE, fmt, "--test-threads=1", *args, "--exact",
                               "marker::counted", "marker::passes", env=env)
            runs = int(counter.read_text())
        return result, runs

    def test_five_rounds_in_every_format(self):
        for fmt in FORMATS:
            with self.subTest(fmt=fmt):
                result, runs = self.run_rounds(fmt, "5")
                self.assertEqual((result.status, runs), (101, 5), result)
                out = result.stdout
                if fmt == "pretty":
                    self.assertEqual(re.findall(rb"\nround (\d) of 5\n", out),
                                     [b"1", b"2", b"3", b"4", b"5"])
                    round_three = out.split(b"round 3 of 5\n")[1].split(b"\n\n")[0]
                    self.assertEqual(round_three, b"test marker::counted ... FAILED\n"
                                                  b"test marker::passes ... ok")
                    self.assertEqual(out.count(b"FAILED\n"), 1)
                    self.assertTrue(normalise(out).endswith(
                        summary(9, 1, filtered=registry_size(MARKER_FIXTURE) - 2)), result)
                elif fmt == "terse":
                    self.assertIn(b"\nround 3 of 5\nmarker::counted --- FAILED\n. 2/2\n", out)
                    self.assertEqual(out.count(b"\nround "), 5)
                elif fmt == "json":
                    events = json_events(out)
                    rounds = [e["round"] for e in events if e.get("event") == "round"]
                    self.assertEqual(rounds, [1, 2, 3, 4, 5])
                    failed = subprocess.run(
                        ["jq", "-c", 'select(.event == "failed" and .type == "test") | '
                         '[.name, .round]'], input=out, capture_output=True,
                        check=True).stdout
                    self.assertEqual(failed, b'["marker::counted",3]\n')
                    results_ = [e for e in events if e["type"] == "test" and
                                e["event"] in ("ok", "failed")]
                    self.assertEqual(len(results_), 10)
                    self.assertEqual((events[0]["test_count"], events[-1]["passed"],
                                      events[-1]["failed"]), (2, 9, 1))
                else:
                    self.assertTrue(xml_well_formed(out), out)
                    suite = ElementTree.fromstring(out).find("testsuite")
                    self.assertEqual((suite.get("tests"), suite.get("failures")), ("10", "1"))
                    cases = [(c.get("name"), c.get("round"), c.find("failure") is not None)
                             for c in suite.iter("testcase")]
                    self.assertEqual(cases, [(name, str(n), name == "counted" and n == 3)
                                             for n in range(1, 6)
                                             for name in ("counted", "passes")])

    def test_until_fail_stops_after_the_failing_round(self):
        for fmt in FORMATS:
            with self.subTest(fmt=fmt):
                result, runs = self.run_rounds(fmt, "until-fail:5")
                self.assertEqual((result.status, runs), (101, 3), result)
                if fmt == "pretty":
                    self.assertEqual(re.findall(rb"\nround (\d) of at most 5\n", result.stdout),
                                     [b"1", b"2", b"3"])
                    self.assertTrue(normalise(result.stdout).endswith(
                        summary(5, 1, filtered=registry_size(MARKER_FIXTURE) - 2)), result)
                elif fmt == "json":
                    self.assertEqual(json_events(result.stdout)[-1]["passed"], 5)
                elif fmt == "junit":
                    self.assertTrue(xml_well_formed(result.stdout))

    def test_until_fail_without_a_failure_runs_every_round(self):
        result, runs = self.run_rounds("pretty", "until-fail:2")
        self.assertEqual((result.status, runs), (0, 2), result)

    def test_each_round_has_its_own_seed_and_order(self):
        env = experimental_env(TALVO_TEST_REPEAT="3")
        result = markers(*UNSTABLE, "--shuffle-seed", "9", "--test-threads=1", "doubles", env=env)
        seeds = re.findall(rb"\nround \d of 3 \(shuffle seed: (\d+)\)\n", result.stdout)
        self.assertEqual(seeds, [b"9", b"10", b"11"])
        rounds = result.stdout.split(b"\nround ")[1:]
        orders = [names_run(b"\n" + text.split(b"\n\n")[0]) for text in rounds]
        for seed, order in zip((9, 10, 11), orders):
            alone = markers(*UNSTABLE, "--shuffle-seed", str(seed), "--test-threads=1",
                            "doubles", env=experimental_env())
            self.assertEqual(order, names_run(alone.stdout))
        self.assertNotEqual(orders[0], orders[1])

    def test_one_round_reports_as_an_unrepeated_run(self):
        plain = markers("--test-threads=1", "doubles")
        once = markers("--test-threads=1", "doubles", env=base_env(TALVO_TEST_REPEAT="1"))
        self.assertEqual(normalise(once.stdout), normalise(plain.stdout))

    def test_bad_values_fail_on_the_main_thread(self):
        for value in ["0", "x", "-1", "2x", "until-fail", "until-fail:", "until-fail:0",
                      "until-fail:x", " 3"]:
            with self.subTest(value=value):
                result = markers(env=base_env(TALVO_TEST_REPEAT=value))
                self.assertEqual((result.status, result.stdout), (101, b""), result)
                self.assertRegex(result.stderr, (
                    rb"^\nthread 'main' \(\d+\) panicked at [^\n]*:\d+:\d+:\n"
                    rb"TALVO_TEST_REPEAT is `" + re.escape(value.encode()) +
                    rb"`, should be a positive integer or `until-fail:` and a positive "
                    rb"integer\.\n"))


class Discovery(BinaryTest):
    """What CTest gets: DEF_SOURCE_LINE on every test, the base check as a row's
    label. CMake 3.25 leaves custom properties out of --show-only=json-v1, so
    they are read back from the generated CTest files by a CMake script."""

    READER = """
string(ASCII 31 sep)
function(add_test name)
  file(APPEND "${OUT}" "${name}${sep}exists${sep}1\\n")
endfunction()
# ARGVn keep each argument whole, semicolons and all.
function(set_tests_properties name keyword)
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 2 ${last} 2)
    math(EXPR j "${i} + 1")
    file(APPEND "${OUT}" "${name}${sep}${ARGV${i}}${sep}${ARGV${j}}\\n")
  endforeach()
endfunction()
include("${TESTS}")
"""

    def properties(self, tests_file, directory):
        reader = Path(directory) / "reader.cmake"
        reader.write_text(self.READER)
        out = Path(directory) / "properties.txt"
        out.unlink(missing_ok=True)
        subprocess.run(["cmake", f"-DOUT={out}", f"-DTESTS={tests_file}", "-P", str(reader)],
                       check=True, capture_output=True)
        found = {}
        for line in out.read_text().splitlines():
            name, key, value = line.split("\x1f")
            found.setdefault(name, {})[key] = value
        return found

    def test_discovered_rows_carry_their_line_and_base(self):
        with tempfile.TemporaryDirectory() as directory:
            project, build = discovery_project(
                directory, "markers", MARKER_FIXTURE,
                "talvo_discover_checks(markers PROPERTIES LABELS unit)")
            listing = subprocess.run(["ctest", "--test-dir", str(build), "-N", "-L",
                                      "^marker::doubles$"], check=True,
                                     capture_output=True).stdout.decode()
            self.assertEqual(re.findall(r"Test +#\d+: (\S+)", listing), DOUBLES)
            found = self.properties(build / "markers_checks_1_tests.cmake", directory)
        self.assertEqual(sorted(found), listed())
        events = json_events(in_format(MARKER_FIXTURE, "json", "--list").stdout)
        for event in [e for e in events if e["type"] == "test"]:
            with self.subTest(name=event["name"]):
                props = found[event["name"]]
                self.assertEqual(props["DEF_SOURCE_LINE"], "%s/%s:%d" % (
                    project, event["source_path"], event["start_line"]))
                # The caller's label, and a row's base check besides.
                self.assertEqual(props["LABELS"], ";".join(
                    ["unit"] + ([event["base"]] if "base" in event else [])))
        self.assertEqual(found[TYPES[1]]["LABELS"], "unit;marker::holds_255")
        self.assertEqual(found["marker::passes"]["LABELS"], "unit")

    def test_ctest_reads_a_skip_at_run_time_as_skipped(self):
        # In both modes; the caller's skip code is the one the runner uses.
        cases = [("", "77", {}), ("SKIP_RETURN_CODE 9", "9", {}),
                 ("", "77", {"TALVO_TEST_ISOLATION": "process"})]
        for properties, code, extra in cases:
            with self.subTest(properties=properties, env=extra), \
                    tempfile.TemporaryDirectory() as directory:
                _, build = discovery_project(
                    directory, "markers", MARKER_FIXTURE,
                    f"talvo_discover_checks(markers PROPERTIES LABELS unit {properties})")
                ran = subprocess.run(
                    ["ctest", "--test-dir", str(build), "-R",
                     "^marker::(skips|skip_from_thread|passes|skip_after_failure)$"],
                    capture_output=True, env=base_env(**extra)).stdout.decode()
                verdicts = dict(re.findall(r"Test +#\d+: (\S+) \.+\** *(\w+)", ran))
                self.assertEqual(verdicts, {
                    "marker::passes": "Passed", "marker::skip_after_failure": "Failed",
                    "marker::skip_from_thread": "Skipped", "marker::skips": "Skipped"}, ran)
                found = self.properties(build / "markers_checks_1_tests.cmake", directory)
                self.assertEqual(found["marker::skips"]["ENVIRONMENT_MODIFICATION"],
                                 "TALVO_TEST_SKIP_STATUS=set:" + code)

    def test_a_large_registry_is_discovered_whole(self):
        # Two discoveries of one large registry, with and without the options,
        # read back as CTest holds them (names, commands, directories, labels,
        # disabled tests) and from the generated files (source lines).
        count = 10000
        env = base_env(MANY_FIXTURE_CHECKS=str(count))
        with tempfile.TemporaryDirectory() as directory:
            elsewhere = Path(directory) / "elsewhere"
            elsewhere.mkdir()
            project, build = discovery_project(directory, "many", MANY_FIXTURE, f"""
talvo_discover_checks(many)
talvo_discover_checks(many TEST_PREFIX "p;[x]=] " EXTRA_ARGS --test-threads=1 "a;b"
                      WORKING_DIRECTORY {elsewhere} PROPERTIES LABELS "unit;fast" TIMEOUT 7
                      ENVIRONMENT_MODIFICATION MANY_FIXTURE_X=set:1)""", env=env)
            shown = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"],
                                   check=True, capture_output=True, env=env)
            tests = json.loads(shown.stdout)["tests"]
            files = [self.properties(build / f"many_checks_{n}_tests.cmake", directory)
                     for n in (1, 2)]
            # The table's rows, and the names CTest's script syntax could take apart.
            ran = subprocess.run(["ctest", "--test-dir", str(build), "-R",
                                  "many::(rows|special)::", "-j4"], capture_output=True, env=env)
        events = json_events(in_format(MANY_FIXTURE, "json", "--list",
                                       env=experimental_env(MANY_FIXTURE_CHECKS=str(count))).stdout)
        listing = {e["name"]: e for e in events if e["type"] == "test"}
        line_end = "many::special::line\nend"
        self.assertIn(line_end, listing)
        self.assertIn(b"skipped a check whose name holds a line end", shown.stderr)
        kept = sorted(name for name in listing if name != line_end)
        self.assertEqual(len(kept), count + 14)
        prefix = "p;[x]=] "
        self.assertEqual([t["name"] for t in tests], kept + [prefix + name for name in kept])
        self.assertEqual(sorted(files[0]), kept)
        self.assertEqual(sorted(files[1]), [prefix + name for name in kept])
        nothing_ran = ['running 0 tests|"test_count": 0|tests="0"']
        for test in tests:
            given = test["name"].startswith(prefix)
            name = test["name"][len(prefix):] if given else test["name"]
            event = listing[name]
            props = {p["name"]: p["value"] for p in test["properties"]}
            expected_props = {
                "FAIL_REGULAR_EXPRESSION": nothing_ran,
                "WORKING_DIRECTORY": str(elsewhere) if given else os.path.realpath(build)}
            labels = (["fast", "unit"] if given else []) + ([event["base"]] if "base" in event
                                                            else [])
            if labels:
                expected_props["LABELS"] = sorted(labels)
            if given:
                expected_props["TIMEOUT"] = 7.0
            # A skip at run time is CTest's skip; the caller's changes kept.
            expected_props["SKIP_RETURN_CODE"] = 77
            expected_props["ENVIRONMENT_MODIFICATION"] = (
                ["TALVO_TEST_SKIP_STATUS=set:77"] + (["MANY_FIXTURE_X=set:1"] if given else []))
            if event["ignore"]:
                expected_props["DISABLED"] = True
            self.assertEqual(props, expected_props, test["name"])
            self.assertEqual(test["command"],
                             [MANY_FIXTURE, *(["--test-threads=1", "a;b"] if given else []),
                              "--exact", name])
            source = files[1 if given else 0][test["name"]]["DEF_SOURCE_LINE"]
            self.assertEqual(source, "%s/%s:%d" % (project, event["source_path"],
                                                   event["start_line"]))
        # 10 rows, and 12 special names, in each discovery.
        self.assertIn(b"100% tests passed, 0 tests failed out of 44", ran.stdout, ran)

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
