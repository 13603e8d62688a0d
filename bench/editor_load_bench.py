#!/usr/bin/env python3
"""Typing into the running application on a machine with every core busy: bursts of keys sent
through the X server (xdotool type) into a note's editor under Xvfb and openbox, then a switch to
another note, while busy loops of this benchmark's own keep each core occupied. Each row is a
person's pace and rhythm; what it measures is how many of the typed characters the note kept,
read back from the library once the application quit. The goal of every row is all of them.

The rows are those a slow page used to lose text on: long bursts at 500 keys a second, bursts
with long pauses between them, bursts at 100 keys a second, and short ones. The application and
the busy loops share two cores (taskset), as on a machine busy with a build. Each row also says
how long the note took to hold every key after the last one was typed; the end names the highest
rate and load at which nothing was lost. --app runs another build of the application (an older
one, to see what it kept).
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
    ("3000 at --delay 4", 1, 3000, 4, 0.0),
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


def pinned(cores, command):
    return ["taskset", "-c", cores, *command] if cores and shutil.which("taskset") else command


class Load:
    """Busy loops of ours on the application's cores, started and ended by us."""

    def __init__(self, count, cores):
        self.loops = [subprocess.Popen(pinned(cores, [sys.executable, "-c", "while True: pass"]))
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


def run_row(app, cli, row, loops, cores, keep):
    name, rounds, size, delay, pause = row
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kivo-editor-load-"))
    desktop = Desktop()
    library = Library(cli, folder / "Library")
    library.folder.mkdir()
    errors = open(folder / "stderr.log", "wb")
    process = subprocess.Popen(pinned(cores, [app, "--data-dir", str(library.folder)]),
                               env=desktop.environment, stdout=subprocess.DEVNULL, stderr=errors)
    load = None
    try:
        if not wait_for(lambda: desktop.xdotool("search", "--onlyvisible", "--pid",
                                                str(process.pid), check=False), 120):
            raise RuntimeError("the application showed no window")
        first, second = library.create("Xray"), library.create("Yankee")
        notes = library.count()
        library.run("app", "open", first, "--edit", environment=desktop.environment)
        # Ready once a key typed reaches the note (the pane takes none before it shows it).
        for _ in range(20):
            desktop.xdotool("key", "ctrl+End")
            desktop.xdotool("type", "--delay", "50", " ")
            if wait_for(lambda: library.text(first) != "Xray", 10):
                break
        if library.text(first) == "Xray":
            raise RuntimeError("the editor took no key")
        typed = library.text(first)
        before = len(typed)
        desktop.xdotool("key", "ctrl+End")
        load = Load(loops, cores)
        started = time.monotonic()
        for index in range(rounds):
            if index and pause:
                time.sleep(pause)
            keys = words(size, "abcdefghijklmnopqrstuvwxyz"[index % 26])
            desktop.xdotool("type", "--delay", str(delay), keys)
            typed += keys
        last_key = time.monotonic()
        rate = (len(typed) - before) / max(last_key - started - pause * (rounds - 1), 0.001)
        library.run("app", "open", second, environment=desktop.environment)
        time.sleep(3.0)
        load.stop()
        load = None
        elapsed = time.monotonic() - started
        # The page may still be working through the keys it was sent: until the note holds
        # every one, or the application and its page used no processor for a while.
        durable = None
        while time.monotonic() - started < 300:
            if library.text(first) == typed:
                durable = time.monotonic() - last_key
                break
            if quiet(process.pid):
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
    typed_count = len(typed) - before
    lost = typed_count - (len(kept) - before) if kept.startswith(typed[:before]) else typed_count
    log = (library.folder / "Logs" / "kivonotes-app.log").read_text(errors="replace")
    lines = [line for line in log.splitlines()
             if any(word in line for word in ("stopped answering", "gave up no text",
                                             "replacing the web view", "answered late",
                                             "was not saved", "lost"))]
    result = {"row": name, "typed": typed_count, "kept": typed_count - max(lost, 0),
              "exact": kept == typed, "notes_added": library.count() - notes,
              "seconds": round(elapsed, 1), "settled": round(settled, 1), "log": lines[:8],
              "rate": round(rate), "loops": loops,
              "durable": None if durable is None else round(durable, 1)}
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
    parser.add_argument("--loops", type=int, default=9,
                        help="busy loops beside the application on its cores (default: 9)")
    parser.add_argument("--cores", default="",
                        help="the cores of the application and the loops (default: the last two)")
    parser.add_argument("--rows", default="", help="the rows to run, by index (default: all)")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep each run's folder and log")
    arguments = parser.parse_args()
    for tool in ("Xvfb", "openbox", "xdotool", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"editor_load_bench: skipped, {tool} is missing")
            return 0
    chosen = [ROWS[int(i)] for i in arguments.rows.split(",")] if arguments.rows else ROWS
    cores = arguments.cores or ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[-2:])
    failed = 0
    whole = []
    for row in chosen:
        for _ in range(arguments.runs):
            result = run_row(arguments.app, arguments.cli, row, arguments.loops, cores,
                             arguments.keep)
            ok = result["exact"] and result["notes_added"] == 0
            failed += not ok
            if ok:
                whole.append(result)
            print(f"{result['row']:<36} kept {result['kept']:>5} of {result['typed']:>5} "
                  f"({result['kept'] / result['typed']:.3f}, goal 1.000) in {result['seconds']} s (settled at {result['settled']} s),"
                  f" notes added {result['notes_added']}, {result['rate']} keys/s beside"
                  f" {result['loops']} busy loops, durable {result['durable']} s after the last key"
                  + ("" if ok else "  LOST"))
            for line in result["log"]:
                print("    " + line[:200])
            if "folder" in result:
                print("    " + result["folder"])
            sys.stdout.flush()
    if whole:
        best = max(whole, key=lambda r: r["rate"])
        print(f"nothing lost up to {best['rate']} keys/s beside {best['loops']} busy loops on"
              f" cores {cores} ({best['row']}); durable at most"
              f" {max(r['durable'] or 0 for r in whole)} s after the last key")
    else:
        print("nothing lost at no rate tried")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
