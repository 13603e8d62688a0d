#!/usr/bin/env python3
"""The check that a test program is built from the current sources (scripts/check_program_built),
on a small Ninja build of a program and the shared library it loads, described as CMake describes
its steps: each planted change of a source or output's time that leaves something to compile or
link besides the program itself makes the check fail and name that step; a pending relink of the
program alone does not.

Usage: planted_build_test.py <repository root> <ninja>
"""
import os
import pathlib
import subprocess
import sys
import tempfile

root = pathlib.Path(sys.argv[1])
check = root / "scripts" / "check_program_built"
ninja = sys.argv[2]

# Like CMake's, the manifest has a rule that regenerates it, run before every build (restat keeps
# an unchanged one): a dry run of the manifest itself stops there and reports nothing else.
MANIFEST = """\
rule regenerate
  command = true
  description = Re-running CMake...
  generator = 1
  restat = 1
build always: phony
build build.ninja: regenerate always
rule cxx
  command = cp $in $out
  description = Building CXX object $out
rule shared
  command = cp $in $out
  description = Linking CXX shared library $out
rule program
  command = cat $in > $out
  description = Linking CXX executable $out
build lib/lib.o: cxx lib/lib.cpp
build lib/libkivo_lib.so: shared lib/lib.o
build tests/prog.o: cxx tests/prog.cpp
build tests/prog: program tests/prog.o lib/libkivo_lib.so
build prog: phony tests/prog
"""
SOURCES = ["lib/lib.cpp", "tests/prog.cpp"]
OUTPUTS = ["lib/lib.o", "lib/libkivo_lib.so", "tests/prog.o", "tests/prog"]

# name, the files made newer than every other, whether the check passes, what it must name.
CASES = [
    ("everything built", [], True, "prog is built from the current sources"),
    ("the program's source changed", ["tests/prog.cpp"], False,
     "Building CXX object tests/prog.o"),
    ("the library's source changed", ["lib/lib.cpp"], False, "Building CXX object lib/lib.o"),
    ("the library's object compiled but not linked", ["lib/lib.o"], False,
     "Linking CXX shared library lib/libkivo_lib.so"),
    ("only the program's relink is left", ["lib/libkivo_lib.so"], True,
     "prog is built from the current sources"),
]

failures = []
with tempfile.TemporaryDirectory(prefix="kivo-planted-build-") as folder:
    build = pathlib.Path(folder)
    (build / "build.ninja").write_text(MANIFEST)
    for source in SOURCES:
        (build / source).parent.mkdir(parents=True, exist_ok=True)
        (build / source).write_text(source + "\n")
    subprocess.run([ninja, "-C", str(build), "prog"], check=True, capture_output=True)
    base = 1_700_000_000 * 10**9
    for name, newer, passes, named in CASES:
        # Sources first, outputs after them, and the planted files after everything.
        for order, path in enumerate(SOURCES + OUTPUTS):
            stamp = base + order * 10**9 + (100 * 10**9 if path in newer else 0)
            os.utime(build / path, ns=(stamp, stamp))
        done = subprocess.run([sys.executable, str(check), ninja, str(build), "prog",
                               str(build / "tests" / "prog")],
                              capture_output=True, text=True, check=False)
        said = done.stdout + done.stderr
        if (done.returncode == 0) != passes or named not in said:
            failures.append(f"{name}: exit {done.returncode}, expected it to "
                            f"{'pass' if passes else 'fail'} naming {named!r}; it said:\n{said}")
    unknown = subprocess.run([sys.executable, str(check), ninja, str(build), "nothing",
                              str(build / "nothing")], capture_output=True, text=True, check=False)
    if unknown.returncode == 0 or "unknown target 'nothing'" not in unknown.stderr:
        failures.append(f"an unknown target passed or went unnamed:\n{unknown.stderr}")

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print(f"{len(CASES) + 1} cases passed")
