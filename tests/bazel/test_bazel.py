"""The checks of tests/bazel/workspace run by real Bazel, offline, in three
shards each, against the installed package.

CTest sets TALVO_PREFIX (the `cmake --install` prefix), TALVO_BAZEL_ROOT (a
directory of the build tree for Bazel's output and caches) and
TALVO_SANITIZED (the sanitizers of this build, if any).
"""

import os
import re
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

HERE = Path(__file__).resolve().parent
WORKSPACE = HERE / "workspace"
PREFIX = os.environ.get("TALVO_PREFIX", "")
BAZEL_ROOT = Path(os.environ.get("TALVO_BAZEL_ROOT", HERE / "out"))
SANITIZERS = os.environ.get("TALVO_SANITIZED", "")
RULES_JAVA = Path("/usr/share/bazel/rules/java")  # Debian's bazel-rules-java
SHARDS = 3

# The checks of checks.cc that run (the ignored one is counted, not run).
CHECKS = ["quelt::first_tile_maps", "quelt::last_tile_maps", "quelt::logical_5_is_physical_130",
          "quelt::lookup_past_the_map_fails", "quelt::maps_every_tile"]
FAILING = "quelt::counts_one_tile_too_many"


def missing_tools():
    """Why Bazel cannot run here, or None."""
    if shutil.which("bazel") is None:
        return "bazel is not installed (scripts/install-deps installs bazel-bootstrap)"
    if not (RULES_JAVA / "java" / "defs.bzl").exists():
        return f"{RULES_JAVA} is missing (scripts/install-deps installs bazel-rules-java)"
    return None


def bazel_test(*targets):
    """One batch-mode `bazel test` of `targets` (and flags), offline; returns (status, output)."""
    sanitize = [f"--{kind}=-fsanitize={SANITIZERS}" for kind in ("copt", "linkopt")
                if SANITIZERS]
    command = [
        "bazel", "--nohome_rc", f"--output_user_root={BAZEL_ROOT / 'user_root'}",
        f"--output_base={BAZEL_ROOT / 'output_base'}", "--batch",
        "test", *targets,
        f"--repo_env=TALVO_PREFIX={PREFIX}",
        f"--override_repository=rules_cc={HERE / 'rules_cc'}",
        f"--override_repository=rules_java={RULES_JAVA}",
        f"--override_repository=remote_coverage_tools={HERE / 'remote_coverage_tools'}",
        f"--repository_cache={BAZEL_ROOT / 'repository_cache'}",
        # No convenience links in the source tree; no sandbox, which needs
        # namespaces a CI container may not give.
        "--symlink_prefix=/", "--spawn_strategy=local", "--nosandbox_debug",
        "--nocache_test_results", "--color=no", "--curses=no", *sanitize,
    ]
    proc = subprocess.run(command, cwd=WORKSPACE, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def shard_documents(target):
    """Each shard's published test.xml, by shard number from 1."""
    testlogs = list((BAZEL_ROOT / "output_base" / "execroot").glob(
        "*/bazel-out/*/testlogs/" + target))
    assert len(testlogs) == 1, testlogs
    return {n: (testlogs[0] / f"shard_{n}_of_{SHARDS}" / "test.xml").read_bytes()
            for n in range(1, SHARDS + 1)}


def cases(document):
    return {case.get("classname") + "::" + case.get("name"): case
            for case in ElementTree.fromstring(document).iter("testcase")}


def check_line(source, name):
    """The line of `source` that registers the check `name`."""
    function = name.split("::")[-1]
    lines = (WORKSPACE / source).read_text().splitlines()
    return next(n for n, line in enumerate(lines, 1)
                if re.match(r"TALVO_CHECK\w*\(%s\b" % function, line))


@unittest.skipIf(missing_tools(), missing_tools())
class Bazel(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not PREFIX:
            raise unittest.SkipTest("TALVO_PREFIX is not set: run through CTest")
        # One run of both targets: building is the slow part. The documents
        # are read at once: a later run of the targets replaces them.
        cls.status, cls.output = bazel_test("//:checks", "//:failing_checks")
        cls.documents = {target: shard_documents(target)
                         for target in ("checks", "failing_checks")}

    def test_verdicts(self):
        # Status 3: built, and some test failed.
        self.assertEqual(self.status, 3, self.output)
        self.assertRegex(self.output, r"\n//:checks +PASSED in ")
        self.assertRegex(self.output, r"\n//:failing_checks +FAILED in 1 out of 3 in ")

    def test_each_check_ran_in_exactly_one_shard_with_its_source_line(self):
        seen = []
        skipped = 0
        for shard, document in self.documents["checks"].items():
            suite = ElementTree.fromstring(document).find("testsuite")
            with self.subTest(shard=shard):
                # Our document, not the one Bazel makes up from the log.
                self.assertEqual(suite.get("name"), "test")
                self.assertEqual(suite.get("failures"), "0")
                for name, case in cases(document).items():
                    self.assertEqual(case.get("file"), "checks.cc")
                    self.assertEqual(int(case.get("line")), check_line("checks.cc", name))
                    seen.append(name)
            skipped += int(suite.get("skipped"))
        self.assertEqual(sorted(seen), CHECKS)
        self.assertEqual(skipped, 1)

    def test_failing_check_is_named_in_its_shard(self):
        failing = {}
        for shard, document in self.documents["failing_checks"].items():
            for name, case in cases(document).items():
                failure = case.find("failure")
                if failure is not None:
                    failing[name] = (shard, case.get("file"), case.get("line"),
                                     failure.get("message"))
        self.assertEqual(list(failing), [FAILING])
        _, file, line, message = failing[FAILING]
        self.assertEqual((file, int(line), message),
                         ("failing.cc", check_line("failing.cc", FAILING),
                          "assertion `left == right` failed"))


@unittest.skipIf(missing_tools(), missing_tools())
class BazelTestBridge(unittest.TestCase):
    """--test_filter and --test_runner_fail_fast reach the checks."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not PREFIX:
            raise unittest.SkipTest("TALVO_PREFIX is not set: run through CTest")

    def test_filter_selects_over_the_shards(self):
        status, output = bazel_test("//:checks", "--test_filter=_tile_")
        self.assertEqual(status, 0, output)
        seen = [name for document in shard_documents("checks").values()
                for name in cases(document)]
        self.assertEqual(sorted(seen), ["quelt::first_tile_maps", "quelt::last_tile_maps"])

    def test_fail_fast_starts_nothing_after_a_failure(self):
        # One thread: the failing check is the first of its shard, which
        # holds two more; the other shards run whole.
        status, output = bazel_test("//:failing_checks", "--test_runner_fail_fast",
                                    "--test_arg=--test-threads=1")
        self.assertEqual(status, 3, output)
        shards = {shard: list(cases(document))
                  for shard, document in shard_documents("failing_checks").items()}
        failing_shard = next(shard for shard, names in shards.items() if FAILING in names)
        self.assertEqual(shards[failing_shard], [FAILING])
        ran = sorted(name for names in shards.values() for name in names if name != FAILING)
        self.assertEqual(len(ran), 4, shards)


if __name__ == "__main__":
    unittest.main()
