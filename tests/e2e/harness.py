"""Runs the project's executables as a user would and normalises their output.

The binaries come from the environment (CTest sets them): TALVO_CHECKS,
CHECK_FIXTURE, BENCH_FIXTURE and TALVO_REFUSE_THREADS; TALVO_SOURCE_DIR is
the source tree.

Approved files: expected/<format>/<run>.txt hold whole reports, normalised by
`normalise`. After a deliberate change of output, rewrite them from the
current binaries and review the diff before committing:

    TALVO_APPROVE=1 ctest --preset release -R e2e.formats

With TALVO_APPROVE set, each comparison against an approved file writes the
normalised actual output in its place instead of comparing.
"""

import curses
import json
import os
import pty
import re
import select
import signal
import subprocess
import unittest
from pathlib import Path

TALVO_CHECKS = os.environ.get("TALVO_CHECKS", "")
CHECK_FIXTURE = os.environ.get("CHECK_FIXTURE", "")
BENCH_FIXTURE = os.environ.get("BENCH_FIXTURE", "")
FOREIGN_FIXTURE = os.environ.get("FOREIGN_FIXTURE", "")
STDIO_FIXTURE = os.environ.get("STDIO_FIXTURE", "")
REFUSE_THREADS = os.environ.get("TALVO_REFUSE_THREADS", "")
SOURCE_DIR = Path(os.environ.get("TALVO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
EXPECTED_DIR = Path(__file__).resolve().parent / "expected"
# The sanitizers this build has, if any ("address,undefined").
SANITIZERS = os.environ.get("TALVO_SANITIZED", "")
# Sanitizer builds leave out the runs that end by a signal on purpose.
SANITIZED = SANITIZERS != ""
APPROVE = os.environ.get("TALVO_APPROVE", "") not in ("", "0")
XMLLINT = "/usr/bin/xmllint"

FORMATS = ["pretty", "terse", "json", "junit"]
UNSTABLE = ["-Z", "unstable-options"]
LOGFILE_WARNING = b"warning: `--logfile` is deprecated"
# The self-checks of talvo_checks, in registry order.
MEMORY = "memory::tests::randomized_spans_visit_exactly_their_physical_elements"
PAIRED = "topology::tests::randomized_paired_time_is_max_of_both_partner_lanes"
QUELT = "topology::tests::randomized_quelt_prefixes_are_permutations"
FIXTURE_PATH = b"runner/fixture/check_fixture.cpp"
WEIRD = 'fixture::weird "q" \\ \t \u00e9/'
XML_SPECIALS = "a]]>b\n<?x\n\nend"
NOTE = b"note: run with `TALVO_BACKTRACE=1` environment variable to display a backtrace\n"


def discovery_project(directory, target, binary, calls, env=None):
    """A CMake project under `directory` that imports `binary` as `target` and
    discovers its checks with `calls` (talvo_discover_checks lines), configured
    in its own build tree; returns (project, build)."""
    project = Path(directory) / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(f"""
cmake_minimum_required(VERSION 3.25)
project(discovery NONE)
include({os.environ["TALVO_SOURCE_DIR"]}/cmake/TalvoChecks.cmake)
add_executable({target} IMPORTED)
set_target_properties({target} PROPERTIES IMPORTED_LOCATION {binary})
enable_testing()
{calls}
""")
    build = Path(directory) / "build"
    subprocess.run(["cmake", "-S", str(project), "-B", str(build)], check=True,
                   capture_output=True, env=env)
    return project, build


def base_env(**extra):
    """A clean environment: nothing of ours set unless a test sets it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVO_")}
    env.pop("TERM", None)
    env.update(extra)
    return env


def experimental_env(**extra):
    return base_env(TALVO_TEST_EXPERIMENTAL="1", **extra)


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def run(binary, *args, env=None, timeout=120, **kwargs):
    proc = subprocess.run(
        [binary, *args],
        stdin=subprocess.DEVNULL,
        stdout=kwargs.pop("stdout", subprocess.PIPE),
        stderr=kwargs.pop("stderr", subprocess.PIPE),
        env=env if env is not None else base_env(),
        timeout=timeout,
        **kwargs,
    )
    return Result(proc.returncode, proc.stdout, proc.stderr)


def fixture(*args, **kwargs):
    return run(CHECK_FIXTURE, *args, **kwargs)


def format_args(fmt):
    """The arguments that select `fmt`; json and junit need the experimental switch."""
    return [*UNSTABLE, "--format", fmt]


def in_format(binary, fmt, *args, **kwargs):
    """Runs `binary` writing `fmt`, in the experimental environment unless `env` is given."""
    return run(binary, *format_args(fmt), *args, env=kwargs.pop("env", experimental_env()),
               **kwargs)


def fixture_in(fmt, *args, **kwargs):
    return in_format(CHECK_FIXTURE, fmt, *args, **kwargs)


def registry_size(binary=None):
    """How many checks `binary` (the fixture by default) registers."""
    return len(run(binary or CHECK_FIXTURE, "--list").stdout.splitlines()) - 2


def run_in_terminal(binary, *args, env, timeout=60):
    """Runs with standard output on a pseudo-terminal; returns (status, bytes)."""
    pid, master = pty.fork()
    if pid == 0:
        os.execve(binary, [binary, *args], env)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            raise TimeoutError("no output from the terminal run")
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return os.waitstatus_to_exitcode(status), b"".join(chunks).replace(b"\r\n", b"\n")


def colours(term):
    """The terminal's foreground codes by number and its reset code."""
    curses.setupterm(term, 1)
    setaf = curses.tigetstr("setaf")
    return {n: curses.tparm(setaf, n) for n in (1, 2, 3)}, curses.tigetstr("sgr0")


def closing(*fds):
    """A pre-exec step that closes `fds` in the child, as a careless parent might."""
    def close():
        for fd in fds:
            os.close(fd)
    return close


_TIME = re.compile(rb"finished in \d+\.\d\ds")
_JSON_TIME = re.compile(rb'"exec_time": [0-9]+(?:\.[0-9]+)?')
_TID = re.compile(rb"' \(\d+\) (panicked|has overflowed)")
_LOCATION = re.compile(rb"panicked at ([^\n]*?):\d+:\d+:\n")
_JSON_POSITION = re.compile(rb'"(start_line|start_col|end_line|end_col)": [0-9]+')


def normalise(text, locations=True):
    """Blanks what changes from run to run: times (the summary's and JSON's)
    and thread ids; also failures' line:column unless `locations` is false."""
    text = _TIME.sub(b"finished in <T>s", text)
    text = _JSON_TIME.sub(b'"exec_time": <T>', text)
    text = _TID.sub(rb"' (<TID>) \1", text)
    if locations:
        text = _LOCATION.sub(rb"panicked at \1:<L>:<C>:\n", text)
    return text


def blank_positions(text):
    """Blanks the source positions of a JSON listing, which move with the sources."""
    return _JSON_POSITION.sub(rb'"\1": <N>', text)


def expected(name):
    return (EXPECTED_DIR / name).read_bytes()


def header(count):
    return b"\nrunning %d %s\n" % (count, b"test" if count == 1 else b"tests")


def report(thread, path, message, note=True):
    """A failure report as the runner writes it, normalised."""
    text = b"\nthread '" + thread + b"' (<TID>) panicked at " + path + b":<L>:<C>:\n"
    text += message + b"\n"
    return text + (NOTE if note else b"")


def summary(passed, failed, ignored=0, filtered=0, measured=0, ok=None):
    if ok is None:
        ok = failed == 0
    word = b"ok" if ok else b"FAILED"
    return (b"\ntest result: " + word + b". %d passed; %d failed; %d ignored; %d measured; "
            b"%d filtered out; finished in <T>s\n\n" % (passed, failed, ignored, measured,
                                                          filtered))


def io_error(code, kind, message):
    return (b"error: io error when listing tests: Os { code: %d, kind: %s, message: \"%s\" }\n"
            % (code, kind, message))


BROKEN_PIPE = io_error(32, b"BrokenPipe", b"Broken pipe")
STORAGE_FULL = io_error(28, b"StorageFull", b"No space left on device")


def results(stdout):
    """The lines of a pretty report that name a check, without "test ", in order."""
    return [line[5:].decode() for line in stdout.split(b"\n")
            if line.startswith(b"test ") and not line.startswith(b"test result: ")]


def names_run(stdout):
    """The names of the checks a pretty report shows, in its order."""
    return [line.split(" ... ")[0] for line in results(stdout)]


def json_events(stdout):
    """Each JSON line as a dict."""
    return [json.loads(line) for line in stdout.decode().splitlines()]


def json_pairs(stdout):
    """Each JSON line as its (key, value) pairs in written order."""
    return [json.loads(line, object_pairs_hook=list) for line in stdout.decode().splitlines()]


def xml_well_formed(document):
    return subprocess.run([XMLLINT, "--noout", "-"], input=document,
                          capture_output=True).returncode == 0


def parses(fmt, stdout):
    """The report in `fmt` reads as its consumers read it."""
    if fmt == "json":
        return all(json_events(stdout))
    if fmt == "junit":
        return xml_well_formed(stdout)
    return True


class BinaryTest(unittest.TestCase):
    maxDiff = None

    def assertOutput(self, result, status, stdout=None, stderr=None):
        with self.subTest(output="status"):
            self.assertEqual(result.status, status, result)
        if stdout is not None:
            self.assertEqual(normalise(result.stdout).decode("utf-8", "replace"),
                             stdout.decode("utf-8", "replace"))
        if stderr is not None:
            self.assertEqual(normalise(result.stderr).decode("utf-8", "replace"),
                             stderr.decode("utf-8", "replace"))

    def assertApproved(self, actual, name):
        """`actual` equals expected/`name` byte for byte (or, approving, becomes it)."""
        if APPROVE:
            path = EXPECTED_DIR / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(actual)
            return
        # As text first, for a readable diff; then as bytes, which text
        # decoding with replacement could hide.
        self.assertEqual(actual.decode("utf-8", "replace"),
                         expected(name).decode("utf-8", "replace"))
        self.assertEqual(actual, expected(name))

    def assertApprovedInEveryFormat(self, name, binary, *args, status, stderr=b"",
                                    locations=True):
        """A run of `binary` in each format against expected/<format>/`name`.txt;
        standard error, normalised, is `stderr` in every format."""
        covered = []
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                result = in_format(binary, fmt, *args)
                self.assertEqual(result.status, status, result)
                self.assertEqual(normalise(result.stderr), stderr)
                if fmt == "json":
                    self.assertTrue(all(json_events(result.stdout)), result)
                if fmt == "junit":
                    self.assertTrue(xml_well_formed(result.stdout), result)
                self.assertApproved(normalise(result.stdout, locations), f"{fmt}/{name}.txt")
                covered.append(fmt)
        self.assertEqual(covered, FORMATS)
