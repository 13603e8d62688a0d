"""The build tree's programs: the test programs share one copy of our libraries.

Run by CTest with the build folder as the first argument.
"""
import os
import re
import subprocess
import sys
import unittest

BUILD = None


def needed(path):
    """The shared libraries an ELF file names, or None for a file that is no ELF program."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return None
    dynamic = subprocess.run(["readelf", "--dynamic", path], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def ours(libraries):
    return [name for name in libraries if name.startswith("libkivo_")]


def defines_our_code(path):
    """Whether the program holds functions of our libraries of its own (a build tool that only
    reads one of our headers, such as the labels generator, holds none)."""
    symbols = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True,
                             text=True).stdout
    return re.search(r"^\S+ T kivo::", symbols, re.M) is not None


def shared_build():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^KIVO_SHARED_LIBS:BOOL=(ON|TRUE|1)$", f.read(), re.M) is not None


class BuildTreeTest(unittest.TestCase):
    def test_every_test_program_loads_our_libraries_instead_of_a_copy_of_its_own(self):
        # Linked statically, each of the test programs carries the core with its debug information,
        # and the tree takes tens of gigabytes.
        programs = {}
        for root, folders, files in os.walk(os.path.join(BUILD, "tests")):
            folders[:] = [f for f in folders if f != "CMakeFiles"]
            for name in files:
                path = os.path.join(root, name)
                if os.access(path, os.X_OK) and not os.path.islink(path):
                    libraries = needed(path)
                    if libraries is not None:
                        programs[os.path.relpath(path, BUILD)] = libraries
        self.assertGreater(len(programs), 10)
        for program, libraries in sorted(programs.items()):
            with self.subTest(program):
                path = os.path.join(BUILD, program)
                self.assertTrue(ours(libraries) or not defines_our_code(path))

    def test_the_application_and_the_tool_are_linked_as_they_are_installed(self):
        for program in ("kivonotes-app", "kivonotes"):
            with self.subTest(program):
                libraries = needed(os.path.join(BUILD, program))
                self.assertIsNotNone(libraries)
                if shared_build():
                    self.assertNotEqual(ours(libraries), [])
                else:
                    self.assertEqual(ours(libraries), [])


if __name__ == "__main__":
    BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
