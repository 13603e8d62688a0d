#!/usr/bin/env python3
"""Copies server/ and scripts/check_sql, then plants one text at a time in a file of server/
outside its storage layers and expects the check to fail naming the file where the text is SQL,
and to pass where it is not."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

source = pathlib.Path(sys.argv[1])
ROUTE = "server/routes/sync_routes.cpp"
SIGN_IN = "server/auth/sign_in_routes.cpp"
# Where the sign-in's rows were read before they moved into storage: a file of that name again
# is no exception.
OLD_STORE = "server/auth/sign_in_store.cpp"
failures = []

# (what is planted, the file it is appended to, the text, whether the check must fail on it)
cases = [
    ("a query", ROUTE, 'const char* q = "SELECT sequence FROM account WHERE id = $1";\n', True),
    ("a write split over two literals", ROUTE,
     'const char* q = "UPDATE device SET last_seen = $3 "\n    "WHERE id = $1";\n', True),
    ("a raw string", ROUTE, 'const char* q = R"(DELETE FROM nonce WHERE time < $1)";\n', True),
    ("a transaction's setting", ROUTE, 'const char* q = "SET LOCAL lock_timeout = 0";\n', True),
    ("a lock of the database", ROUTE, 'const char* q = "SELECT pg_try_advisory_lock($1)";\n',
     True),
    ("a sign-in's lock", SIGN_IN,
     'const char* q = "SELECT 1 FROM installation WHERE id = 1 FOR UPDATE";\n', True),
    ("the sign-in's store back", OLD_STORE,
     'const char* q = "DELETE FROM passkey_code WHERE tag = $1";\n', True),
    ("SQL in a comment", ROUTE, "// SELECT sequence FROM account WHERE id = $1\n", False),
    ("SQL in a block comment", ROUTE, "/* DELETE FROM nonce */\n", False),
    ("a message", ROUTE, 'const char* m = "Select an account from the list";\n', False),
]

with tempfile.TemporaryDirectory() as temp:
    for name, where, planted, fails in cases:
        tree = pathlib.Path(temp) / name.replace(" ", "_").replace("'", "")
        shutil.copytree(source / "server", tree / "server")
        (tree / "scripts").mkdir()
        shutil.copyfile(source / "scripts" / "check_sql", tree / "scripts" / "check_sql")
        planted_in = tree / where
        before = planted_in.read_text() if planted_in.exists() else ""
        planted_in.write_text(before + planted)
        done = subprocess.run([sys.executable, str(tree / "scripts" / "check_sql"), str(tree)],
                              capture_output=True, text=True)
        report = done.stdout + done.stderr
        if fails and (done.returncode == 0 or where not in report):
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
