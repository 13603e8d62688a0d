#!/usr/bin/env python3
"""Runs scripts/check_file_length on a small tree of its own, one planted file at a time, and
expects it to fail naming the file where the file is a source file over 1,000 lines, and to pass
where it is not; then on the repository as it stands, which passes."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

source = pathlib.Path(sys.argv[1])
check = source / "scripts" / "check_file_length"
failures = []

# (what is planted, its path, its lines, whether the check must fail on it)
cases = [
    ("a source file of 1,001 lines", "core/foundation/long.cpp", 1001, True),
    ("a header of 1,001 lines", "app/syncui/long.h", 1001, True),
    ("a test of 1,001 lines", "tests/server/test_long.py", 1001, True),
    ("a script without an extension", "scripts/long", 1001, True),
    ("a build file", "tests/long/CMakeLists.txt", 1001, True),
    ("a source file of 1,000 lines", "core/foundation/full.cpp", 1000, False),
    ("a list of words", "resources/words.txt", 5000, False),
    ("a page of the documentation", "docs/long.md", 5000, False),
    ("an installed package", "node_modules/long/index.js", 5000, False),
    ("a build folder", "build-ci/long.cpp", 5000, False),
]

with tempfile.TemporaryDirectory() as temp:
    for name, where, count, fails in cases:
        tree = pathlib.Path(temp) / name.replace(" ", "_").replace(",", "")
        (tree / "scripts").mkdir(parents=True)
        shutil.copyfile(check, tree / "scripts" / "check_file_length")
        planted = tree / where
        planted.parent.mkdir(parents=True, exist_ok=True)
        planted.write_text("x\n" * count)
        done = subprocess.run([sys.executable, str(tree / "scripts" / "check_file_length"),
                               str(tree)], capture_output=True, text=True)
        report = done.stdout + done.stderr
        if fails and (done.returncode == 0 or where not in report):
            failures.append(f"{name}: not refused\n{report}")
        if not fails and done.returncode != 0:
            failures.append(f"{name}: refused\n{report}")
done = subprocess.run([sys.executable, str(check), str(source)], capture_output=True, text=True)
if done.returncode != 0:
    failures.append("the tree as it stands: refused\n" + done.stdout + done.stderr)

if failures:
    print("\n".join(failures))
    sys.exit(1)
