"""Runs the project's executables as a user would and normalises their output.

The binaries come from the environment (CTest sets them): TALVO_CHECKS and
CHECK_FIXTURE; TALVO_SOURCE_DIR is the source tree.
"""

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
SOURCE_DIR = Path(os.environ.get("TALVO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
EXPECTED_DIR = Path(__file__).resolve().parent / "expected"
# Sanitizer builds leave out the runs that end by a signal on purpose.
SANITIZED = os.environ.get("TALVO_SANITIZED", "") != ""

NOTE = b"note: run with `TALVO_BACKTRACE=1` environment variable to display a backtrace\n"


def base_env(**extra):
    """A clean environment: nothing of ours set unless a test sets it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVO_")}
    env.pop("TERM", None)
    env.update(extra)
    return env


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


_TIME = re.compile(rb"finished in \d+\.\d\ds")
_TID = re.compile(rb"' \(\d+\) (panicked|has overflowed)")
_LOCATION = re.compile(rb"panicked at ([^\n]*?):\d+:\d+:\n")


def normalise(text):
    """Blanks what changes from run to run: times, thread ids, line:column."""
    text = _TIME.sub(b"finished in <T>s", text)
    text = _TID.sub(rb"' (<TID>) \1", text)
    return _LOCATION.sub(rb"panicked at \1:<L>:<C>:\n", text)


def expected(name):
    return (EXPECTED_DIR / name).read_bytes()


def report(thread, path, message, note=True):
    """A failure report as the runner writes it, normalised."""
    text = b"\nthread '" + thread + b"' (<TID>) panicked at " + path + b":<L>:<C>:\n"
    text += message + b"\n"
    return text + (NOTE if note else b"")


def summary(passed, failed, ignored=0, filtered=0, ok=None):
    if ok is None:
        ok = failed == 0
    word = b"ok" if ok else b"FAILED"
    return (b"\ntest result: " + word + b". %d passed; %d failed; %d ignored; 0 measured; "
            b"%d filtered out; finished in <T>s\n\n" % (passed, failed, ignored, filtered))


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
