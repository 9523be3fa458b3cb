"""GoogleTest-style tests on the runner, through gtest_fixture: every test's
verdict in every format and in both isolation modes, the texts its failures
carry, and what fixtures, parameters and types make of the names."""

import os
import re
import unittest
import xml.etree.ElementTree as ElementTree

from harness import (FORMATS, BinaryTest, experimental_env, in_format, json_events, results,
                     xml_well_formed)

GTEST_FIXTURE = os.environ.get("GTEST_FIXTURE", "")


def expected_verdict(name):
    """A fixture test's name says what it should come to."""
    if "DISABLED_" in name:
        return "ignored"
    if "Skips" in name:
        return "skipped"
    return "failed" if "Fails" in name else "passed"


def verdicts_from_json(stdout):
    verdicts = {}
    for event in json_events(stdout):
        if event.get("type") != "test" or event["event"] == "started":
            continue
        if event["event"] == "ignored":
            verdicts[event["name"]] = "skipped" if "message" in event else "ignored"
        else:
            verdicts[event["name"]] = {"ok": "passed", "failed": "failed"}[event["event"]]
    return verdicts


def verdicts_from_pretty(stdout):
    verdicts = {}
    for line in results(stdout):
        name, outcome = line.split(" ... ", 1)
        if outcome.startswith("ignored, "):
            verdicts[name] = "skipped"
        else:
            verdicts[name] = {"ok": "passed", "FAILED": "failed", "ignored": "ignored"}[outcome]
    return verdicts


def verdicts_from_junit(stdout):
    """The test cases' verdicts; the ignored tests have none, only the count."""
    verdicts = {}
    for case in ElementTree.fromstring(stdout).iter("testcase"):
        name = case.get("classname") + "::" + case.get("name")
        if case.find("failure") is not None:
            verdicts[name] = "failed"
        elif case.find("skipped") is not None:
            verdicts[name] = "skipped"
        else:
            verdicts[name] = "passed"
    return verdicts


def failures_listed(stdout):
    """The names under the final "failures:" heading of a pretty or terse report."""
    text = stdout.decode()
    tail = text[text.rindex("\nfailures:\n") + len("\nfailures:\n"):]
    return {line.strip() for line in tail.split("\n\n")[0].splitlines()}


