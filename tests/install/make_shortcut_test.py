"""What `make tool` and `make run` run before the build: the bootstrap and the configure step only
while the build folder is not configured as they would configure it.

Run by CTest with the source folder as the first argument. Each case is a copy of the Makefile in
a folder of its own, asked with `make -n` what it would run.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = None
LOCK = '{"lockfileVersion": 3}\n'
CACHE = "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nKIVO_SANITIZE:BOOL=OFF\n"


def clone(folder):
    """A clone as the bootstrap and a configure step left it, the build folder's cache written
    after the bootstrap and the lock."""
    shutil.copy(os.path.join(SOURCE, "Makefile"), folder)
    os.makedirs(os.path.join(folder, "scripts"))
    os.makedirs(os.path.join(folder, "node_modules"))
    os.makedirs(os.path.join(folder, "build"))
    for path, text in (("scripts/bootstrap", "#!/bin/sh\n"), ("package-lock.json", LOCK),
                       ("node_modules/.kivo-lock-stamp", LOCK), ("build/build.ninja", ""),
                       ("build/CMakeCache.txt", CACHE)):
        with open(os.path.join(folder, path), "w") as f:
            f.write(text)
    now = time.time()
    for path, age in (("scripts/bootstrap", 60), ("package-lock.json", 60),
                      ("node_modules/.kivo-lock-stamp", 60), ("build/CMakeCache.txt", 30)):
        os.utime(os.path.join(folder, path), (now - age, now - age))


def touch(path):
    os.utime(path)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class MakeShortcutTest(unittest.TestCase):
    def test_the_bootstrap_and_configure_step_run_only_when_something_asks_for_them(self):
        # (case, change to the clone, extra make arguments, whether they run)
        cases = [
            ("configured, nothing changed", None, [], False),
            ("a fresh clone", lambda d: shutil.rmtree(os.path.join(d, "build")), [], True),
            ("configure never finished",
             lambda d: os.remove(os.path.join(d, "build/build.ninja")), [], True),
            ("the lock changed",
             lambda d: write(os.path.join(d, "package-lock.json"), '{"lockfileVersion": 4}\n'),
             [], True),
            ("the bootstrap changed", lambda d: touch(os.path.join(d, "scripts/bootstrap")), [],
             True),
            ("CMake options given", None, ["CMAKE_FLAGS=-DKIVO_UNITY_TESTS=OFF"], True),
            ("another build type", None, ["BUILD_TYPE=Debug"], True),
            ("the sanitizers asked for", None, ["SANITIZE=ON"], True),
        ]
        for case, change, arguments, runs in cases:
            for goal in ("tool", "run"):
                with self.subTest(case=case, goal=goal), tempfile.TemporaryDirectory() as folder:
                    clone(folder)
                    if change:
                        change(folder)
                    # The Makefile's own defaults, whatever build the test itself runs in.
                    env = {k: v for k, v in os.environ.items()
                           if k not in ("BUILD_DIR", "BUILD_TYPE", "SANITIZE", "CMAKE_FLAGS",
                                        "JOBS", "MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
                    planned = subprocess.run(
                        ["make", "-n", "-C", folder, goal, "ARGS=--version"] + arguments,
                        capture_output=True, text=True, check=True, env=env).stdout
                    self.assertEqual("scripts/bootstrap" in planned, runs, planned)
                    self.assertEqual("cmake -S" in planned, runs, planned)
                    program = "kivonotes" if goal == "tool" else "kivonotes-app"
                    self.assertIn("build/" + program + " --version", planned)
                    self.assertIn("--target " + program, planned)


if __name__ == "__main__":
    SOURCE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
