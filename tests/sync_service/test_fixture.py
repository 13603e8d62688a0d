"""The fixture itself, on folders of its own: two side by side, nothing left once stopped, and a
server that does not start fails the start with its log.

Needs KIVO_NODE and KIVO_SYNC_LABELS (set by CTest)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixture.py")


def fixture(*arguments, env=None):
    return subprocess.run([sys.executable, FIXTURE, *arguments], capture_output=True, text=True,
                          timeout=90, env=env)


def running(pid):
    """Whether `ps` lists the pid as a process that has not exited (an exited process that its
    parent has not reaped yet shows as Z)."""
    shown = subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], capture_output=True,
                           text=True).stdout.strip()
    return shown != "" and not shown.startswith("Z")


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.parent = tempfile.mkdtemp(prefix="kivo-sync-fixture-")
        self.addCleanup(shutil.rmtree, self.parent, ignore_errors=True)

    def test_two_fixtures_side_by_side_then_nothing_left(self):
        folders = [os.path.join(self.parent, name) for name in ("one", "two")]
        starts = [subprocess.Popen([sys.executable, FIXTURE, "start", folder,
                                    os.environ["KIVO_NODE"], os.environ["KIVO_SYNC_LABELS"]],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                  for folder in folders]
        for start in starts:
            _, errors = start.communicate(timeout=90)
            self.assertEqual(start.returncode, 0, errors)
        for folder in folders:
            self.addCleanup(fixture, "stop", folder)
        ready = []
        for folder in folders:
            with open(os.path.join(folder, "service.json")) as f:
                ready.append(json.load(f))
        self.assertNotEqual(ready[0]["port"], ready[1]["port"])
        self.assertNotEqual(ready[0]["objectStore"]["port"], ready[1]["objectStore"]["port"])
        self.assertNotEqual(ready[0]["stateFile"], ready[1]["stateFile"])
        for one in ready:
            self.assertTrue(os.path.isfile(one["stateFile"]))

        pids = []
        for folder in folders:
            with open(os.path.join(folder, "processes.json")) as f:
                pids += [process["pid"] for process in json.load(f)]
        self.assertEqual(len(pids), 4)
        self.assertTrue(all(running(pid) for pid in pids))
        for folder in folders:
            stopped = fixture("stop", folder)
            self.assertEqual(stopped.returncode, 0, stopped.stderr)
            self.assertFalse(os.path.exists(folder))
        self.assertEqual([pid for pid in pids if running(pid)], [])

    def test_a_folder_the_fixture_did_not_make_is_left_alone(self):
        folder = os.path.join(self.parent, "notes")
        os.makedirs(folder)
        with open(os.path.join(folder, "keep.md"), "w") as f:
            f.write("mine")
        for arguments in (("stop", folder),
                          ("start", folder, os.environ["KIVO_NODE"],
                           os.environ["KIVO_SYNC_LABELS"])):
            with self.subTest(arguments[0]):
                result = fixture(*arguments)
                self.assertEqual(result.returncode, 1)
                self.assertIn("is not a folder of this fixture", result.stderr)
                self.assertTrue(os.path.isfile(os.path.join(folder, "keep.md")))

    def test_a_server_that_does_not_get_ready_fails_the_start_with_its_log(self):
        cases = [
            ("one that exits", "echo 'no object store today' >&2; exit 3",
             "exited with status 3"),
            ("one that never answers", "echo 'starting, slowly'; echo $$ > ../pid; exec sleep 60",
             "did not get ready within 1 s"),
        ]
        for name, script, problem in cases:
            with self.subTest(name):
                fake_node = os.path.join(self.parent, "node")
                with open(fake_node, "w") as f:
                    f.write(f"#!/bin/sh\n{script}\n")
                os.chmod(fake_node, 0o755)
                folder = os.path.join(self.parent, "fixture")
                result = fixture("start", folder, fake_node, os.environ["KIVO_SYNC_LABELS"],
                                 env=dict(os.environ, KIVO_SYNC_READY_SECONDS="1"))
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"the objects server {problem}", result.stderr)
                self.assertIn(script.split("'")[1], result.stderr)
                self.assertFalse(os.path.exists(folder))
        with open(os.path.join(self.parent, "pid")) as f:
            self.assertFalse(running(int(f.read())), "the server that never answered is stopped")


if __name__ == "__main__":
    unittest.main()
