#!/usr/bin/env python3
"""Typing into the running application on a machine with every core busy: bursts of keys sent
through the X server (xdotool type) into a note's editor under Xvfb and openbox, then a switch to
another note, while busy loops of this benchmark's own keep each core occupied. Each row is a
person's pace and rhythm; what it measures is how many of the typed characters the note kept,
read back from the library once the application quit. The goal of every row is all of them.

The rows are those a slow page used to lose text on: long bursts at 500 keys a second, bursts
with long pauses between them, bursts at 100 keys a second, and short ones. --app runs another
build of the application (an older one, to see what it kept).
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from app_window_bench import start_session_bus, start_xvfb  # noqa: E402
# (name, rounds, characters a round, xdotool's delay between keys in ms, pause between rounds s)
ROWS = [
    ("4 x 1800 at --delay 2", 4, 1800, 2, 0.0),
    ("3 x 1800 at --delay 2, gaps of 8 s", 3, 1800, 2, 8.0),
    ("3 x 1800 at --delay 10", 3, 1800, 10, 0.0),
    ("3 x 600 at --delay 10", 3, 600, 10, 0.0),
    ("3 x 300 at --delay 40", 3, 300, 40, 0.0),
]


def words(count, first):
    """Lower-case words of nine letters and a space: nothing the editor turns into markup."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    start = letters.index(first)
    return "".join(" " if i % 10 == 9 else letters[(start + i) % 26] for i in range(count))


class Desktop:
    """An X server of our own with openbox on it and a session bus."""

    def __init__(self):
        xvfb, self.display = start_xvfb()
        bus, self.bus = start_session_bus()
        self.processes = [xvfb, bus]
        self.environment = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus,
                                QT_XCB_GL_INTEGRATION="none", QT_QUICK_BACKEND="software",
                                QTWEBENGINE_DISABLE_SANDBOX="1")
        self.environment.pop("WAYLAND_DISPLAY", None)
        self.environment.pop("QT_QPA_PLATFORM", None)
        self.processes.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.environment,
                                               stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
        time.sleep(1.0)

    def xdotool(self, *arguments, check=True, timeout=600):
        done = subprocess.run(["xdotool", *arguments], env=self.environment, capture_output=True,
                              text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise RuntimeError(f"xdotool {arguments[0]}: {done.stderr.strip()}")
        return done.stdout.strip()

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class Load:
    """One busy loop a core, started and ended by us."""

    def __init__(self, count):
        self.loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(count)]

    def stop(self):
        for loop in self.loops:
            loop.kill()
        for loop in self.loops:
            loop.wait()
        self.loops = []


class Library:
    def __init__(self, cli, folder):
        self.cli = cli
        self.folder = folder

    def run(self, *arguments, environment=None):
        done = subprocess.run([self.cli, "--data-dir", str(self.folder), *arguments],
                              capture_output=True, text=True, timeout=120, env=environment)
        if done.returncode != 0:
            raise RuntimeError(f"kivonotes {arguments[0]}: {done.stderr.strip()}")
        return done.stdout

    def create(self, title):
        return json.loads(self.run("create", title, "--content", title, "--format", "json"))["id"]

    def text(self, note):
        return self.run("cat", note)

    def count(self):
        return int(self.run("list", "--count").strip().split()[-1])


def wait_for(condition, limit, step=0.2):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return False


