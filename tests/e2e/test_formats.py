"""The terse, JSON-lines and JUnit reports, and the listing in every format."""

import unittest
import xml.etree.ElementTree as ElementTree

from harness import (CHECK_FIXTURE, FIXTURE_PATH, FORMATS, SOURCE_DIR, STORAGE_FULL, TALVO_CHECKS,
                     UNSTABLE, WEIRD, XML_SPECIALS, BinaryTest, base_env, blank_positions, colours,
                     experimental_env, fixture_in, header, in_format, json_events, json_pairs,
                     normalise, registry_size, report, run, run_in_terminal, summary,
                     xml_well_formed)

# The check that fails once its result is out: its report goes to standard error.
LATE_FAILURE = report(b"fixture::fails_after_success", FIXTURE_PATH,
                      b"failure after the result was sent", note=False)


def keys(event):
    return [key for key, _ in event]


def results_of(events):
    return {dict(e)["name"]: e for e in events
            if dict(e)["type"] == "test" and dict(e)["event"] not in ("started", "timeout")}


class EveryFormat(BinaryTest):
    """The paths all four writers share, through one loop over the formats."""

    def test_all_pass_report_byte_for_byte(self):
        self.assertApprovedInEveryFormat("all_pass", TALVO_CHECKS, "--test-threads=1", status=0)

    def test_failing_run_byte_for_byte(self):
        # The whole fixture on one thread: every way a check fails, passes and
        # ignored checks between them, and the terse counter at every width.
        # The fixture's lines are stable, so the failures keep line:column.
        self.assertApprovedInEveryFormat("fixture_run", CHECK_FIXTURE, "--test-threads=1",
                                         status=101, stderr=LATE_FAILURE, locations=False)

    def test_shown_output_byte_for_byte(self):
        # Passing output beside failures: invalid UTF-8, XML specials, a child
        # thread's line, and the filtered-out count.
        self.assertApprovedInEveryFormat("fixture_show_output", CHECK_FIXTURE,
                                         "--test-threads=1", "--skip", "many", "--show-output",
                                         status=101, stderr=LATE_FAILURE, locations=False)

    def test_listing_byte_for_byte(self):
        covered = []
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                result = in_format(TALVO_CHECKS, fmt, "--list")
                self.assertEqual(result.status, 0, result)
                # JUnit has no listing form of its own.
                golden = "pretty" if fmt == "junit" else fmt
                self.assertApproved(blank_positions(result.stdout), f"{golden}/list.txt")
                covered.append(fmt)
        self.assertEqual(covered, FORMATS)

    def test_listing_that_matches_nothing(self):
        empty = {
            "pretty": b"0 tests, 0 benchmarks\n",
            "terse": b"",
            "json": b'{ "type": "suite", "event": "discovery" }\n'
                    b'{ "type": "suite", "event": "completed", "tests": 0, "benchmarks": 0, '
                    b'"total": 0, "ignored": 0 }\n',
            "junit": b"0 tests, 0 benchmarks\n",
        }
        self.assertEqual(list(empty), FORMATS)
        for fmt, text in empty.items():
            with self.subTest(format=fmt):
                result = fixture_in(fmt, "--list", "no-such-check")
                self.assertOutput(result, 0, text, b"")

    def test_listing_never_shuffles_or_colours(self):
        plain = run(CHECK_FIXTURE, "--list").stdout
        covered = []
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                result = fixture_in(fmt, "--list", "--shuffle-seed", "7", "--color=always",
                                    env=experimental_env(TERM="xterm-256color"))
                self.assertEqual(result.status, 0, result)
                self.assertNotIn(b"\x1b", result.stdout)
                if fmt == "json":
                    names = [e["name"] for e in json_events(result.stdout)[1:-1]]
                    self.assertEqual(names, [l.rsplit(": ", 1)[0]
                                             for l in plain.decode().splitlines()[:-2]])
                elif fmt == "terse":
                    self.assertEqual(result.stdout, b"".join(plain.splitlines(True)[:-2]))
                else:
                    self.assertEqual(result.stdout, plain)
                covered.append(fmt)
        self.assertEqual(covered, FORMATS)

    def test_write_error_on_full_device(self):
        covered = []
        for fmt in FORMATS:
            for what in (["--test-threads=1"], ["--list"]):
                with self.subTest(format=fmt, args=what):
                    with open("/dev/full", "wb") as full:
                        result = fixture_in(fmt, "--exact", "fixture::passes", *what, stdout=full)
                    self.assertEqual(result.status, 101, result)
                    self.assertEqual(result.stderr, STORAGE_FULL)
            covered.append(fmt)
        self.assertEqual(covered, FORMATS)


