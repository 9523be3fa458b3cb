"""Worker processes against what a check may do to them: close or take over
descriptors, leave processes behind, change process-wide state; workers that
cannot be started; a worker marker set from outside. Run through
worker_fixture, in every format."""

import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (FORMATS, REFUSE_THREADS, SANITIZED, SANITIZERS, BinaryTest, base_env,
                     experimental_env, format_args, json_events, normalise, report, run)
from xml.etree import ElementTree

WORKER_FIXTURE = os.environ.get("WORKER_FIXTURE", "")
ISOLATED = {"TALVO_TEST_ISOLATION": "process"}
REFUSED = "TALVO_WORKER_CHANNEL is set, but this process was not started by the runner."


def worker_run(*args, **env):
    return run(WORKER_FIXTURE, *args, env=experimental_env(**ISOLATED, **env), timeout=90)


def dead(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split(") ")[1].startswith("Z")


class EveryFormat:
    """Runs one selection in each format and checks the status, that the
    report parses (jq, xmllint), the counts and each check's result."""

    def check_formats(self, args, expected, status, **env):
        """`expected`: name -> None (passes) or the note it fails with."""
        failed = sum(1 for note in expected.values() if note is not None)
        outputs = {}
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                result = worker_run(*format_args(fmt), *args, **env)
                self.assertEqual(result.status, status, result)
                outputs[fmt] = result
                if fmt == "json":
                    subprocess.run(["jq", "-e", "."], input=result.stdout, check=True,
                                   stdout=subprocess.DEVNULL)
                    events = json_events(result.stdout)
                    ended = {e["name"]: e for e in events
                             if e["type"] == "test" and e["event"] != "started"}
                    self.assertEqual(set(ended), set(expected))
                    for name, note in expected.items():
                        self.assertEqual(ended[name]["event"], "ok" if note is None else "failed")
                        if note is not None:
                            self.assertEqual(ended[name]["message"], note)
                    self.assertEqual((events[-1]["passed"], events[-1]["failed"]),
                                     (len(expected) - failed, failed))
                elif fmt == "junit":
                    subprocess.run(["xmllint", "--noout", "-"], input=result.stdout, check=True)
                    suite = ElementTree.fromstring(result.stdout).find("testsuite")
                    self.assertEqual((suite.get("tests"), suite.get("failures")),
                                     (str(len(expected)), str(failed)))
                    for case in suite.iter("testcase"):
                        full = case.get("classname", "") + "::" + case.get("name")
                        note = next((n for name, n in expected.items()
                                     if name.endswith("::" + case.get("name"))), None)
                        failure = case.find("failure")
                        self.assertEqual(failure is not None, note is not None, full)
                        if note is not None:
                            self.assertEqual(failure.get("message"), note)
                else:
                    out = normalise(result.stdout)
                    self.assertIn(b"test result: %s. %d passed; %d failed;" % (
                        b"ok" if failed == 0 else b"FAILED", len(expected) - failed, failed), out)
                    for note in set(expected.values()) - {None}:
                        self.assertIn(b"note: " + note.encode() + b"\n", out)
        return outputs


class TheChannelCannotBeBroken(BinaryTest, EveryFormat):
    def test_closing_or_taking_over_descriptors_is_reported_as_it_ended(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "mine.txt")
            self.check_formats(
                ["--exact", "worker::closes_every_descriptor_above_2",
                 "worker::opens_files_onto_descriptors"],
                {"worker::closes_every_descriptor_above_2": None,
                 "worker::opens_files_onto_descriptors": None}, 0, WORKER_FIXTURE_FILE=path)
            with open(path, "rb") as file:
                self.assertEqual(file.read(), b"mine\n")

    def test_no_channel_reaches_the_check_or_its_children(self):
        result = worker_run("--show-output", "--exact", "worker::what_a_child_inherits")
        lines = dict(line.split(": ", 1) for line in result.stdout.decode().splitlines()
                     if line.startswith(("check ", "child ")))
        self.assertEqual(result.status, 0, result)
        self.assertEqual(lines["child outcome mapped"], "no")
        for who in ("check", "child"):
            fds = dict(item.split("=", 1) for item in lines[who + " fds"].split())
            self.assertTrue(fds["1"].startswith("pipe:"), fds)
            for fd, target in fds.items():
                self.assertNotIn("socket:", target, (who, fd))
                self.assertNotIn("talvo-outcome", target, (who, fd))

    def test_a_check_with_a_1_mib_name_runs_like_any_other(self):
        outputs = self.check_formats(["worker::long_name_"],
                                     {"worker::long_name_" + "x" * (1 << 20): None}, 0)
        self.assertIn(b"1 passed", outputs["pretty"].stdout)


class NothingOutlivesTheWorker(BinaryTest, EveryFormat):
    def leftovers(self, stdout):
        pids = [int(p) for p in re.findall(rb"(?:background|escaped) (\d+)", stdout)]
        self.assertTrue(pids, stdout[-2000:])
        return pids

    def test_processes_left_behind_end_with_the_worker_and_their_output_is_kept(self):
        outputs = self.check_formats(
            ["--show-output", "--exact", "worker::leaves_a_background_sleep",
             "worker::leaves_a_grandchild_in_its_own_session"],
            {"worker::leaves_a_background_sleep": None,
             "worker::leaves_a_grandchild_in_its_own_session": None}, 0)
        for fmt, result in outputs.items():
            with self.subTest(format=fmt):
                for pid in self.leftovers(result.stdout):
                    self.assertTrue(dead(pid), pid)

    def test_a_worker_killed_at_its_time_limit_takes_its_leftovers(self):
        note = "timed out after 1s"
        outputs = self.check_formats(
            ["--exact", "worker::leaves_a_grandchild_then_hangs"],
            {"worker::leaves_a_grandchild_then_hangs": note}, 101, TALVO_TEST_TIMEOUT="1")
        for fmt, result in outputs.items():
            with self.subTest(format=fmt):
                for pid in self.leftovers(result.stdout):
                    self.assertTrue(dead(pid), pid)


@unittest.skipUnless(REFUSE_THREADS, "needs the refusing shim (TALVO_REFUSE_THREADS)")
class AWorkerThatCannotStart(BinaryTest, EveryFormat):
    def test_fails_that_check_alone_and_the_run_goes_on(self):
        # The run's fork server and its first worker are granted; every later fork is refused.
        env = {"LD_PRELOAD": REFUSE_THREADS, "TALVO_SHIM_FORK_AFTER": "2"}
        if "address" in SANITIZERS:
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        note = ('could not start its process: Os { code: 11, kind: WouldBlock, '
                'message: "Resource temporarily unavailable" }')
        self.check_formats(["--test-threads=1", "--exact", "worker::pid_1", "worker::pid_2",
                            "worker::state_a_changes_everything"],
                           {"worker::pid_1": None, "worker::pid_2": note,
                            "worker::state_a_changes_everything": note}, 101, **env)


class OnlyTheRunnerMakesAWorker(BinaryTest):
    def assertRefused(self, result):
        self.assertEqual(result.status, 101, result)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(normalise(result.stderr),
                         report(b"main", b"runner/src/entry.cpp", REFUSED.encode()))

    def test_a_marker_set_from_outside(self):
        nonce = "0123456789abcdef0123456789abcdef"
        for value in [f"{os.getpid()}:3:0", "1:2:3", "", "3:" + nonce, "9:" + nonce, "garbage"]:
            for fmt in FORMATS:
                with self.subTest(value=value, format=fmt):
                    self.assertRefused(run(WORKER_FIXTURE, *format_args(fmt),
                                           env=experimental_env(TALVO_WORKER_CHANNEL=value)))

    def test_a_socket_of_the_parent_without_the_runner_nonce(self):
        # The channel's peer is this process, the worker's parent, but what it
        # sends is not what the marker names.
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with ours, theirs:
            ours.send(b"f" * 32 + bytes(16))
            os.dup2(theirs.fileno(), 3, inheritable=True) if theirs.fileno() != 3 else None
            try:
                result = run(WORKER_FIXTURE, env=experimental_env(
                    TALVO_WORKER_CHANNEL="3:" + "0" * 32), pass_fds=(3,))
            finally:
                if theirs.fileno() != 3:
                    os.close(3)
        self.assertRefused(result)


class EachCheckStartsFromTheInitialState(BinaryTest):
    def test_changes_of_one_check_do_not_reach_the_next(self):
        result = worker_run("--test-threads=1", "--show-output", "--exact",
                            "worker::state_a_changes_everything",
                            "worker::state_b_sees_the_initial_state", "worker::pid_1",
                            "worker::pid_2")
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"counter 7, greeting initial, directory initial, variable unset, "
                      b"SIGUSR1 default\n", result.stdout)
        pids = re.findall(rb"\npid (\d+)\n", result.stdout)
        self.assertEqual(len(set(pids)), 2, result.stdout)

    def test_alone_and_in_a_run_of_200_give_the_same_report(self):
        name = "worker::state_b_sees_the_initial_state"

        def event(*args):
            result = worker_run(*format_args("json"), "--show-output", "--test-threads=4",
                                *args)
            self.assertEqual(result.status, 0, result)
            for e in json_events(result.stdout):
                if e.get("name") == name and e["event"] != "started":
                    e.pop("exec_time", None)
                    return e
            self.fail(result)

        alone = event(name)
        # 200 checks that each change every piece of that state run beside it.
        crowd = event(name, "worker::many::")
        self.assertEqual(crowd, alone)
        self.assertIn("greeting initial", alone["stdout"])


class TheFallbackForProgramsWithThreads(BinaryTest, EveryFormat):
    """A program that runs a thread of its own before the runner's entry: each
    worker starts the executable again, with the same guarantees but the cost."""

    def test_descriptors_names_markers_and_state(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "mine.txt")
            self.check_formats(
                ["--test-threads=1", "--exact", "worker::closes_every_descriptor_above_2",
                 "worker::opens_files_onto_descriptors", "worker::state_a_changes_everything",
                 "worker::state_b_sees_the_initial_state", "worker::leaves_a_background_sleep"],
                {"worker::closes_every_descriptor_above_2": None,
                 "worker::opens_files_onto_descriptors": None,
                 "worker::state_a_changes_everything": None,
                 "worker::state_b_sees_the_initial_state": None,
                 "worker::leaves_a_background_sleep": None}, 0,
                WORKER_FIXTURE_FILE=path, WORKER_FIXTURE_THREAD_FIRST="1")
        self.check_formats(["worker::long_name_"],
                           {"worker::long_name_" + "x" * (1 << 20): None}, 0,
                           WORKER_FIXTURE_THREAD_FIRST="1")


if __name__ == "__main__":
    unittest.main()
