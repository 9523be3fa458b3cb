"""The assertion family end to end, through expect_fixture: expectations that
fail and let the check go on, in every format and both places a check runs,
and death assertions while other checks report failures on other threads."""

import os
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from harness import FORMATS, BinaryTest, experimental_env, format_args, json_events, normalise, run

EXPECT_FIXTURE = os.environ.get("EXPECT_FIXTURE", "")
PATH = b"runner/fixture/expect_fixture.cpp"
MODES = ["thread", "process"]

# The reports of expect::three_then_assert, in the order it raised them, and
# what it printed between them.
THREE_THEN_ASSERT = [
    b"before\n",
    b"assertion `left == right` failed\n  left: 1\n right: 2\n",
    b"assertion failed: false: second\n",
    b"assertion `left < right` failed\n  left: \"b\"\n right: \"a\"\n"
    b"  diff: first difference at index 0 (line 1, column 1)\n",
    b"still going\n",
    b"assertion `left == right` failed\n  left: 3\n right: 4\n",
]
STARTED_THREAD = [b"assertion `left == right` failed: on the started thread\n  left: 5\n right: 6\n",
                  b"joined\n"]
# The operands of each failed comparison of expect::every_kind_differs.
EVERY_KIND = [
    (b"true", b"false"),
    (b"'a'", b"'\\n'"),
    (b"0.30000000000000004", b"0.3"),
    (b'"ab "', b'"ab"\n  diff: first difference at index 2 (line 1, column 3)'),
    (b"Some(3)", b"None"),
    (b"1", b'"1"'),
    (b'(1, "a")', b'(1, "b")'),
    (b"{1: 'x'}", b"{}"),
    (b"{1, 2}", b"{2}"),
    (b"[1, 2, 3]", b"[]"),
    (b"nullptr", b"0x10"),
    (b"Streamed(1)", b"Streamed(2)"),
    (b"0", b"1"),
    (b"<4 bytes: 01 00 02 00>", b"<4 bytes: 02 00 01 00>"),
]
CHECKS = ["expect::all_hold", "expect::must_fail_by_expectation", "expect::on_started_thread",
          "expect::three_then_assert"]


def in_order(test, text, pieces):
    """Each of `pieces` is in `text`, after the one before it."""
    at = 0
    for piece in pieces:
        found = text.find(piece, at)
        test.assertNotEqual(found, -1, f"{piece!r} after {at} in {text!r}")
        at = found + len(piece)


