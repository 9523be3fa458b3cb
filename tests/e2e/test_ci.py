"""What suites in CI ask of a run, through the CI fixture: retries with a
flaky outcome, in every format and both modes."""

import json
import os
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from harness import (FORMATS, SANITIZERS, BinaryTest, base_env, discovery_project,
                     experimental_env, format_args, in_format, json_events, normalise, results,
                     run, xml_well_formed)

CI_FIXTURE = os.environ.get("CI_FIXTURE", "")
MODES = ("thread", "process")


class Retries(BinaryTest):

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.counter = Path(self.directory.name) / "counter"

    def tearDown(self):
        self.directory.cleanup()

    def run_ci(self, *args, fmt="pretty", **settings):
        """The fixture's checks named by `args`, counting `flaky`'s runs afresh."""
        self.counter.unlink(missing_ok=True)
        env = experimental_env(CI_FIXTURE_COUNTER=str(self.counter), **settings)
        return run(CI_FIXTURE, *format_args(fmt), "--test-threads=1", "--exact", *args, env=env)

    def runs(self):
        return int(self.counter.read_text())

    # A check retried by the run's setting, and a table's row by its own.
    FLAKY = (("ci::flaky", {"TALVO_TEST_RETRIES": "2"}), ("ci::flaky_rows::counted", {}))

    def test_a_check_that_passes_on_its_third_attempt_is_flaky_in_every_format(self):
        for name, settings in self.FLAKY:
            for mode in MODES:
                for fmt in FORMATS:
                    with self.subTest(name=name, mode=mode, fmt=fmt):
                        result = self.run_ci(name, "ci::passes", fmt=fmt,
                                             TALVO_TEST_ISOLATION=mode, **settings)
                        self.assertEqual(result.status, 0, result)
                        self.assertEqual(self.runs(), 3)
                        self.check_flaky(fmt, result.stdout, name)

    def check_flaky(self, fmt, stdout, name):
        if fmt in ("pretty", "terse"):
            text = normalise(stdout).decode()
            if fmt == "pretty":
                self.assertEqual(results(stdout), [name + " ... ok (flaky: passed on attempt 3)",
                                                   "ci::passes ... ok"])
            # Each failed attempt's output under its number, then the summary's own line.
            for attempt in (1, 2):
                self.assertIn("---- %s attempt %d stdout ----\nattempt %d, run %d\n"
                              "thread sees attempt %d\n" % (name, attempt, attempt, attempt,
                                                            attempt), text)
            self.assertNotIn("attempt 3, run", text)
            self.assertIn("\nflaky:\n    %s\n\nflaky: 1 passed on a later attempt\n\n"
                          "test result: ok. 2 passed; 0 failed;" % name, text)
        elif fmt == "json":
            events = json_events(stdout)
            flaky = [e for e in events if e.get("name") == name and "event" in e
                     and e["event"] != "started"]
            self.assertEqual([(e["event"], e["attempts"], e["flaky"]) for e in flaky],
                             [("ok", 3, True)])
            self.check_earlier_attempts(flaky[0], ["failed on run 1", "failed on run 2"])
            passes = [e for e in events if e.get("name") == "ci::passes" and e["event"] == "ok"]
            self.assertNotIn("attempts", passes[0])
            self.assertNotIn("earlier_attempts", passes[0])
            self.assertEqual((events[-1]["event"], events[-1]["passed"], events[-1]["flaky"]),
                             ("ok", 2, 1))
        else:
            self.check_junit(stdout, "flakyFailure", ["failed on run 1", "failed on run 2"], name)

    def check_earlier_attempts(self, event, messages):
        """The event's earlier attempts: numbered in order, each with its message and output."""
        attempts = event["earlier_attempts"]
        self.assertEqual([(a["attempt"], a["message"]) for a in attempts],
                         list(enumerate(messages, 1)))
        for number, attempt in enumerate(attempts, 1):
            self.assertTrue(attempt["stdout"].startswith(
                "attempt %d, run %d\nthread sees attempt %d\n" % (number, number, number)),
                attempt)
            self.assertIn("panicked at", attempt["stdout"])
            self.assertIn(messages[number - 1] + "\n", attempt["stdout"])

    def check_junit(self, document, element, messages, name="ci::flaky"):
        self.assertTrue(xml_well_formed(document), document)
        case = next(c for c in ElementTree.fromstring(document).iter("testcase")
                    if c.get("classname") + "::" + c.get("name") == name)
        attempts = case.findall(element)
        self.assertEqual([a.get("message") for a in attempts], messages)
        for number, attempt in enumerate(attempts, 1):
            self.assertIn("attempt %d, run %d\n" % (number, number),
                          attempt.find("system-out").text)

    def test_a_check_that_fails_every_attempt_fails_once(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                result = self.run_ci("ci::flaky", TALVO_TEST_RETRIES="1",
                                     TALVO_TEST_ISOLATION=mode)
                self.assertEqual(result.status, 101, result)
                self.assertEqual(self.runs(), 2)
                self.assertEqual(results(result.stdout),
                                 ["ci::flaky ... FAILED (on all 2 attempts)"])
                self.assertIn(b"test result: FAILED. 0 passed; 1 failed;", result.stdout)
                self.assertNotIn(b"\nflaky:", result.stdout)
                junit = self.run_ci("ci::flaky", fmt="junit", TALVO_TEST_RETRIES="1",
                                    TALVO_TEST_ISOLATION=mode)
                self.check_junit(junit.stdout, "rerunFailure", ["failed on run 1"])
                # JSON with jq, as a pipeline reads it: the last attempt's output is the
                # event's, the one before it is the earlier attempt's.
                result = self.run_ci("ci::flaky", fmt="json", TALVO_TEST_RETRIES="1",
                                     TALVO_TEST_ISOLATION=mode)
                read = subprocess.run(
                    ["jq", "-c", 'select(.event == "failed" and .type == "test") | '
                     '[.attempts, .flaky, (.stdout | contains("run 2\n")), '
                     '[.earlier_attempts[] | [.attempt, .message, (.stdout | contains("run 1\n"))]]]'],
                    input=result.stdout, check=True, capture_output=True)
                self.assertEqual(json.loads(read.stdout),
                                 [2, False, True, [[1, "failed on run 1", True]]])

    def test_flaky_fails_the_run_when_asked(self):
        for value, status in (("1", 101), ("0", 0)):
            with self.subTest(value=value):
                result = self.run_ci("ci::flaky", TALVO_TEST_RETRIES="5",
                                     TALVO_TEST_FLAKY_FAILS=value)
                self.assertEqual(result.status, status, result)
                self.assertEqual(self.runs(), 3)
                verdict = b"FAILED" if status else b"ok"
                tail = b", which fails the run" if status else b""
                self.assertIn(b"flaky: 1 passed on a later attempt" + tail +
                              b"\n\ntest result: " + verdict + b". 1 passed; 0 failed;",
                              result.stdout)

    def test_without_retries_a_failure_is_final_and_the_report_unchanged(self):
        for settings in ({}, {"TALVO_TEST_RETRIES": "0"}):
            with self.subTest(settings=settings):
                result = self.run_ci("ci::flaky", "ci::passes", **settings)
                self.assertEqual(result.status, 101, result)
                self.assertEqual(self.runs(), 1)
                self.assertEqual(results(result.stdout),
                                 ["ci::flaky ... FAILED", "ci::passes ... ok"])
                self.assertNotIn(b"flaky:", result.stdout)
        # A check that passes at once is not run again, and is not flaky.
        result = self.run_ci("ci::passes", "--show-output", TALVO_TEST_RETRIES="3")
        self.assertEqual(result.stdout.count(b"attempt 1\n"), 1, result)

    def test_the_engines_junit_file_carries_the_attempts(self):
        path = Path(self.directory.name) / "report.xml"
        result = self.run_ci("ci::flaky", TALVO_TEST_RETRIES="2", XML_OUTPUT_FILE=str(path))
        self.assertEqual(result.status, 0, result)
        self.check_junit(path.read_bytes(), "flakyFailure", ["failed on run 1", "failed on run 2"])

    def test_bad_retries_fail_on_the_main_thread(self):
        for value in ["x", "-1", "1x", ""]:
            with self.subTest(value=value):
                result = run(CI_FIXTURE, env=base_env(TALVO_TEST_RETRIES=value))
                self.assertEqual((result.status, result.stdout), (101, b""), result)
                self.assertRegex(result.stderr, rb"panicked at [^\n]*\nTALVO_TEST_RETRIES is `" +
                                 re.escape(value.encode()) + rb"`, should be a number\.\n")


class SettingsAtRegistration(BinaryTest):

    def test_the_listing_shows_them_and_only_them(self):
        events = json_events(in_format(CI_FIXTURE, "json", "--list").stdout)
        listed = {e["name"]: e for e in events if e["type"] in ("test", "benchmark")}
        keys = ("timeout", "retries", "group", "group_limit", "threads")
        own = {name: {k: e[k] for k in keys if k in e} for name, e in listed.items()}
        self.assertEqual(own["ci::hangs_on_its_first_attempt"], {"timeout": 1, "retries": 1})
        self.assertEqual(own["ci::ignored_with_settings"], {"retries": 4, "threads": 2})
        self.assertEqual(listed["ci::ignored_with_settings"]["ignore_message"], "only listed")
        self.assertEqual(own["ci::must_fail_with_settings"], {"timeout": 9})
        self.assertEqual(own["ci::spans_pair_1"], {"group": "pair", "group_limit": 2})
        self.assertEqual(own["ci::spans_port_1"], {"group": "serial-port", "group_limit": 1})
        self.assertEqual(own["ci::spans_wide"], {"threads": 3})
        self.assertEqual(own["ci::bench_with_settings"],
                         {"group": "serial-port", "group_limit": 1, "threads": 2})
        self.assertEqual(listed["ci::bench_with_settings"]["type"], "benchmark")
        self.assertEqual(own["ci::passes"], {})
        # The table markers' settings, on each row's and each type's check.
        for base, labels, settings in (
                ("ci::flaky_rows", ("counted", "steady"),
                 {"timeout": 7, "retries": 2, "group": "rows", "group_limit": 1}),
                ("ci::plain_rows", ("0", "1"), {"threads": 2}),
                ("ci::typed_with_settings", ("int", "std::uint8_t"),
                 {"timeout": 4, "retries": 3, "group": "typed", "group_limit": 2})):
            for label in labels:
                name = base + "::" + label
                self.assertEqual((own[name], listed[name]["base"]), (settings, base), name)

    def test_a_time_limit_and_retries_of_its_own(self):
        # It hangs on its first attempt, past its own limit of a second, and
        # passes on its retry; no run-wide setting is given. Both modes.
        for mode in MODES:
            with self.subTest(mode=mode):
                result = run(CI_FIXTURE, "--exact", "ci::hangs_on_its_first_attempt",
                             "ci::must_fail_with_settings",
                             env=base_env(TALVO_TEST_ISOLATION=mode))
                self.assertEqual(result.status, 0, result)
                self.assertEqual(sorted(results(result.stdout)), [
                    "ci::hangs_on_its_first_attempt ... ok (flaky: passed on attempt 2)",
                    "ci::must_fail_with_settings ... ok"])
                self.assertIn(b"---- ci::hangs_on_its_first_attempt attempt 1 stdout ----",
                              result.stdout)
                # In JSON the attempt it was stopped in carries the runner's note.
                result = in_format(CI_FIXTURE, "json", "--exact", "ci::hangs_on_its_first_attempt",
                                   env=experimental_env(TALVO_TEST_ISOLATION=mode))
                event = next(e for e in json_events(result.stdout) if e.get("event") == "ok")
                self.assertEqual(event["earlier_attempts"][0]["message"], "timed out after 1s")

    def test_run_wide_retries_give_way_to_the_checks_own(self):
        # Its own retries (1) win over TALVO_TEST_RETRIES=0 and =5 alike.
        for value in ("0", "5"):
            with self.subTest(value=value):
                result = run(CI_FIXTURE, "--exact", "ci::hangs_on_its_first_attempt",
                             env=base_env(TALVO_TEST_RETRIES=value))
                self.assertEqual(result.status, 0, result)


class Groups(BinaryTest):
    """Groups and occupancy, observed from the spans the checks note."""

    OCCUPANCY = {"wide": 3}
    GROUPS = {"pair": 2, "port": 1}

    def spans(self, threads, mode):
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "spans"
            result = run(CI_FIXTURE, "spans", "--test-threads=%d" % threads,
                         env=base_env(CI_FIXTURE_SPANS=str(path), TALVO_TEST_ISOLATION=mode))
            self.assertEqual(result.status, 0, result)
            return path.read_text().split("\n")[:-1]

    def test_groups_and_occupancy_hold_whatever_the_thread_count(self):
        for threads in (1, 3, 4, 16):
            for mode in MODES:
                with self.subTest(threads=threads, mode=mode):
                    lines = self.spans(threads, mode)
                    self.assertEqual(len(lines), 22)
                    running = set()
                    for line in lines:
                        what, name = line.split(" ")
                        if what == "start":
                            running.add(name)
                        else:
                            running.remove(name)
                        # A check wider than the run occupies all of its threads.
                        occupied = sum(min(self.OCCUPANCY.get(n, 1), threads) for n in running)
                        self.assertLessEqual(occupied, threads, lines)
                        for group in self.GROUPS:
                            count = sum(1 for n in running if n.startswith(group + "_"))
                            self.assertLessEqual(count, self.GROUPS[group], lines)
                    self.assertEqual(running, set())


class CtestProperties(BinaryTest):

    def test_discovery_maps_the_settings_to_ctest(self):
        with tempfile.TemporaryDirectory() as directory:
            _, build = discovery_project(directory, "ci", CI_FIXTURE, "talvo_discover_checks(ci)")
            shown = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"],
                                   check=True, capture_output=True)
            ran = subprocess.run(["ctest", "--test-dir", str(build), "-R", "^ci::spans_", "-j4"],
                                 capture_output=True)
        tests = {t["name"]: {p["name"]: p["value"] for p in t["properties"]}
                 for t in json.loads(shown.stdout)["tests"]}
        keys = ("TIMEOUT", "PROCESSORS", "RESOURCE_LOCK")
        own = {name: {k: v for k, v in props.items() if k in keys} for name, props in tests.items()}
        self.assertEqual(own["ci::hangs_on_its_first_attempt"], {"TIMEOUT": 1.0})
        self.assertEqual(own["ci::must_fail_with_settings"], {"TIMEOUT": 9.0})
        self.assertEqual(own["ci::spans_wide"], {"PROCESSORS": 3})
        self.assertEqual(own["ci::spans_port_1"], {"RESOURCE_LOCK": ["serial-port"]})
        # A group of two at once has no CTest lock.
        self.assertEqual(own["ci::spans_pair_1"], {})
        self.assertEqual(own["ci::passes"], {})
        for name, props in (("ci::flaky_rows::counted", {"TIMEOUT": 7.0, "RESOURCE_LOCK": ["rows"]}),
                            ("ci::plain_rows::1", {"PROCESSORS": 2}),
                            ("ci::typed_with_settings::std::uint8_t", {"TIMEOUT": 4.0})):
            self.assertEqual(own[name], props, name)
        self.assertIn(b"100% tests passed, 0 tests failed out of 11", ran.stdout, ran)


