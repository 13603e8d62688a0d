"""The sync server's Debian package: what it holds, its Depends, lintian, the systemd unit and the
man page, which names every command the program has."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SERVER = os.environ["KIVO_SYNC_SERVER_BINARY"]
BUILD_DEB = os.environ["KIVO_SERVER_BUILD_DEB"]


def run(*arguments, **options):
    return subprocess.run(arguments, capture_output=True, text=True, timeout=240, **options)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="server-deb-")
        built = run("sh", BUILD_DEB, SERVER, "9.8.7", cls.folder)
        if built.returncode != 0:
            raise AssertionError(built.stderr)
        cls.deb = built.stdout.strip().splitlines()[-1]
        cls.tree = os.path.join(cls.folder, "tree")
        subprocess.run(["dpkg-deb", "-R", cls.deb, cls.tree], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_its_name_files_and_depends(self):
        self.assertEqual(os.path.basename(self.deb), "kivonotes-sync-server_9.8.7_amd64.deb")
        for path in ["usr/bin/kivonotes-sync-server", "lib/systemd/system/kivonotes-sync-server.service",
                     "etc/kivonotes-sync-server/server.conf",
                     "usr/share/man/man1/kivonotes-sync-server.1.gz",
                     "usr/share/doc/kivonotes-sync-server/copyright"]:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.path.join(self.tree, path)))
        with open(os.path.join(self.tree, "DEBIAN", "control")) as f:
            control = f.read()
        depends = re.search(r"^Depends: (.*)$", control, re.M).group(1)
        for package in ["libfido2-1", "libcbor0.8", "libpq5", "libssl3", "libsystemd0",
                        "adduser", "postgresql-"]:
            with self.subTest(package=package):
                self.assertIn(package, depends)
        with open(os.path.join(self.tree, "DEBIAN", "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/kivonotes-sync-server/server.conf"])

    def test_every_folder_of_it_is_open_to_read_its_own_root_too(self):
        listed = run("dpkg-deb", "--contents", self.deb).stdout.splitlines()
        folders = {line.split()[-1]: line.split()[0] for line in listed if line.startswith("d")}
        self.assertEqual(folders["./"], "drwxr-xr-x", "dpkg would give / that mode")
        self.assertEqual({path for path, mode in folders.items() if mode != "drwxr-xr-x"}, set())

    def test_the_man_page_says_what_to_back_up_and_what_a_revoked_device_can_do(self):
        page = run("man", "-l", os.path.join(self.tree,
                                             "usr/share/man/man1/kivonotes-sync-server.1.gz"),
                   env={**os.environ, "MANWIDTH": "100"}).stdout
        flat = " ".join(page.split())
        for said in ("BACKUP", "postgres/socket", "kivosync", "tls/", "blobs/signing-key",
                     "Back up before installing a newer package",
                     "Purging the package deletes /var/lib/kivonotes-sync-server",
                     "joins as a new device"):
            with self.subTest(said=said):
                self.assertIn(said, flat)
        self.assertNotIn("cannot sign in again", flat)

    def test_lintian_finds_nothing_to_warn_of(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        # lintian leaves files of its own in its TMPDIR: the package's folder goes with the rest.
        checked = run("lintian", "--fail-on", "error,warning", self.deb,
                      env={**os.environ, "TMPDIR": self.folder})
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_the_unit_is_hardened_and_valid(self):
        unit_file = os.path.join(self.tree, "lib/systemd/system/kivonotes-sync-server.service")
        with open(unit_file) as f:
            unit = f.read()
        for line in ["User=kivonotes-sync", "StateDirectory=kivonotes-sync-server",
                     "ProtectSystem=strict", "NoNewPrivileges=true", "PrivateTmp=true",
                     "Restart=on-failure", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                     "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "LimitNOFILE=65536",
                     "SystemCallFilter=@system-service", "MemoryDenyWriteExecute=true",
                     "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"]:
            with self.subTest(line=line):
                self.assertRegex(unit, rf"(?m)^{re.escape(line)}$")
        if shutil.which("systemd-analyze"):
            verified = run("systemd-analyze", "verify", "--man=no", unit_file)
            # The program is not installed where the unit names it: only that complaint is fine.
            problems = [line for line in verified.stderr.splitlines()
                        if "/usr/bin/kivonotes-sync-server" not in line and line.strip()]
            self.assertEqual(problems, [])
            rated = run("systemd-analyze", "security", "--offline=yes", unit_file)
            exposure = re.search(r"Overall exposure level for \S+: ([0-9.]+)", rated.stdout)
            self.assertIsNotNone(exposure, rated.stdout + rated.stderr)
            self.assertLessEqual(float(exposure.group(1)), 2.0, rated.stdout)

    def test_the_man_page_and_the_help_name_every_command(self):
        page = run("man", "-l", os.path.join(self.tree,
                                             "usr/share/man/man1/kivonotes-sync-server.1.gz"),
                   env={**os.environ, "MANWIDTH": "100"})
        self.assertEqual(page.returncode, 0, page.stderr)
        program = run(SERVER, "--help").stdout
        commands = re.findall(r"(?m)^  ([a-z-]+) {2,}", program.split("Commands:")[1].split("\n\n")[0])
        self.assertIn("setup-code", commands)
        for command in commands:
            with self.subTest(command=command):
                self.assertRegex(page.stdout, rf"(?m)^ +{command}\b")


if __name__ == "__main__":
    unittest.main()
