#!/usr/bin/env python3
"""Copies server/ and scripts/check_sql, then plants one text at a time in a route and expects
the check to fail naming it where the text is SQL, and to pass where it is not."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

source = pathlib.Path(sys.argv[1])
ROUTE = "server/routes/sync_routes.cpp"
failures = []

# (what is planted, the text appended to the route, whether the check must fail on it)
cases = [
    ("a query", 'const char* q = "SELECT sequence FROM account WHERE id = $1";\n', True),
    ("a write split over two literals",
     'const char* q = "UPDATE device SET last_seen = $3 "\n    "WHERE id = $1";\n', True),
    ("a raw string", 'const char* q = R"(DELETE FROM nonce WHERE time < $1)";\n', True),
    ("a transaction's setting", 'const char* q = "SET LOCAL lock_timeout = 0";\n', True),
    ("a lock of the database", 'const char* q = "SELECT pg_try_advisory_lock($1)";\n', True),
    ("SQL in a comment", "// SELECT sequence FROM account WHERE id = $1\n", False),
    ("SQL in a block comment", "/* DELETE FROM nonce */\n", False),
    ("a message", 'const char* m = "Select an account from the list";\n', False),
]

with tempfile.TemporaryDirectory() as temp:
    for name, planted, fails in cases:
        tree = pathlib.Path(temp) / name.replace(" ", "_").replace("'", "")
        shutil.copytree(source / "server", tree / "server")
        (tree / "scripts").mkdir()
        shutil.copyfile(source / "scripts" / "check_sql", tree / "scripts" / "check_sql")
        route = tree / ROUTE
        route.write_text(route.read_text() + planted)
        done = subprocess.run([sys.executable, str(tree / "scripts" / "check_sql"), str(tree)],
                              capture_output=True, text=True)
        report = done.stdout + done.stderr
        if fails and (done.returncode == 0 or ROUTE not in report):
            failures.append(f"{name}: not refused\n{report}")
        if not fails and done.returncode != 0:
            failures.append(f"{name}: refused\n{report}")
    # The tree as it stands passes.
    done = subprocess.run([sys.executable, str(source / "scripts" / "check_sql"), str(source)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        failures.append("the tree as it stands: refused\n" + done.stdout + done.stderr)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{len(cases) + 1} passed, 0 failed")
