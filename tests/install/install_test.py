"""The installed application: files under the prefix, the desktop's view of them, the Debian package.

Run by CTest with the build folder as the first argument; the rest select unittest cases.
"""
import gzip
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

BUILD = None
APP_ID = "com.saltfernstudio.kivonotes"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def clean_env(home):
    """An environment of a fresh desktop user whose HOME and XDG folders are inside `home`."""
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": os.path.join(home, "home"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "QT_QPA_PLATFORM": "offscreen",
        "LANG": "C.UTF-8",
    }
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QTWEBENGINE_DISABLE_SANDBOX"):
        if key in os.environ:
            env[key] = os.environ[key]
    for name in ("home", "data", "config", "cache", "run"):
        os.makedirs(os.path.join(home, name), mode=0o700, exist_ok=True)
    return env


def tree(folder):
    found = []
    for root, _, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, f), folder) for f in files]
    return found


class InstalledTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="kivo-install-")
        cls.prefix = os.path.join(cls.temp, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_every_file_is_in_place_in_the_production_identity(self):
        expected = [
            "bin/kivonotes-app", "bin/kivonotes",
            "share/kivonotes/resources/Info.json", "share/kivonotes/resources/Editor/index.html",
            "share/kivonotes/resources/AppIcon.svg",
            f"share/applications/{APP_ID}.desktop", f"share/metainfo/{APP_ID}.metainfo.xml",
            f"share/mime/packages/{APP_ID}.xml",
            f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
            "share/bash-completion/completions/kivonotes", "share/zsh/vendor-completions/_kivonotes",
            "share/fish/vendor_completions.d/kivonotes.fish",
            "share/man/man1/kivonotes.1.gz", "share/man/man1/kivonotes-app.1.gz",
            "share/doc/kivonotes/copyright", "share/doc/kivonotes/changelog.gz",
            "etc/pam.d/kivonotes",
        ] + [f"share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in (16, 24, 32, 48, 64, 128, 256, 512)]
        for relative in expected:
            with self.subTest(relative):
                self.assertTrue(os.path.isfile(self.path(relative)), relative)
        for program in ("bin/kivonotes-app", "bin/kivonotes"):
            self.assertTrue(os.access(self.path(program), os.X_OK))
        with open(self.path("share/kivonotes/resources/Info.json")) as f:
            info = json.load(f)
        self.assertEqual(info["KIVONOTES_BuildConfiguration"], "production")
        self.assertEqual(info["KIVONOTES_BundleIdentifier"], APP_ID)
        self.assertFalse(any(".dev" in f or f.endswith(".stamp") for f in tree(self.prefix)))
        with open(self.path(f"share/applications/{APP_ID}.desktop")) as f:
            entry = f.read()
        for line in ("Name=Kivo Notes", "Exec=kivonotes-app %U", f"Icon={APP_ID}",
                     "StartupWMClass=kivonotes-app"):
            self.assertIn(line + "\n", entry)
        self.assertIn("MimeType=x-scheme-handler/kivonotes;", entry)

    def test_the_programs_and_libraries_are_installed_stripped(self):
        elves = []
        for folder in ("bin", "lib"):
            for relative in tree(self.path(folder)) if os.path.isdir(self.path(folder)) else []:
                path = os.path.join(self.path(folder), relative)
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF" and not os.path.islink(path):
                        elves.append(path)
        self.assertIn(self.path("bin/kivonotes-app"), elves)
        self.assertIn(self.path("bin/kivonotes"), elves)
        for path in elves:
            with self.subTest(os.path.relpath(path, self.prefix)):
                headers = subprocess.run(["readelf", "--wide", "--section-headers", path],
                                         capture_output=True, text=True, check=True).stdout
                sections = re.findall(r"\]\s+(\.\S+)", headers)
                self.assertIn(".text", sections)
                self.assertEqual([s for s in sections if s.startswith(".debug_") or s == ".symtab"],
                                 [])

    def test_the_pam_service_authenticates_through_the_systems_common_stacks(self):
        service = self.path("etc/pam.d/kivonotes")
        with open(service) as f:
            rules = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(rules, ["@include common-auth", "@include common-account"])
        # Under pam_wrapper with a folder holding only our service: a wrong password reaches the
        # system's password check (PAM_AUTH_ERR), while a service that is not there cannot start
        # (PAM_ABORT: no "other" to fall back on), so the answer came from our file.
        with tempfile.TemporaryDirectory() as services:
            shutil.copy(service, os.path.join(services, "kivonotes"))
            env = dict(os.environ, LD_PRELOAD="libpam_wrapper.so", PAM_WRAPPER="1",
                       PAM_WRAPPER_SERVICE_DIR=services)
            for key in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
                env.pop(key, None)
            user = pwd.getpwuid(os.getuid()).pw_name
            login = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pam_login.py")
            for name, answer in (("kivonotes", "auth 7 account -1"), ("kivonotes-missing", "start 26")):
                with self.subTest(name):
                    run = subprocess.run([sys.executable, login, name, user, "not the password"],
                                         env=env, capture_output=True, text=True, timeout=60)
                    self.assertEqual(run.stdout.strip(), answer, run.stderr)

    def test_the_desktop_validators_accept_the_entry_and_the_metadata(self):
        for command in (["desktop-file-validate", self.path(f"share/applications/{APP_ID}.desktop")],
                        ["appstreamcli", "validate", "--no-net",
                         self.path(f"share/metainfo/{APP_ID}.metainfo.xml")]):
            with self.subTest(command[0]):
                run = subprocess.run(command, capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_help_version_and_usage_errors_answer_without_touching_a_library(self):
        with tempfile.TemporaryDirectory() as home:
            env = clean_env(home)
            app = self.path("bin/kivonotes-app")
            cases = [  # arguments, exit code, stream, expected text
                (["--version"], 0, "stdout", "Kivo Notes "),
                (["--help"], 0, "stdout", "Usage: kivonotes-app [--data-dir <folder>]"),
                (["--bogus"], 64, "stderr", "Error: Unknown option '--bogus'"),
                (["--data-dir"], 64, "stderr", "Missing value for '--data-dir <folder>'"),
            ]
            for args, code, stream, text in cases:
                with self.subTest(args=args):
                    run = subprocess.run([app] + args, env=env, capture_output=True, text=True,
                                         timeout=60)
                    self.assertEqual(run.returncode, code, run.stderr)
                    self.assertIn(text, getattr(run, stream))
            self.assertEqual(tree(home), [])
            tool = subprocess.run([self.path("bin/kivonotes"), "--help"], env=env,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(tool.returncode, 0)
            self.assertIn("SUBCOMMANDS:", tool.stdout)

    def test_both_programs_and_the_metadata_carry_one_version(self):
        with tempfile.TemporaryDirectory() as home:
            env = clean_env(home)
            versions = {}
            for name in ("kivonotes", "kivonotes-app"):
                run = subprocess.run([self.path(f"bin/{name}"), "--version"], env=env,
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                versions[name] = run.stdout.strip()
        self.assertRegex(versions["kivonotes"], r"^\d+\.\d+\.\d+ \(\d+\)$")
        self.assertEqual(versions["kivonotes-app"], "Kivo Notes " + versions["kivonotes"])
        with open(self.path("share/kivonotes/resources/Info.json")) as file:
            info = json.load(file)
        number = versions["kivonotes"].split(" ")[0]
        self.assertEqual(f'{info["KIVONOTES_Version"]} ({info["KIVONOTES_Build"]})',
                         versions["kivonotes"])
        with open(self.path(f"share/metainfo/{APP_ID}.metainfo.xml")) as file:
            self.assertIn(f'<release version="{number}"', file.read())

    def test_the_installed_app_runs_from_its_prefix_on_the_production_library(self):
        with tempfile.TemporaryDirectory() as home:
            env = clean_env(home)
            # The build tree is the development identity: only the installed resources name
            # the production library folder.
            database = os.path.join(env["XDG_DATA_HOME"], "Kivo Notes", "Morvelin.sqlite")
            app = subprocess.Popen([self.path("bin/kivonotes-app")], env=env, cwd=home,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 120
                while not os.path.exists(database) and app.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertTrue(os.path.exists(database))
                self.assertIsNone(app.poll())
                self.assertFalse(os.path.exists(os.path.join(env["XDG_DATA_HOME"], "Kivo Notes Dev")))
            finally:
                app.send_signal(signal.SIGTERM)
                try:
                    app.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    app.kill()
                    app.wait()

    def test_the_entry_can_be_the_default_handler_of_kivonotes_links(self):
        with tempfile.TemporaryDirectory() as home:
            env = clean_env(home)
            env["XDG_DATA_DIRS"] = os.path.join(self.prefix, "share") + ":/usr/share"
            subprocess.run(["xdg-mime", "default", f"{APP_ID}.desktop", "x-scheme-handler/kivonotes"],
                           env=env, check=True)
            query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/kivonotes"],
                                   env=env, capture_output=True, text=True, check=True)
            self.assertEqual(query.stdout.strip(), f"{APP_ID}.desktop")

    def test_the_desktop_offers_the_app_for_notes_and_its_own_files_only(self):
        # Opening any other file with the application imports it as a note, at every open: a
        # text, HTML, RTF or ZIP file stays with its own applications (File > Import takes it).
        def archive(members):
            with tempfile.SpooledTemporaryFile() as f:
                with zipfile.ZipFile(f, "w") as z:
                    for name, text in members.items():
                        z.writestr(name, text)
                f.seek(0)
                return f.read()
        bundle = {"info.json": '{"version": 2}', "text.md": "# A note\n"}
        cases = [  # file, its bytes, offered to the application
            ("note.md", b"# A note\n", True),
            ("Note.textpack", archive({f"Note.textbundle/{k}": v for k, v in bundle.items()}), True),
            ("Library.kivonotes-backup", archive({"manifest.json": "{}"}), True),
            ("Library.morvelin-backup", archive({"manifest.json": "{}"}), True),
            ("Notebook.enex", b'<?xml version="1.0"?>\n<en-export></en-export>\n', True),
            ("readme.txt", b"Read me.\n", False),
            ("page.html", b"<!DOCTYPE html>\n<html><body><p>A page</p></body></html>\n", False),
            ("letter.rtf", b"{\\rtf1\\ansi A letter.}\n", False),
            ("photos.zip", archive({"photo.txt": "not a photo"}), False),
        ]
        with tempfile.TemporaryDirectory() as home:
            env = clean_env(home)
            env["PATH"] = os.path.join(self.prefix, "bin") + ":" + env["PATH"]
            env["GIO_USE_VFS"] = "local"
            # What the package's triggers make of the installed files, beside the system's types
            # without the system's applications.
            ours = os.path.join(home, "ours")
            shutil.copytree(self.path("share/applications"), os.path.join(ours, "applications"))
            shutil.copytree(self.path("share/mime/packages"), os.path.join(ours, "mime/packages"))
            for trigger in (["update-mime-database", os.path.join(ours, "mime")],
                            ["update-desktop-database", os.path.join(ours, "applications")]):
                subprocess.run(trigger, env=env, check=True, capture_output=True)
            system = os.path.join(home, "system")
            os.makedirs(system)
            os.symlink("/usr/share/mime", os.path.join(system, "mime"))
            env["XDG_DATA_DIRS"] = ours + ":" + system
            for name, content, offered in cases:
                with self.subTest(name):
                    path = os.path.join(home, name)
                    with open(path, "wb") as f:
                        f.write(content)
                    info = subprocess.run(["gio", "info", "-a", "standard::content-type", path],
                                          env=env, capture_output=True, text=True, check=True)
                    kind = re.search(r"standard::content-type: (\S+)", info.stdout).group(1)
                    handlers = subprocess.run(["gio", "mime", kind], env=env, capture_output=True,
                                              text=True, check=True).stdout
                    self.assertEqual(f"{APP_ID}.desktop" in handlers, offered, f"{kind}: {handlers}")

    def test_a_link_opened_by_the_desktop_reaches_the_running_app(self):
        with tempfile.TemporaryDirectory() as home:
            env = clean_env(home)
            env["XDG_DATA_DIRS"] = os.path.join(self.prefix, "share") + ":/usr/share"
            env["PATH"] = os.path.join(self.prefix, "bin") + ":" + env["PATH"]
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=1"], env=env, stdout=subprocess.PIPE, text=True)
            app = None
            try:
                env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
                app = subprocess.Popen(["kivonotes-app"], env=env, cwd=home,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                tool = lambda *args: subprocess.run(["kivonotes", *args], env=env, capture_output=True,
                                                    text=True, timeout=60)
                shown = lambda: tool("app", "get-selection", "--fields", "id").stdout.strip()
                deadline = time.monotonic() + 120
                while shown() == "" and time.monotonic() < deadline:
                    time.sleep(0.5)
                rows = [line.split("\t") for line in tool("list", "--fields", "id,title").stdout.splitlines()]
                target = next(row[0] for row in rows if row[1] == "Tags and Links")
                self.assertNotEqual(shown(), target)
                subprocess.run(["xdg-mime", "default", f"{APP_ID}.desktop", "x-scheme-handler/kivonotes"],
                               env=env, check=True)
                # xdg-open asks the desktop's handlers only when a display is named; the programs
                # it starts stay offscreen.
                opened = subprocess.run(["xdg-open", f"kivonotes://x-callback-url/open-note?id={target}"],
                                        env=dict(env, WAYLAND_DISPLAY="wayland-test"), timeout=120)
                self.assertEqual(opened.returncode, 0)
                deadline = time.monotonic() + 60
                while shown() != target and time.monotonic() < deadline:
                    time.sleep(0.5)
                self.assertEqual(shown(), target)
                self.assertIsNone(app.poll())
            finally:
                if app is not None:
                    app.send_signal(signal.SIGTERM)
                    try:
                        app.wait(timeout=60)
                    except subprocess.TimeoutExpired:
                        app.kill()
                        app.wait()
                bus.terminate()
                bus.wait()

    def test_bash_completes_the_tool_through_the_loader(self):
        with tempfile.TemporaryDirectory() as home:
            env = clean_env(home)
            env["XDG_DATA_DIRS"] = os.path.join(self.prefix, "share") + ":/usr/share"
            env["PATH"] = os.path.join(self.prefix, "bin") + ":" + env["PATH"]
            script = r'''
source /usr/share/bash-completion/bash_completion
_completion_loader kivonotes
spec=$(complete -p kivonotes) || exit 3
fn=${spec#*-F }; fn=${fn%% *}
COMP_WORDS=(kivonotes li); COMP_CWORD=1; COMP_LINE="kivonotes li"; COMP_POINT=${#COMP_LINE}
"$fn" kivonotes li kivonotes
printf '%s\n' "${COMPREPLY[@]}"
'''
            run = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], env=env,
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout.split(), ["list"])

    def test_the_manual_pages_render_every_command(self):
        env = dict(os.environ, MANPAGER="cat", MANWIDTH="100")
        page = subprocess.run(["man", "-l", self.path("share/man/man1/kivonotes.1.gz")], env=env,
                              capture_output=True, text=True, check=True).stdout
        for command in ("list", "search", "search-in", "attachments", "mcp-server"):
            self.assertIn(command, page)
        with gzip.open(self.path("share/man/man1/kivonotes.1.gz"), "rt") as f:
            self.assertTrue(f.read().startswith(".TH KIVONOTES 1 "))


def libraries_loaded_by_name():
    """The sonames the programs' sources open by name: no linker records them."""
    call = re.compile(r'(?:\bSharedLibrary\s+\w+\s*\(|\bdlopen\s*\()\s*"([^"]+)"')
    found = set()
    for top in ("core", "automation", "voice", "app", "tools"):
        for root, _, files in os.walk(os.path.join(SOURCE, top)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        found.update(call.findall(f.read()))
    return sorted(found)


def package_holding(soname):
    """The installed package whose library the dynamic loader would open for `soname`."""
    run = subprocess.run(["dpkg-query", "-S", f"*/{soname}"], capture_output=True, text=True)
    for line in run.stdout.splitlines():
        package, _, path = line.partition(": ")
        if re.fullmatch(r"(/usr)?/lib(/[^/]+)?/" + re.escape(soname), path):
            return package.split(":")[0]
    return None


class PackageTest(unittest.TestCase):
    def test_cpack_builds_a_debian_package_lintian_accepts(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["cpack", "-G", "DEB", "-B", out], cwd=BUILD, check=True,
                           stdout=subprocess.DEVNULL)
            debs = [f for f in os.listdir(out) if f.endswith(".deb")]
            self.assertEqual(len(debs), 1)
            deb = os.path.join(out, debs[0])
            listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                                     check=True).stdout
            for relative in ("./usr/bin/kivonotes-app", "./usr/bin/kivonotes",
                             f"./usr/share/applications/{APP_ID}.desktop",
                             f"./usr/share/metainfo/{APP_ID}.metainfo.xml",
                             "./usr/share/kivonotes/resources/Info.json",
                             "./usr/share/bash-completion/completions/kivonotes",
                             "./usr/share/man/man1/kivonotes.1.gz", "./etc/pam.d/kivonotes"):
                self.assertIn(relative, listing)
            conffiles = subprocess.run(["dpkg-deb", "--info", deb, "conffiles"], capture_output=True,
                                       text=True, check=True).stdout
            self.assertEqual(conffiles.split(), ["/etc/pam.d/kivonotes"])
            version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True,
                                     text=True, check=True).stdout.strip()
            with open(os.path.join(BUILD, "resources", "Info.json")) as file:
                self.assertEqual(version, json.load(file)["KIVONOTES_Version"])
            depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True,
                                     text=True, check=True).stdout
            for package in ("libqt6core6", "libqt6webenginecore6", "libqt6webenginecore6-bin",
                            "libicu72", "libssl3", "libcurl4"):
                self.assertIn(package, depends)
            # What a feature runs or reads, which it names when it is missing.
            recommends = subprocess.run(["dpkg-deb", "-f", deb, "Recommends"], capture_output=True,
                                        text=True, check=True).stdout
            self.assertEqual({item.strip() for item in recommends.split(",")},
                             {"pandoc", "pocketsphinx-en-us"})
            # The libraries the programs open by name at run time, which no linker records.
            needed = {item.strip().split(" ")[0] for item in depends.split(",")}
            loaded = libraries_loaded_by_name()
            self.assertIn("libcurl.so.4", loaded)
            self.assertIn("libcrypto.so.3", loaded)
            for soname in loaded:
                with self.subTest(soname):
                    package = package_holding(soname)
                    self.assertIsNotNone(package, soname)
                    self.assertIn(package, needed)
            # lintian leaves files of its own in its TMPDIR: this folder goes with the rest.
            lint = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True,
                                  text=True, env={**os.environ, "TMPDIR": out})
            errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
            self.assertEqual(errors, [])


if __name__ == "__main__":
    BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