class Expectations(BinaryTest):

    def run_checks(self, fmt, mode, *extra, xml_file=None):
        env = experimental_env(TALVO_TEST_ISOLATION=mode)
        if xml_file is not None:
            env["XML_OUTPUT_FILE"] = xml_file
        return run(EXPECT_FIXTURE, *format_args(fmt), "--exact", *CHECKS, *extra, env=env)

    def test_every_format_and_both_modes_show_every_failure_and_fail_the_check(self):
        for mode in MODES:
            for fmt in FORMATS:
                with self.subTest(mode=mode, fmt=fmt), tempfile.TemporaryDirectory() as tmp:
                    xml_file = os.path.join(tmp, "out.xml")
                    result = self.run_checks(fmt, mode, xml_file=xml_file)
                    self.assertEqual(result.status, 101, result)
                    stdout = normalise(result.stdout)
                    self.assertNotIn(b"not reached", stdout)
                    if fmt == "json":
                        events = {e["name"]: e for e in json_events(result.stdout)
                                  if e["type"] == "test" and e["event"] != "started"}
                        self.assertEqual({name: e["event"] for name, e in events.items()},
                                         {"expect::all_hold": "ok",
                                          "expect::must_fail_by_expectation": "ok",
                                          "expect::on_started_thread": "failed",
                                          "expect::three_then_assert": "failed"})
                        in_order(self, events["expect::three_then_assert"]["stdout"].encode(),
                                 THREE_THEN_ASSERT)
                        in_order(self, events["expect::on_started_thread"]["stdout"].encode(),
                                 STARTED_THREAD)
                    elif fmt == "junit":
                        cases = {c.get("classname") + "::" + c.get("name"): c for c in
                                 ElementTree.fromstring(result.stdout).iter("testcase")}
                        self.assertIsNone(cases["expect::all_hold"].find("failure"))
                        self.assertIsNotNone(cases["expect::three_then_assert"].find("failure"))
                        self.assertIsNotNone(cases["expect::on_started_thread"].find("failure"))
                    else:
                        # Each check's section, in whichever order they ended.
                        for name, pieces in ((b"three_then_assert", THREE_THEN_ASSERT),
                                             (b"on_started_thread", STARTED_THREAD)):
                            head = b"---- expect::" + name + b" stdout ----\n"
                            in_order(self, stdout, [head])
                            section = stdout.split(head, 1)[1].split(b"\n---- ", 1)[0]
                            in_order(self, section, pieces)
                    # The engines' file gives the first failure's first line.
                    cases = {c.get("name"): c for c in
                             ElementTree.parse(xml_file).getroot().iter("testcase")}
                    messages = {(case.get("classname") + "::" + name): case.find("failure").get("message")
                                for name, case in cases.items()
                                if case.find("failure") is not None}
                    self.assertEqual(messages, {
                        "expect::three_then_assert": "assertion `left == right` failed",
                        "expect::on_started_thread":
                            "assertion `left == right` failed: on the started thread"})

    def test_without_capture_the_reports_go_to_standard_error_as_they_come(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                result = run(EXPECT_FIXTURE, "--nocapture", "--exact", "expect::three_then_assert",
                             env=experimental_env(TALVO_TEST_ISOLATION=mode))
                self.assertEqual(result.status, 101, result)
                in_order(self, normalise(result.stderr), [
                    b"thread 'expect::three_then_assert' (<TID>) panicked at " + PATH +
                    b":<L>:<C>:\n" + report for report in THREE_THEN_ASSERT
                    if report.startswith(b"assertion")])
                in_order(self, result.stdout, [b"before\n", b"still going\n"])
                self.assertNotIn(b"not reached", result.stdout)


class Renderings(BinaryTest):

    def test_a_failed_comparison_of_each_kind_shows_both_values(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                result = run(EXPECT_FIXTURE, "--exact", "expect::every_kind_differs",
                             env=experimental_env(TALVO_TEST_ISOLATION=mode))
                self.assertEqual(result.status, 101, result)
                in_order(self, result.stdout, [
                    b"assertion `left == right` failed\n  left: " + left + b"\n right: " + right +
                    b"\n" for left, right in EVERY_KIND])


class DeathAssertions(BinaryTest):

    def test_a_child_that_calls_exit_ends_alone(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                result = run(EXPECT_FIXTURE, "--show-output", "--exact", "expect::dies_by_exit",
                             env=experimental_env(TALVO_TEST_ISOLATION=mode))
                self.assertEqual(result.status, 0, result)
                self.assertIn(b"test expect::dies_by_exit ... ok\n", result.stdout)
                self.assertIn(b"---- expect::dies_by_exit stdout ----\nthe parent goes on\n",
                              result.stdout)

    def test_children_never_find_a_lock_taken_while_other_checks_report(self):
        # The busy checks fail on purpose, their reports and output racing
        # the dying check's forks.
        checks = ["expect::busy_a", "expect::busy_b", "expect::busy_c", "expect::dies_repeatedly"]
        for mode in MODES:
            with self.subTest(mode=mode):
                result = run(EXPECT_FIXTURE, *format_args("json"), "--test-threads=4", "--exact",
                             *checks, env=experimental_env(TALVO_TEST_ISOLATION=mode))
                self.assertEqual(result.status, 101, result.stderr)
                events = {e["name"]: e["event"] for e in json_events(result.stdout)
                          if e["type"] == "test" and e["event"] != "started"}
                self.assertEqual(events, {"expect::busy_a": "failed", "expect::busy_b": "failed",
                                          "expect::busy_c": "failed",
                                          "expect::dies_repeatedly": "ok"})


if __name__ == "__main__":
    unittest.main()