class TempDirs(BinaryTest):

    def test_each_check_has_its_own_removed_when_it_passes_kept_when_it_fails(self):
        # Under TEST_TMPDIR when set, else TMPDIR; in both modes and formats.
        for mode in MODES:
            for root_setting in ("TEST_TMPDIR", "TMPDIR"):
                for fmt in FORMATS:
                    with self.subTest(mode=mode, root=root_setting, fmt=fmt), \
                            tempfile.TemporaryDirectory() as directory:
                        root = Path(directory) / "root"
                        root.mkdir()
                        dirs_file = Path(directory) / "dirs"
                        settings = {root_setting: str(root), "CI_FIXTURE_DIRS": str(dirs_file),
                                    "TALVO_TEST_ISOLATION": mode}
                        if mode == "process":
                            settings["CI_FIXTURE_IN_WORKER"] = "1"
                        result = run(CI_FIXTURE, *format_args(fmt), "temp_dir",
                                     env=experimental_env(**settings))
                        self.assertEqual(result.status, 101, result)
                        dirs = dict(line.split(" ", 1)
                                    for line in dirs_file.read_text().splitlines())
                        self.assertEqual(sorted(dirs), ["fails", "passes", "passes_too"])
                        self.assertEqual(len(set(dirs.values())), 3)
                        for name, path in dirs.items():
                            self.assertEqual(Path(path).parent, root)
                            self.assertEqual(Path(path).exists(), name == "fails")
                        kept = Path(dirs["fails"])
                        self.assertEqual((kept / "left.txt").read_text(), "left by fails\n")
                        note = "note: its temporary directory is kept: " + str(kept)
                        self.assertIn(note.encode(), result.stdout.replace(b"\\n", b"\n"))
                        self.assertEqual(result.stdout.count(b"temporary directory is kept"), 1)

    def test_a_retried_attempt_keeps_its_own(self):
        with tempfile.TemporaryDirectory() as directory:
            dirs_file = Path(directory) / "dirs"
            result = run(CI_FIXTURE, "--exact", "ci::temp_dir_fails", env=base_env(
                TEST_TMPDIR=directory, CI_FIXTURE_DIRS=str(dirs_file), TALVO_TEST_RETRIES="1"))
            self.assertEqual(result.status, 101, result)
            paths = [line.split(" ", 1)[1] for line in dirs_file.read_text().splitlines()]
            self.assertEqual(len(set(paths)), 2)
            self.assertTrue(all(Path(p).is_dir() for p in paths))

    def test_a_directory_that_cannot_be_made_fails_the_check_that_asked(self):
        result = run(CI_FIXTURE, "--exact", "ci::temp_dir_passes",
                     env=base_env(TEST_TMPDIR="/nonexistent/root"))
        self.assertEqual(result.status, 101, result)
        self.assertIn(b"cannot create the check's temporary directory under "
                      b"\"/nonexistent/root\": Os { code: 2, kind: NotFound", result.stdout)