def ticks(pid):
    """Processor ticks of a process and all its descendants (the editor's page processes)."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parents[int(entry.name)] = (int(fields[1]), int(fields[11]) + int(fields[12]))
    family, total, grew = {pid}, 0, True
    while grew:
        grew = False
        for child, (parent, _) in parents.items():
            if parent in family and child not in family:
                family.add(child)
                grew = True
    return sum(parents[member][1] for member in family if member in parents)


def quiet(pid, seconds=3.0):
    """Whether the application used (almost) no processor for `seconds`."""
    before = ticks(pid)
    time.sleep(seconds)
    return (ticks(pid) - before) / os.sysconf("SC_CLK_TCK") < 0.05 * seconds


def run_row(app, cli, row, cores, keep):
    name, rounds, size, delay, pause = row
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kivo-editor-load-"))
    desktop = Desktop()
    library = Library(cli, folder / "Library")
    library.folder.mkdir()
    errors = open(folder / "stderr.log", "wb")
    process = subprocess.Popen([app, "--data-dir", str(library.folder)], env=desktop.environment,
                               stdout=subprocess.DEVNULL, stderr=errors)
    load = None
    try:
        if not wait_for(lambda: desktop.xdotool("search", "--onlyvisible", "--pid",
                                                str(process.pid), check=False), 120):
            raise RuntimeError("the application showed no window")
        first, second = library.create("Xray"), library.create("Yankee")
        notes = library.count()
        library.run("app", "open", first, "--edit", environment=desktop.environment)
        # Ready once a key typed reaches the note.
        time.sleep(2.0)
        desktop.xdotool("key", "End")
        desktop.xdotool("type", "--delay", "50", " ")
        if not wait_for(lambda: library.text(first) == "Xray ", 60):
            raise RuntimeError("the editor took no key: " + repr(library.text(first)))
        typed = "Xray "
        load = Load(cores)
        started = time.monotonic()
        for index in range(rounds):
            if index and pause:
                time.sleep(pause)
            keys = words(size, "abcdefghijklmnopqrstuvwxyz"[index % 26])
            desktop.xdotool("type", "--delay", str(delay), keys)
            typed += keys
        library.run("app", "open", second, environment=desktop.environment)
        time.sleep(3.0)
        load.stop()
        load = None
        elapsed = time.monotonic() - started
        # The page may still be working through the keys it was sent: until the note holds
        # every one, or the application and its page used no processor for a while.
        while time.monotonic() - started < 300:
            if library.text(first) == typed or quiet(process.pid):
                break
        settled = time.monotonic() - started
    finally:
        if load:
            load.stop()
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        errors.close()
        desktop.close()
    kept = library.text(first)
    typed_count = len(typed) - len("Xray ")
    lost = typed_count - (len(kept) - len("Xray ")) if kept.startswith("Xray ") else typed_count
    log = (library.folder / "Logs" / "kivonotes-app.log").read_text(errors="replace")
    lines = [line for line in log.splitlines()
             if any(word in line for word in ("stopped answering", "gave up no text",
                                             "replacing the web view", "answered late",
                                             "was not saved", "lost"))]
    result = {"row": name, "typed": typed_count, "kept": typed_count - max(lost, 0),
              "exact": kept == typed, "notes_added": library.count() - notes,
              "seconds": round(elapsed, 1), "settled": round(settled, 1), "log": lines[:8]}
    if keep:
        result["folder"] = str(folder)
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    build = ROOT / "build"
    parser.add_argument("--app", default=str(build / "kivonotes-app"))
    parser.add_argument("--cli", default=str(build / "kivonotes"))
    parser.add_argument("--cores", type=int, default=os.cpu_count() or 2,
                        help="busy loops beside the application (default: one a core)")
    parser.add_argument("--rows", default="", help="the rows to run, by index (default: all)")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep each run's folder and log")
    arguments = parser.parse_args()
    for tool in ("Xvfb", "openbox", "xdotool", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"editor_load_bench: skipped, {tool} is missing")
            return 0
    chosen = [ROWS[int(i)] for i in arguments.rows.split(",")] if arguments.rows else ROWS
    failed = 0
    for row in chosen:
        for _ in range(arguments.runs):
            result = run_row(arguments.app, arguments.cli, row, arguments.cores, arguments.keep)
            ok = result["exact"] and result["notes_added"] == 0
            failed += not ok
            print(f"{result['row']:<36} kept {result['kept']:>5} of {result['typed']:>5} "
                  f"({result['kept'] / result['typed']:.3f}, goal 1.000) in {result['seconds']} s (settled at {result['settled']} s),"
                  f" notes added {result['notes_added']}" + ("" if ok else "  LOST"))
            for line in result["log"]:
                print("    " + line[:200])
            if "folder" in result:
                print("    " + result["folder"])
            sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