class GtestFixture(BinaryTest):

    @classmethod
    def setUpClass(cls):
        listing = in_format(GTEST_FIXTURE, "json", "--list", "--include-ignored")
        cls.names = [event["name"] for event in json_events(listing.stdout)
                     if event.get("event") == "discovered"]
        cls.expected = {name: expected_verdict(name) for name in cls.names}

    def test_names_follow_the_check_name_rule(self):
        for name in ["Booleans::Pass", "Counter::SetUpRanPasses", "Values/Even::IsEven/0",
                     "Range/Even::IsEven/2", "OddFails/Even::IsEven/1", "Legacy/Even::IsEven/0",
                     "Flags::Combined/on_2", "Printed/Small::BelowTen/1", "Numeric/0::ZeroPasses",
                     "Numeric/1::ZeroPasses", "Sized/size4::BigFails",
                     "Std/Container/1::StartsEmpty", "DISABLED_Suite::Ignored",
                     "Explicit::DISABLED_Ignored"]:
            self.assertIn(name, self.names)

    def test_every_verdict_in_every_format(self):
        ran = []
        for fmt in FORMATS:
            with self.subTest(fmt=fmt):
                result = in_format(GTEST_FIXTURE, fmt)
                self.assertEqual(result.status, 101, result.stderr)
                run_expected = dict(self.expected)
                if fmt == "json":
                    self.assertEqual(verdicts_from_json(result.stdout), run_expected)
                elif fmt == "pretty":
                    self.assertEqual(verdicts_from_pretty(result.stdout), run_expected)
                elif fmt == "junit":
                    self.assertTrue(xml_well_formed(result.stdout))
                    shown = {n: v for n, v in run_expected.items() if v != "ignored"}
                    self.assertEqual(verdicts_from_junit(result.stdout), shown)
                    suite = ElementTree.fromstring(result.stdout).find("testsuite")
                    counts = {v: sum(1 for x in run_expected.values() if x == v)
                              for v in ("failed", "skipped", "ignored")}
                    self.assertEqual(int(suite.get("failures")), counts["failed"])
                    self.assertEqual(int(suite.get("skipped")),
                                     counts["skipped"] + counts["ignored"])
                else:
                    failed = {n for n, v in run_expected.items() if v == "failed"}
                    self.assertEqual(failures_listed(result.stdout), failed)
                ran.append(fmt)
        self.assertEqual(ran, FORMATS)

    def test_verdicts_alike_in_process_isolation(self):
        result = in_format(GTEST_FIXTURE, "json",
                           env=experimental_env(TALVO_TEST_ISOLATION="process"))
        self.assertEqual(verdicts_from_json(result.stdout), self.expected)

    def outputs(self, *names):
        result = in_format(GTEST_FIXTURE, "json", "--exact", *names)
        return {e["name"]: e.get("stdout", "") for e in json_events(result.stdout)
                if e.get("type") == "test" and e["event"] != "started"}, result

    def test_what_failures_say_and_where_tests_stop(self):
        # (test, texts its output holds, texts it must not hold)
        cases = [
            ("Booleans::ExpectFails", ["Value of: false", "streamed 42",
                                       "after a non-fatal failure"], []),
            ("Booleans::AssertFails", ["Value of: true\n  Actual: true\nExpected: false"],
             ["never printed"]),
            ("Booleans::AssertionResultFails", ["-5 is not positive"], []),
            ("Comparisons::EqFails", ["Expected equality of these values:",
                                      "Which is: Point(1, 2)", "Which is: Point(3, 4)"], []),
            ("Comparisons::LtFails", ["Expected: (2) < (1), actual: 2 vs 1",
                                      "two is not below one"], []),
            ("Strings::StreqFails", ['values:\n  "abc"\n  "abd"'], []),
            ("Strings::StrcaseeqFails", ["Ignoring case"], []),
            ("Floats::NearFails", ["The difference between 1.0 and 2.0 is 1, which exceeds 0.5"],
             []),
            ("Predicates::Pred3Fails", ["sum_is(1, 2, 4) evaluates to false",
                                        "4 evaluates to 4"], []),
            ("Exceptions::ThrowNothingFails", ["it throws nothing"], []),
            ("Exceptions::ThrowOtherFails", ['description "wrong"'], []),
            ("Exceptions::EscapesFails", ['C++ exception with description "escaped from the '
                                          'body" thrown in the test body.'], []),
            ("Death::ReturnsFails", ["Result: failed to die."], []),
            ("Death::WrongMessageFails", ["died but not with expected error",
                                          "[  DEATH   ] one message"], []),
            ("Death::WrongCodeFails", ["Exited with exit status 2"], []),
            ("Explicit::FailFails", ["Failed\nexplicitly"], []),
            ("Explicit::AddFailureFails", ["first", "panicked at elsewhere.cpp:7:1:", "second"],
             []),
            ("Explicit::SkipAfterFailureFails", ["before the skip"], []),
            ("Explicit::ScopedTraceFails", ["Google Test trace:", ": 7\n", ": outer"], []),
            ("Counter::BodyFails", ["Which is: 5", "TearDown ran"], []),
            ("FailingSetUp::BodySkippedFails", ["SetUp gives up",
                                                "TearDown after a failed SetUp"],
             ["the body ran"]),
            ("NoExceptions::HelperAssertFails", ["in the helper"], ["never printed"]),
            ("NoExceptions::NoFatalFailureFails", ["doesn't generate new fatal failures"], []),
        ]
        outputs, result = self.outputs(*[case[0] for case in cases])
        for name, present, absent in cases:
            with self.subTest(name=name):
                self.assertIn(name, outputs, result)
                for text in present:
                    self.assertIn(text, outputs[name])
                for text in absent:
                    self.assertNotIn(text, outputs[name])

    def test_a_skip_carries_its_message(self):
        result = in_format(GTEST_FIXTURE, "json", "--exact", "Explicit::Skips",
                           "SkippingSetUp::Skips")
        messages = {e["name"]: e.get("message") for e in json_events(result.stdout)
                    if e.get("event") == "ignored"}
        self.assertEqual(messages, {"Explicit::Skips": "not on this machine",
                                    "SkippingSetUp::Skips": "fixture not available"})

    def test_disabled_tests_run_when_asked(self):
        result = in_format(GTEST_FIXTURE, "pretty", "--ignored")
        self.assertEqual(result.status, 0, result.stdout)
        self.assertEqual(set(re.findall(r"^test (\S+) \.\.\. ok$", result.stdout.decode(), re.M)),
                         {"DISABLED_Suite::Ignored", "Explicit::DISABLED_Ignored"})


if __name__ == "__main__":
    unittest.main()