class Terse(BinaryTest):
    def test_progress_counter_every_87_results(self):
        result = run(CHECK_FIXTURE, "many", "--test-threads=1", "-q")
        dots = b"." * 87
        self.assertOutput(result, 0,
                          header(200) + dots + b" 87/200\n" + dots + b" 174/200\n" + b"." * 26
                          + summary(200, 0, filtered=registry_size() - 200), b"")

    def test_failure_as_first_result_has_no_counter_before_it(self):
        name = b"fixture::assert_fails"
        result = run(CHECK_FIXTURE, "--exact", name.decode(), "fixture::passes",
                     "--test-threads=1", "-q")
        block = report(name, FIXTURE_PATH, b"assertion failed: ready")
        self.assertOutput(
            result, 101,
            header(2) + name + b" --- FAILED\n."
            + b"\nfailures:\n\n---- " + name + b" stdout ----\n" + block + b"\n"
            + b"\nfailures:\n    " + name + b"\n"
            + summary(1, 1, filtered=registry_size() - 2), b"")

    def test_time_limit_failure_alone_still_opens_the_failures_section(self):
        name = b"fixture::sleeps_150ms"
        result = run(CHECK_FIXTURE, *UNSTABLE, "--ensure-time", "--exact",
                     name.decode(), "-q", env=experimental_env())
        self.assertOutput(result, 101,
                          header(1) + name + b" --- FAILED\n\nfailures:\n\nfailures:\n"
                          + summary(0, 1, filtered=registry_size() - 1), b"")

    def test_shown_output_and_ignored_results(self):
        result = run(CHECK_FIXTURE, "--exact", "fixture::prints_passes", "fixture::sleeps_61s",
                     "--test-threads=1", "--format", "terse", "--show-output")
        self.assertOutput(
            result, 0,
            header(2) + b".i"
            + b"\nsuccesses:\n\n---- fixture::prints_passes stdout ----\n"
            + b"hello stdout\nhello stderr\n\n"
            + b"\nsuccesses:\n    fixture::prints_passes\n"
            + summary(1, 0, ignored=1, filtered=registry_size() - 2), b"")

    def test_colour_on_a_terminal(self):
        codes, reset = colours("xterm-256color")
        green, red, yellow = codes[2], codes[1], codes[3]
        status, out = run_in_terminal(
            CHECK_FIXTURE, "--exact", "fixture::passes", "fixture::sleeps_61s",
            "fixture::assert_fails", "--test-threads=1", "-q",
            env=base_env(TERM="xterm-256color"))
        self.assertEqual(status, 101)
        self.assertIn(b"fixture::assert_fails --- " + red + b"FAILED" + reset + b"\n"
                      + green + b"." + reset + yellow + b"i" + reset + b"\n", out)


