"""The reports as CI systems read them: jq over every JSON line, and a JUnit
reader from npm (installed into the build tree from tests/e2e/npm's lock file;
skipped with the reason when Node.js, npm or the registry is unavailable)."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import WEIRD, XML_SPECIALS, BinaryTest, fixture_in, registry_size

# The fixture's checks that fail, and those it ignores (decisions.md's table).
FAILING = {"fixture::" + name for name in [
    "assert_eq_fails", "assert_eq_message_fails", "assert_fails", "assert_ne_fails",
    "divide_by_zero", "fails_after_success", "lookup_fails", "overflow_add", "overflow_mul",
    "overflow_sub", "set_eq_fails"]}
IGNORED = {"fixture::abort_during_failure", "fixture::sleeps_61s", "fixture::stack_overflow"}
NPM_DIR = Path(__file__).resolve().parent / "npm"


def fixture_report(fmt, *args):
    """A run (or listing) of the whole fixture in `fmt` on one thread."""
    return fixture_in(fmt, "--test-threads=1", *args)


class Jq(BinaryTest):
    @classmethod
    def setUpClass(cls):
        cls.jq = shutil.which("jq")
        if cls.jq is None:
            raise AssertionError("jq is missing: scripts/install-deps installs it")

    def jq_lines(self, stdout, program, *options):
        """Each line of `stdout` parsed on its own by jq, then `program` over all."""
        parsed = subprocess.run([self.jq, "-R", "-c", "fromjson"], input=stdout,
                                capture_output=True, check=False)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        self.assertEqual(len(parsed.stdout.splitlines()), len(stdout.splitlines()))
        result = subprocess.run([self.jq, "-s", *options, program], input=parsed.stdout,
                                capture_output=True, check=True)
        return result.stdout

    def test_run_counts_read_by_jq_match_the_run(self):
        result = fixture_report("json", "--show-output")
        self.assertEqual(result.status, 101, result)
        total = registry_size()
        counts = json.loads(self.jq_lines(result.stdout, """{
            started: [.[] | select(.type == "test" and .event == "started")] | length,
            ok: [.[] | select(.type == "test" and .event == "ok") | .name],
            failed: [.[] | select(.type == "test" and .event == "failed") | .name],
            ignored: [.[] | select(.type == "test" and .event == "ignored") | .name],
            first: first(.[]), last: last(.[])}"""))
        self.assertEqual(counts["started"], total)
        self.assertEqual(set(counts["failed"]), FAILING)
        self.assertEqual(set(counts["ignored"]), IGNORED)
        self.assertEqual(len(counts["ok"]), total - len(FAILING) - len(IGNORED))
        self.assertIn(WEIRD, counts["ok"])
        self.assertEqual(counts["first"], {"type": "suite", "event": "started",
                                           "test_count": total})
        last = counts["last"]
        last.pop("exec_time")
        self.assertEqual(last, {"type": "suite", "event": "failed",
                                "passed": len(counts["ok"]), "failed": len(FAILING),
                                "ignored": len(IGNORED), "measured": 0, "filtered_out": 0})

    def test_texts_read_by_jq_are_the_original_bytes(self):
        result = fixture_report("json", "--show-output", "--exact", WEIRD,
                                "fixture::prints_invalid_utf8", "fixture::prints_xml_specials",
                                "fixture::fails_after_success")
        out = json.loads(self.jq_lines(result.stdout, """
            map(select(.type == "test" and .event != "started")
                | {key: .name, value: {stdout, message}}) | from_entries"""))
        self.assertEqual(set(out), {WEIRD, "fixture::prints_invalid_utf8",
                                    "fixture::prints_xml_specials", "fixture::fails_after_success"})
        self.assertEqual(out["fixture::prints_xml_specials"]["stdout"], XML_SPECIALS)
        self.assertEqual(out["fixture::prints_invalid_utf8"]["stdout"],
                         "bad \ufffd\ufffd bytes\n")
        self.assertEqual(out["fixture::fails_after_success"]["message"],
                         "panicked after reporting success")

    def test_listing_counts_read_by_jq(self):
        result = fixture_report("json", "--list")
        self.assertEqual(result.status, 0, result)
        counts = json.loads(self.jq_lines(result.stdout, """{
            listed: [.[] | select(.event == "discovered")] | length,
            ignored: [.[] | select(.event == "discovered" and .ignore) | .name],
            completed: last(.[])}"""))
        total = registry_size()
        self.assertEqual(counts["listed"], total)
        self.assertEqual(set(counts["ignored"]), IGNORED)
        self.assertEqual(counts["completed"], {"type": "suite", "event": "completed",
                                               "tests": total, "benchmarks": 0, "total": total,
                                               "ignored": len(IGNORED)})


def install_junit_reader():
    """The CLI of junit2json under TALVO_NODE_PREFIX, installed from the lock
    file when missing; raises SkipTest when that cannot be done."""
    node, npm = shutil.which("node"), shutil.which("npm")
    if node is None or npm is None:
        raise unittest.SkipTest("Node.js and npm are needed for the JUnit reader (junit2json); "
                                "install them to run these tests")
    prefix = Path(os.environ.get("TALVO_NODE_PREFIX", Path(tempfile.gettempdir()) /
                                 "talvo_node_consumers"))
    cli = prefix / "node_modules" / "junit2json" / "dist" / "esm" / "cli.js"
    lock = (NPM_DIR / "package-lock.json").read_bytes()
    installed_lock = prefix / "package-lock.json"
    if not cli.exists() or not installed_lock.exists() or installed_lock.read_bytes() != lock:
        prefix.mkdir(parents=True, exist_ok=True)
        shutil.copy(NPM_DIR / "package.json", prefix)
        shutil.copy(NPM_DIR / "package-lock.json", prefix)
        try:
            # The lock file pins every package by its hash; no install scripts run.
            install = subprocess.run(
                [npm, "ci", "--prefix", str(prefix), "--ignore-scripts", "--no-audit",
                 "--no-fund"], capture_output=True, timeout=300, check=False)
        except subprocess.TimeoutExpired:
            raise unittest.SkipTest("npm ci for junit2json timed out (no registry?)")
        if install.returncode != 0 or not cli.exists():
            errors = [line for line in install.stderr.decode(errors="replace").splitlines()
                      if line.startswith("npm error") and "at " not in line]
            raise unittest.SkipTest("npm could not install junit2json (no registry?): " +
                                    " / ".join(errors[:3]))
    return [node, str(cli)]


class JunitReader(BinaryTest):
    @classmethod
    def setUpClass(cls):
        cls.reader = install_junit_reader()

    def read_junit(self, document):
        with tempfile.NamedTemporaryFile(suffix=".xml") as file:
            file.write(document)
            file.flush()
            result = subprocess.run([*self.reader, file.name], capture_output=True, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_counts_read_by_junit2json_match_the_run(self):
        result = fixture_report("junit", "--show-output")
        self.assertEqual(result.status, 101, result)
        suites = self.read_junit(result.stdout)["testsuite"]
        self.assertEqual(len(suites), 1)
        suite = suites[0]
        total = registry_size()
        self.assertEqual((suite["tests"], suite["failures"], suite["errors"], suite["skipped"]),
                         (total, len(FAILING), 0, len(IGNORED)))
        cases = {f'{case["classname"]}::{case["name"]}': case for case in suite["testcase"]}
        # Ignored checks have no test case; the weird name's last "::" part is its name.
        self.assertEqual(len(cases), total - len(IGNORED))
        self.assertIn(WEIRD, cases)
        self.assertEqual({name for name, case in cases.items() if "failure" in case}, FAILING)
        self.assertEqual(cases["fixture::fails_after_success"]["failure"][0]["message"],
                         "panicked after reporting success")
        self.assertEqual(cases["fixture::prints_xml_specials"]["system-out"], [XML_SPECIALS])
        self.assertIn("assertion `left == right` failed",
                      cases["fixture::assert_eq_fails"]["system-out"][0])


if __name__ == "__main__":
    unittest.main()
