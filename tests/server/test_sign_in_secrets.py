"""What the real server keeps of its setup code: a digest only, from the installation's making
on. Runs on the fixture "syncserver" (KIVO_SYNC_SERVER_DIR), in a database of its own."""
import hashlib
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync_service"))
os.environ.setdefault("KIVO_SYNC_TARGET", "server")

from reference_client import Fixture  # noqa: E402


def setUpModule():
    global fixture
    fixture = Fixture()


def psql(sql, database):
    socket = fixture.ready["database"].split()[0].split("=", 1)[1]
    return subprocess.run([os.path.join(fixture.ready["pgBin"], "psql"), "-X", "-q", "-t", "-A",
                           "-v", "ON_ERROR_STOP=1", "-d",
                           f"host={socket} dbname={database} user=kivosync", "-c", sql],
                          check=True, capture_output=True, text=True, timeout=60).stdout


class SetupCode(unittest.TestCase):
    def setUp(self):
        psql("CREATE DATABASE setup_code_test", "postgres")
        self.addCleanup(psql, "DROP DATABASE setup_code_test", "postgres")
        self.database = fixture.ready["database"].replace("dbname=kivosync",
                                                          "dbname=setup_code_test")

    def admin(self, *arguments):
        return subprocess.run([fixture.ready["server"], *arguments, "--database", self.database],
                              capture_output=True, text=True, timeout=120)

    def installation(self):
        return psql("SELECT setup_code_digest || ' ' || coalesce(setup_code, '-') "
                    "FROM installation", "setup_code_test").split()

    def test_the_database_never_holds_the_code_in_clear(self):
        self.assertEqual(self.admin("create-installation").returncode, 0)
        before = self.installation()
        for renew in ([], ["--renew"], ["--renew"]):
            with self.subTest(renew=renew):
                shown = self.admin("setup-code", *renew)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                code = shown.stdout.strip()
                digest, kept = self.installation()
                self.assertEqual(digest, hashlib.sha256(code.replace("-", "").encode())
                                 .hexdigest())
                self.assertEqual(kept, "-")
                # No code is in clear at any time: not the one made with the installation.
                self.assertNotRegex(" ".join(before), r"[A-Z2-9]{5}-")
        again = self.admin("setup-code")
        self.assertEqual(again.returncode, 1)
        self.assertIn("shown before", again.stderr)


if __name__ == "__main__":
    unittest.main()