class SanitizerFindings(BinaryTest):
    """A finding the sanitizer goes on from fails the check it was found in."""

    CASES = [("undefined", "ci::sanitizer_undefined_behaviour", "UndefinedBehaviorSanitizer",
              b"runtime error: signed integer overflow"),
             ("thread", "ci::sanitizer_data_race", "ThreadSanitizer",
              b"WARNING: ThreadSanitizer: data race")]

    def test_the_check_that_was_running_fails_with_a_note(self):
        cases = [c for c in self.CASES if c[0] in SANITIZERS.split(",")]
        if not cases:
            self.skipTest("needs a build with UndefinedBehaviorSanitizer or ThreadSanitizer")
        for sanitizer, check, name, report in cases:
            for mode in MODES:
                with self.subTest(sanitizer=sanitizer, mode=mode), \
                        tempfile.TemporaryDirectory() as directory:
                    path = Path(directory) / "report.xml"
                    result = run(CI_FIXTURE, "--test-threads=1", "--exact", check, "ci::passes",
                                 env=base_env(TALVO_TEST_ISOLATION=mode,
                                              XML_OUTPUT_FILE=str(path)))
                    # ThreadSanitizer ends a process it warned in with its own status.
                    self.assertIn(result.status, (101, 66) if sanitizer == "thread" else (101,),
                                  result)
                    self.assertEqual(sorted(results(result.stdout)),
                                     sorted([check + " ... FAILED", "ci::passes ... ok"]))
                    # Its report is the check's output.
                    failures = result.stdout.split(b"\nfailures:\n")[1]
                    self.assertIn(report, failures)
                    cases_by_name = {c.get("classname") + "::" + c.get("name"): c
                                     for c in ElementTree.fromstring(path.read_bytes())
                                     .iter("testcase")}
                    self.assertEqual(cases_by_name[check].find("failure").get("message"),
                                     name + " reported a finding while the check ran; its "
                                     "report is in the check's output")


if __name__ == "__main__":
    unittest.main()
