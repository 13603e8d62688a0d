"""The browser's trust in the server's own certificate, as docs/sync-server.md tells a newcomer to
give it: Chromium, with the document's certutil commands run in a home of its own, opens the
sign-in page without the certificate warning it shows before, and the fingerprint the document
says to compare is the one the server prints for its CA file."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync_service"))
sys.path.insert(0, HERE)

import server_fixture  # noqa: E402
from reference_client import ServerFixture  # noqa: E402

DOC = os.path.join(HERE, "..", "..", "docs", "sync-server.md")


def documented(section):
    """The indented command blocks of a section of the document, in their order."""
    with open(DOC) as f:
        text = f.read()
    part = text.split(f"## {section}\n", 1)[1].split("\n## ", 1)[0]
    return [re.sub(r"^ +", "", block, flags=re.M)
            for block in re.findall(r"(?:^      +\S.*\n)+", part, re.M)]


class BrowserTrust(unittest.TestCase):
    def page(self, home, url):
        """What headless Chromium in that home makes of the page: its DOM and its complaints."""
        profile = tempfile.mkdtemp(dir=home)
        shown = subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             f"--user-data-dir={profile}", "--dump-dom", url],
            capture_output=True, text=True, timeout=120, env=dict(os.environ, HOME=home))
        return shown.stdout, shown.stderr

    @unittest.skipUnless(shutil.which("chromium") and shutil.which("certutil"),
                         "needs chromium and certutil (libnss3-tools)")
    def test_the_documented_commands_let_chromium_open_the_sign_in_page(self):
        program = ServerFixture().ready["server"]
        data = server_fixture.private_data_dir(self, "kivo-sync-trust-")
        server = server_fixture.PrivateServer(program, data)
        self.addCleanup(lambda: server.process.poll() is None and server.stop())
        url = server.served["publicUrl"] + "/auth"
        home = tempfile.mkdtemp(prefix="kivo-browser-home-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        shutil.copy(server.served["caFile"], os.path.join(home, "ca.pem"))

        dom, complaints = self.page(home, url)
        self.assertIn("ERR_CERT_AUTHORITY_INVALID", complaints)
        self.assertNotIn("<title>Kivo Notes sync</title>", dom)

        (trust,) = documented("The browser's trust")
        subprocess.run(["sh", "-eu", "-c", trust], cwd=home, env=dict(os.environ, HOME=home),
                       check=True, capture_output=True, timeout=60)
        dom, complaints = self.page(home, url)
        self.assertIn("<title>Kivo Notes sync</title>", dom, complaints)
        self.assertNotIn("ERR_CERT", complaints)

        # The fingerprint to compare: the document's command gives the server's "CA file SHA-256".
        compared = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                   os.path.join(home, "ca.pem")],
                                  capture_output=True, text=True, check=True).stdout
        printed = re.search(r"CA file SHA-256: (\S+)", server.stop()).group(1)
        self.assertEqual(compared.strip().split("=", 1)[1], printed)
        with open(DOC) as f:
            self.assertIn("openssl x509 -noout -fingerprint -sha256 -in ca.pem", f.read())

    def test_the_readme_sends_the_newcomer_to_the_browser_trust_before_signing_in(self):
        with open(os.path.join(HERE, "..", "..", "README.md")) as f:
            steps = f.read().split("## Sync between your computers", 1)[1]
        trust = steps.index("must\n   trust that CA file too")
        self.assertLess(trust, steps.index("Set Up the First Device"))
        for said in ("chrome://certificate-manager", "Trust this CA to identify websites",
                     "\"CA file SHA-256\"", "\"The browser's trust\""):
            with self.subTest(said=said):
                self.assertIn(said, steps)


if __name__ == "__main__":
    unittest.main()