class JsonLines(BinaryTest):
    def run_json(self, *args, status=None):
        result = fixture_in("json", *args)
        if status is not None:
            self.assertEqual(result.status, status, result)
        return result, json_pairs(result.stdout)

    def test_events_keys_and_escaping(self):
        _, events = self.run_json(
            "--exact", "fixture::overflow_add", "fixture::fails_after_success", WEIRD,
            "fixture::sleeps_61s", "fixture::prints_passes", "--test-threads=1", status=101)
        names = ["fixture::fails_after_success", "fixture::overflow_add",
                 "fixture::prints_passes", "fixture::sleeps_61s", WEIRD]
        self.assertEqual(events[0], [("type", "suite"), ("event", "started"), ("test_count", 5)])
        for i, name in enumerate(names):
            with self.subTest(check=name):
                self.assertEqual(events[1 + 2 * i],
                                 [("type", "test"), ("event", "started"), ("name", name)])
                self.assertEqual(keys(events[2 + 2 * i])[:3], ["type", "name", "event"])
        self.assertEqual(keys(events[-1]), ["type", "event", "passed", "failed", "ignored",
                                            "measured", "filtered_out", "exec_time"])
        self.assertEqual(dict(events[-1]) | {"exec_time": 0}, {
            "type": "suite", "event": "failed", "passed": 2, "failed": 2, "ignored": 1,
            "measured": 0, "filtered_out": registry_size() - 5, "exec_time": 0})

        results = results_of(events)
        self.assertEqual(results["fixture::fails_after_success"], [
            ("type", "test"), ("name", "fixture::fails_after_success"), ("event", "failed"),
            ("message", "panicked after reporting success")])
        self.assertEqual(results["fixture::sleeps_61s"],
                         [("type", "test"), ("name", "fixture::sleeps_61s"), ("event", "ignored")])
        # A passing check's output stays hidden without --show-output.
        self.assertEqual(keys(results["fixture::prints_passes"]), ["type", "name", "event"])
        failed = dict(results["fixture::overflow_add"])
        self.assertEqual(keys(results["fixture::overflow_add"]),
                         ["type", "name", "event", "stdout"])
        self.assertEqual(normalise(failed["stdout"].encode()), report(
            b"fixture::overflow_add", FIXTURE_PATH, b"attempt to add with overflow", note=False))

    def test_stdout_field_with_show_output(self):
        _, events = self.run_json("--exact", "fixture::prints_passes", "fixture::passes",
                                  "fixture::prints_invalid_utf8", "--show-output", status=0)
        results = results_of(events)
        self.assertEqual(dict(results["fixture::prints_passes"])["stdout"],
                         "hello stdout\nhello stderr\n")
        self.assertEqual(dict(results["fixture::prints_invalid_utf8"])["stdout"],
                         "bad \ufffd\ufffd bytes\n")
        self.assertNotIn("stdout", dict(results["fixture::passes"]))

    def test_time_reporting_and_shuffle_seed(self):
        _, events = self.run_json("--exact", "fixture::passes", "fixture::sleeps_150ms",
                                  "fixture::sleeps_61s", "--ensure-time", "--shuffle-seed", "5",
                                  status=101)
        self.assertEqual(events[0], [("type", "suite"), ("event", "started"), ("test_count", 3),
                                     ("shuffle_seed", 5)])
        results = results_of(events)
        self.assertEqual(keys(results["fixture::passes"]), ["type", "name", "event", "exec_time"])
        self.assertEqual(keys(results["fixture::sleeps_61s"]), ["type", "name", "event"])
        timed_out = results["fixture::sleeps_150ms"]
        self.assertEqual(keys(timed_out), ["type", "name", "event", "exec_time", "reason"])
        self.assertEqual(dict(timed_out)["reason"], "time limit exceeded")
        self.assertGreaterEqual(dict(timed_out)["exec_time"], 0.15)

    def test_several_threads_keep_lines_whole(self):
        # Two hundred checks finishing at once on the default thread count.
        result, events = self.run_json("many", status=0)
        self.assertEqual(len(events), 402)
        started = [dict(e)["name"] for e in events if dict(e).get("event") == "started"
                   and dict(e)["type"] == "test"]
        self.assertEqual(sorted(started), [f"fixture::many::{i:03}" for i in range(200)])
        self.assertEqual(sorted(results_of(events)), sorted(started))
        self.assertTrue(all(line.startswith(b"{ ") and line.endswith(b" }")
                            for line in result.stdout.splitlines()))

    def test_listing_carries_the_descriptor(self):
        result = fixture_in("json", "--list", "--exact", "fixture::sleeps_61s", WEIRD)
        self.assertEqual(result.status, 0, result)
        events = json_pairs(result.stdout)
        self.assertEqual(keys(events[1]), [
            "type", "event", "name", "ignore", "ignore_message", "source_path", "start_line",
            "start_col", "end_line", "end_col"])
        listed = [dict(e) for e in events[1:-1]]
        self.assertEqual([(e["name"], e["ignore"], e["ignore_message"]) for e in listed],
                         [("fixture::sleeps_61s", True, "slow"), (WEIRD, False, "")])
        self.assertEqual(dict(events[-1]), {"type": "suite", "event": "completed", "tests": 2,
                                            "benchmarks": 0, "total": 2, "ignored": 1})
        for event in listed:
            with self.subTest(check=event["name"]):
                self.assertEqual(event["source_path"], FIXTURE_PATH.decode())
                line = (SOURCE_DIR / event["source_path"]).read_text().split("\n")
                text = line[event["start_line"] - 1][event["start_col"] - 1:event["end_col"] - 1]
                self.assertEqual(event["start_line"], event["end_line"])
                self.assertEqual(text, "sleeps_61s" if event["ignore"] else "weird")

    def test_listing_spans_of_the_self_checks(self):
        events = json_pairs(in_format(TALVO_CHECKS, "json", "--list").stdout)
        for event in map(dict, events[1:-1]):
            with self.subTest(check=event["name"]):
                line = (SOURCE_DIR / event["source_path"]).read_text().split("\n")
                text = line[event["start_line"] - 1][event["start_col"] - 1:event["end_col"] - 1]
                self.assertEqual(text, event["name"].rsplit("::", 1)[1])


