"""The README and the pages of docs/ show what today's build does.

Samples: a fenced block whose first line starts with "$ " holds commands, each
on a line of its own after "$ " (continued by a final backslash or an open
quote), and after each the output it prints, standard error included. Each
command runs in bash from a scratch directory where build/release and
build/checks are this build, with talvo_info on PATH. A line "[...]" in a
sample stands for any lines, none included. Times, thread ids and CTest's test
numbers are normalised, and so is the completion order of result lines (checks
run on several threads at once).

Consumer: the README's first project, the blocks that open with the comment
"# CMakeLists.txt" and "// checks.cpp", built against the installed package
(TALVO_PREFIX) and run under CTest.
"""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ["TALVO_SOURCE_DIR"])
BUILD = Path(os.environ.get("TALVO_BUILD_DIR", ""))
TALVO_INFO = os.environ.get("TALVO_INFO", "")
PREFIX = os.environ.get("TALVO_PREFIX", "")
CMAKE = os.environ.get("CMAKE", "cmake")
CTEST = os.environ.get("CTEST", "ctest")
GENERATOR = os.environ.get("CMAKE_GENERATOR", "Ninja")
# The sanitizers this build has, if any: their reports change what a crash prints.
SANITIZED = os.environ.get("TALVO_SANITIZED", "") != ""

PAGES = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
ELISION = "[...]"


def fenced_blocks(text):
    """Each fenced block's first line number and its lines."""
    blocks, lines, start = [], None, 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            if lines is None:
                lines, start = [], number + 1
            else:
                blocks.append((start, lines))
                lines = None
        elif lines is not None:
            lines.append(line)
    return blocks


def complete(command):
    if command.endswith("\\"):
        return False
    try:
        shlex.split(command)
    except ValueError:  # an open quote: the command goes on
        return False
    return True


def samples(page):
    """(line, command, expected output) for each command of each sample on a page."""
    found = []
    for start, lines in fenced_blocks(page.read_text()):
        if not lines or not lines[0].startswith("$ "):
            continue
        index = 0
        while index < len(lines):
            line_number = start + index
            command = lines[index][2:]
            index += 1
            while not complete(command) and index < len(lines):
                command += "\n" + lines[index]
                index += 1
            output = []
            while index < len(lines) and not lines[index].startswith("$ "):
                output.append(lines[index])
                index += 1
            found.append((line_number, command, output))
    return found


RESULT_LINE = re.compile(r"test \S+ \.\.\. ")


def normalise(text):
    text = re.sub(r"finished in \d+(\.\d+)?s", "finished in T", text)
    text = re.sub(r'"exec_time": ?[0-9.e+-]+', '"exec_time": T', text)
    text = re.sub(r'time="[0-9.]+"', 'time="T"', text)
    text = re.sub(r"(thread '[^']*' )\(\d+\)", r"\1(ID)", text)
    text = re.sub(r"Test +#\d+:", "Test #N:", text)
    # Result lines come in completion order: each run of them is compared as a set.
    lines, out, run = text.split("\n"), [], []
    for line in lines:
        if RESULT_LINE.match(line):
            run.append(line)
            continue
        out.extend(sorted(run))
        run = []
        out.append(line)
    out.extend(sorted(run))
    return "\n".join(out)


def pattern(expected_lines):
    """A regular expression for a sample's output: "[...]" lines match any lines."""
    parts = []
    for line in expected_lines:
        parts.append("(?:.*\n)*?" if line == ELISION else re.escape(line) + "\n")
    return "".join(parts)


