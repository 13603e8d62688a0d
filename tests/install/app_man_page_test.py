"""The application's manual page as the build writes it: the help once, its usage as the
synopsis, and the environment and files a person needs, which --help does not list."""
import os
import subprocess
import sys
import unittest

PAGE = sys.argv.pop(1)


class AppManPage(unittest.TestCase):
    def test_it_names_the_environment_and_the_files_and_its_usage_once(self):
        shown = subprocess.run(["man", "-l", PAGE], capture_output=True, text=True, check=True,
                               env=dict(os.environ, MANPAGER="cat", MANWIDTH="100")).stdout
        flat = " ".join(shown.split())
        self.assertNotIn("Usage:", flat, "the synopsis says it")
        self.assertEqual(flat.count("kivonotes-app [--data-dir <folder>] [<link or file> ...]"), 1)
        for said in ("ENVIRONMENT", "KIVONOTES_DATA_DIR", "MORVELIN_DATA_DIR", "FILES",
                     "~/.local/share/Kivo Notes/", "Logs/kivonotes-app.log", "~/.config/kivonotes/",
                     "~/.local/share/Kivo Notes Diagnostics/", "~/.local/share/kivonotes/",
                     "kivonotes(1)"):
            with self.subTest(said=said):
                self.assertIn(said, flat)


if __name__ == "__main__":
    unittest.main()