class Junit(BinaryTest):
    def run_junit(self, *args, status=None):
        result = fixture_in("junit", *args)
        if status is not None:
            self.assertEqual(result.status, status, result)
        self.assertTrue(result.stdout.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'))
        self.assertEqual(result.stdout.count(b"\n"), 1, result)
        self.assertTrue(result.stdout.endswith(b"</testsuites>\n"), result)
        self.assertTrue(xml_well_formed(result.stdout), result)
        return result, ElementTree.fromstring(result.stdout).find("testsuite")

    def cases(self, suite):
        return {(c.get("classname"), c.get("name")): c for c in suite.findall("testcase")}

    def test_counts_and_test_case_forms(self):
        result, suite = self.run_junit(
            "--exact", "fixture::overflow_add", "fixture::fails_after_success", WEIRD,
            "fixture::sleeps_61s", "fixture::prints_passes", "fixture::many::007",
            "--test-threads=1", status=101)
        self.assertEqual(suite.attrib, {"name": "test", "package": "test", "id": "0",
                                        "errors": "0", "failures": "2", "tests": "6",
                                        "skipped": "1"})
        cases = self.cases(suite)
        # The ignored check has no test case; the rest come in completion order.
        self.assertEqual(list(cases), [
            ("fixture", "fails_after_success"), ("fixture::many", "007"),
            ("fixture", "overflow_add"), ("fixture", "prints_passes"),
            ("fixture", 'weird "q" \\ \t \u00e9/')])
        self.assertTrue(all(c.get("time") == "0" for c in cases.values()))
        failure = cases[("fixture", "fails_after_success")].find("failure")
        self.assertEqual(failure.attrib, {"message": "panicked after reporting success",
                                          "type": "assert"})
        failed = cases[("fixture", "overflow_add")]
        self.assertEqual(failed.find("failure").attrib, {"type": "assert"})
        self.assertEqual(normalise(failed.find("system-out").text.encode()), report(
            b"fixture::overflow_add", FIXTURE_PATH, b"attempt to add with overflow", note=False))

    def test_shown_output_in_cdata(self):
        result, suite = self.run_junit("--exact", "fixture::prints_xml_specials",
                                       "fixture::prints_invalid_utf8", "--show-output",
                                       "--test-threads=1", status=0)
        cases = self.cases(suite)
        self.assertEqual(cases[("fixture", "prints_xml_specials")].find("system-out").text,
                         XML_SPECIALS)
        self.assertEqual(cases[("fixture", "prints_invalid_utf8")].find("system-out").text,
                         "bad \ufffd\ufffd bytes\n")

    def test_time_limit_and_times(self):
        result, suite = self.run_junit("--exact", "fixture::sleeps_150ms", "fixture::passes",
                                       "--ensure-time", "--test-threads=1", status=101)
        cases = self.cases(suite)
        timed_out = cases[("fixture", "sleeps_150ms")]
        self.assertEqual([child.tag for child in timed_out], ["failure"])
        self.assertEqual(timed_out.find("failure").attrib, {"type": "timeout"})
        self.assertGreaterEqual(float(timed_out.get("time")), 0.15)
        self.assertRegex(cases[("fixture", "passes")].get("time"), r"^0\.[0-9]+$")

    def test_shuffled_run_shows_no_seed(self):
        result, suite = self.run_junit("many", "--shuffle-seed", "12345", status=0)
        self.assertNotIn(b"12345", result.stdout)
        self.assertEqual(len(suite.findall("testcase")), 200)
        self.assertTrue(all(c.get("time") == "0" for c in suite.findall("testcase")))

    def test_fail_fast_keeps_the_results_so_far(self):
        _, suite = self.run_junit("--exact", "fixture::assert_fails", "fixture::passes",
                                  "--fail-fast", "--test-threads=1", status=101)
        self.assertEqual((suite.get("tests"), suite.get("failures")), ("2", "1"))
        self.assertEqual(list(self.cases(suite)), [("fixture", "assert_fails")])


if __name__ == "__main__":
    unittest.main()