@unittest.skipUnless(TALVO_INFO and BUILD.is_dir(), "needs TALVO_BUILD_DIR and TALVO_INFO")
class Samples(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="talvo_docs_"))
        self.addCleanup(shutil.rmtree, self.scratch)
        (self.scratch / "build").mkdir()
        for preset in ("release", "checks"):
            (self.scratch / "build" / preset).symlink_to(BUILD.resolve())
        # The engines' and the runner's own settings would change the samples.
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("TALVO_", "TEST_")) and key != "XML_OUTPUT_FILE"}
        path = [str(Path(TALVO_INFO).parent), str(Path(CTEST).parent), "/usr/bin"]
        self.env["PATH"] = os.pathsep.join(path + [self.env.get("PATH", "")])
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"

    def test_every_sample_is_what_the_build_prints(self):
        shown = 0
        for page in PAGES:
            for line, command, expected in samples(page):
                shown += 1
                if SANITIZED and "crash_fixture" in command:
                    continue  # a sanitizer reports the crash itself
                where = f"{page.relative_to(SOURCE)}:{line}: $ {command}"
                with self.subTest(where):
                    run = subprocess.run(["bash", "-c", command], cwd=self.scratch,
                                         env=self.env, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True, timeout=120)
                    printed = run.stdout
                    if printed and not printed.endswith("\n"):
                        printed += "\n"
                    wanted = pattern(normalise("\n".join(expected)).split("\n")
                                     if expected else [])
                    self.assertRegex(normalise(printed), re.compile(r"\A" + wanted + r"\Z"),
                                     f"{where}\n--- printed:\n{run.stdout}")
        self.assertGreater(shown, 0, "no sample found")


def anchor(heading):
    """The fragment a Markdown renderer gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(page):
    text = "\n".join(line for _, lines in fenced_blocks(page.read_text()) for line in lines)
    inside = set(text.splitlines())
    return {anchor(line.lstrip("#")) for line in page.read_text().splitlines()
            if line.startswith("#") and line not in inside}


class Links(unittest.TestCase):
    def test_every_link_between_the_pages_reaches_a_file_and_a_heading(self):
        for page in PAGES:
            for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
                if re.match(r"[a-z]+:", target):
                    continue  # outside the repository
                path, _, fragment = target.partition("#")
                linked = (page.parent / path).resolve() if path else page
                with self.subTest(f"{page.relative_to(SOURCE)}: {target}"):
                    self.assertTrue(linked.exists(), linked)
                    if fragment:
                        self.assertIn(fragment, anchors(linked))


def consumer_files():
    """The README's first project: its CMakeLists.txt and checks.cpp blocks."""
    files = {}
    for _, lines in fenced_blocks((SOURCE / "README.md").read_text()):
        if lines and lines[0] in ("# CMakeLists.txt", "// checks.cpp"):
            files.setdefault(lines[0].split()[-1], "\n".join(lines) + "\n")
    return files


class Consumer(unittest.TestCase):
    def test_the_readme_names_its_first_project(self):
        self.assertEqual(sorted(consumer_files()), ["CMakeLists.txt", "checks.cpp"])

    @unittest.skipUnless(PREFIX, "needs TALVO_PREFIX, the installed package")
    def test_the_first_project_builds_and_its_checks_pass(self):
        scratch = Path(tempfile.mkdtemp(prefix="talvo_consumer_"))
        self.addCleanup(shutil.rmtree, scratch)
        for name, text in consumer_files().items():
            (scratch / name).write_text(text)
        build = scratch / "build"
        # The build's compiler, type and sanitizer flags, "|"-separated.
        options = [f"-DCMAKE_PREFIX_PATH={PREFIX}", "-G", GENERATOR]
        options += [o for o in os.environ.get("CONSUMER_OPTIONS", "").split("|") if o]
        for step in ([CMAKE, "-S", str(scratch), "-B", str(build), *options],
                     [CMAKE, "--build", str(build)],
                     [CTEST, "--test-dir", str(build), "--output-on-failure"]):
            run = subprocess.run(step, capture_output=True, text=True, timeout=600)
            self.assertEqual(run.returncode, 0, f"{step}\n{run.stdout}{run.stderr}")
        self.assertRegex(run.stdout, r"100% tests passed, 0 tests failed out of [1-9]")


if __name__ == "__main__":
    unittest.main()
