"""A development build as this user's handler of its own "morvelin:" links: `make run` writes its
desktop entry and default, `make clean` takes them away, in the folders the environment names.

Run by CTest with the source folder as the first argument; every case works in a home of its own.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None


class DevLinkHandler(unittest.TestCase):
    def setUp(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="kivo-dev-links-"))
        self.addCleanup(shutil.rmtree, self.home)
        self.build = self.home / "clone with space" / "build"
        self.build.mkdir(parents=True)
        self.env = {"HOME": str(self.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "XDG_DATA_HOME": str(self.home / "data"),
                    "XDG_CONFIG_HOME": str(self.home / "config"),
                    "XDG_DATA_DIRS": str(self.home / "none")}

    def run_script(self, action, env=None):
        subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "dev_link_handler"),
                        action, str(self.build)], env=env or self.env, check=True)

    def entries(self, data):
        folder = data / "applications"
        return sorted(folder.iterdir()) if folder.exists() else []

    def test_install_names_the_build_and_remove_takes_only_its_own(self):
        mimeapps = self.home / "config" / "mimeapps.list"
        mimeapps.parent.mkdir(parents=True)
        mimeapps.write_text("[Added Associations]\ntext/plain=editor.desktop;\n\n"
                            "[Default Applications]\ntext/html=browser.desktop\n"
                            "x-scheme-handler/morvelin=com.saltfernstudio.kivonotes.desktop\n")
        self.run_script("install")
        self.run_script("install")  # again: still one entry and one default
        [entry] = self.entries(self.home / "data")
        text = entry.read_text()
        link = self.home / "data" / "kivonotes-dev" / entry.name.removesuffix(".desktop")
        self.assertIn("Exec=" + str(link / "kivonotes-app") + " %u\n", text)
        self.assertIn("MimeType=x-scheme-handler/morvelin;\n", text)
        self.assertIn("Name=Kivo Notes Dev (" + str(self.build) + ")\n", text)
        lines = mimeapps.read_text().splitlines()
        self.assertEqual(lines.count("x-scheme-handler/morvelin=" + entry.name), 1)
        self.assertNotIn("x-scheme-handler/morvelin=com.saltfernstudio.kivonotes.desktop", lines)
        for kept in ("text/plain=editor.desktop;", "text/html=browser.desktop"):
            self.assertIn(kept, lines)
        # What a browser's xdg-open asks: the desktop's own answer names this build's entry.
        if shutil.which("xdg-mime"):
            asked = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/morvelin"],
                                   env=self.env, capture_output=True, text=True)
            self.assertEqual(asked.stdout.strip(), entry.name)

        self.run_script("remove")
        self.assertEqual(self.entries(self.home / "data"), [])
        self.assertFalse((self.home / "data" / "kivonotes-dev").exists())
        lines = mimeapps.read_text().splitlines()
        self.assertFalse(any(line.startswith("x-scheme-handler/morvelin=") for line in lines))
        self.assertIn("text/html=browser.desktop", lines)

        # A default the person chose since then is theirs: remove leaves it.
        self.run_script("install")
        mimeapps.write_text("[Default Applications]\nx-scheme-handler/morvelin=other.desktop\n")
        self.run_script("remove")
        self.assertEqual(mimeapps.read_text(),
                         "[Default Applications]\nx-scheme-handler/morvelin=other.desktop\n")

    def test_xdg_open_without_a_desktop_environment_starts_the_build_with_the_link(self):
        # xdg-open's generic way splits Exec at spaces and keeps quotes in the program's name.
        if not shutil.which("xdg-open"):
            self.skipTest("no xdg-open")
        plain = self.home / "plain" / "build"
        plain.mkdir(parents=True)
        for build in (plain, self.build):
            with self.subTest(str(build)):
                self.build = build
                heard = build / "arguments"
                program = build / "kivonotes-app"
                program.write_text("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + str(heard) + "'\n")
                program.chmod(0o755)
                self.run_script("install")
                env = dict(self.env, XDG_CURRENT_DESKTOP="X-Generic", DISPLAY=":404",
                           BROWSER="false")
                link = "morvelin://sync-auth?state=abc&code=1"
                opened = subprocess.run(["xdg-open", link], env=env, capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(opened.returncode, 0, opened.stderr)
                self.assertEqual(heard.read_text(), link + "\n")
                self.run_script("remove")

    def test_the_default_folders_stand_in_for_unset_or_relative_ones(self):
        for value in (None, "relative/data"):
            with self.subTest(value):
                env = dict(self.env)
                del env["XDG_CONFIG_HOME"]
                if value is None:
                    del env["XDG_DATA_HOME"]
                else:
                    env["XDG_DATA_HOME"] = value
                self.run_script("install", env)
                [entry] = self.entries(self.home / ".local" / "share")
                self.assertIn("x-scheme-handler/morvelin=" + entry.name,
                              (self.home / ".config" / "mimeapps.list").read_text())
                self.run_script("remove", env)
                self.assertEqual(self.entries(self.home / ".local" / "share"), [])

    def test_make_run_installs_and_make_clean_removes(self):
        for target, action in (("run", "install"), ("clean", "remove")):
            with self.subTest(target):
                shown = subprocess.run(
                    ["make", "-n", "-C", SOURCE, target, "BUILD_DIR=" + str(self.build),
                     "CONFIGURED=yes"],
                    capture_output=True, text=True, check=True).stdout
                self.assertIn("scripts/dev_link_handler " + action + " " + str(self.build),
                              shown)


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
