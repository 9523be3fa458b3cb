"""The packages each script installs: scripts/run-checks' build looks for none
of the tests' packages, and the README names what each script installs."""

import os
import re
import shutil
import subprocess
import unittest
from pathlib import Path

SOURCE = Path(os.environ["TALVO_SOURCE_DIR"])
BUILD = Path(os.environ["RUN_CHECKS_BUILD_DIR"])
CMAKE = os.environ["CMAKE"]

# What only the tests, the benchmarks and talvo_info look for.
TEST_ONLY_FINDS = ["GTest", "benchmark", "Python3", "CLI11", "nlohmann_json"]


def listed(script):
    result = subprocess.run([str(SOURCE / "scripts/install-deps"), "--list", script],
                            capture_output=True, text=True, check=True)
    return result.stdout.split()


def readme_row(script):
    """The packages the README's prerequisites table names for a script."""
    for line in (SOURCE / "README.md").read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 2 and cells[0] == f"`{script}`":
            # Debian's names: lower case, digits, "+", "-" and "." (never a path
            # or a target's name), and the other script whose packages it adds.
            return [name for name in re.findall(r"`([^`]+)`", cells[1])
                    if re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", name) or name == "scripts/run-checks"]
    raise AssertionError(f"the README's prerequisites have no row for {script}")


class Scripts(unittest.TestCase):
    def test_run_checks_builds_without_the_tests_packages(self):
        # As scripts/run-checks configures (its preset), with each of the tests'
        # packages disabled: looking for any of them fails the configure.
        shutil.rmtree(BUILD, ignore_errors=True)
        configure = subprocess.run(
            [CMAKE, "--preset", "checks", "-B", str(BUILD),
             *(f"-DCMAKE_DISABLE_FIND_PACKAGE_{name}=ON" for name in TEST_ONLY_FINDS)],
            cwd=SOURCE, capture_output=True, text=True)
        self.assertEqual(configure.returncode, 0, configure.stderr)
        build = subprocess.run([CMAKE, "--build", str(BUILD), "--target", "talvo_checks"],
                               capture_output=True, text=True)
        self.assertEqual(build.returncode, 0, build.stdout + build.stderr)
        run = subprocess.run([str(BUILD / "talvo_checks"), "--test-threads=1"],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("test result: ok. 3 passed", run.stdout)

    def test_each_list_is_named_once_and_in_the_readme(self):
        run_checks, test = listed("run-checks"), listed("test")
        for packages in (run_checks, test):
            self.assertEqual(len(packages), len(set(packages)), packages)
        # scripts/test installs run-checks' packages and more.
        self.assertEqual(test[:len(run_checks)], run_checks)
        self.assertGreater(len(test), len(run_checks))
        self.assertEqual(set(readme_row("scripts/run-checks")), set(run_checks))
        named = readme_row("scripts/test")
        self.assertIn("scripts/run-checks", named)
        named.remove("scripts/run-checks")
        self.assertEqual(set(named) | set(run_checks), set(test))
        self.assertFalse(set(named) & set(run_checks), "named in both rows")

    def test_install_deps_refuses_what_it_does_not_know(self):
        for args in (["--list", "lint"], ["--for"], ["--list", "test", "x"], ["-x"], []):
            with self.subTest(args=args):
                result = subprocess.run([str(SOURCE / "scripts/install-deps"), *args],
                                        capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertIn("usage: scripts/install-deps", result.stderr)


if __name__ == "__main__":
    unittest.main()
