#!/usr/bin/env python3
"""The application from outside, with a real window under Xvfb, on copies of the generated
libraries: the time from starting kivonotes-app to its first painted note row, and the process's
peak resident memory (VmHWM) through launch, a switch to the busiest tag, a search and opening a
note, each carried out by a link handed to the running application over its session bus. A library
of one note, made by the application itself in the same run, is the reference: what the toolkit,
the editor's web engine and the window cost before the library adds anything.

In the same launches, a change of scope is timed from a click on its sidebar row to the note
list's first painted row of the new scope, for Notes, the largest tag the sidebar shows and
Archive, each beside the bare read of the keys the list reads for that scope: the same statement
run by the system's SQLite on a copy of the library, every column of every row read in list order,
timed to the microsecond in the same run (the sqlite3 shell's timer counts whole milliseconds,
as coarse as Archive's whole read). The click is pressed through the XTest extension on a display
connection the benchmark opened before, and timed from the moment its events are sent: a click
sent by starting xdotool would count that program's start and connection, some 3-6 ms. After
each click, a bare Qt window on the same display (kivo_click_floor, beside the application's
binary) is clicked the same way and timed to its repainted frame: what a click to a painted
frame costs the toolkit and the display server with nothing read.

The libraries are the compact cached copies the C++ benchmarks keep (KIVO_BENCH_CACHE, default
kivo-bench-cache in the temporary folder); a size without one is skipped. Each size's copy is
migrated by one launch outside the samples.
"""

import argparse
import contextlib
import ctypes
import ctypes.util
import os
import pathlib
import select
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SEED = 7
GENERATION = 2
LAUNCH_GOAL_MS = 1000.0
MEMORY_GOAL_MB = 300.0
FIRST_ROWS_LINE = "note list painted its first rows"
NEW_ROWS_LINE = "note list painted new rows"
BARE_SHOWN_LINE = "bare window shown"
BARE_PAINTED_LINE = "bare window painted"
SWITCH_GOAL = 2.0
SWITCH_ROUNDS = 3
# Left of the sidebar's counts, right of a root row's disclosure mark.
SIDEBAR_X = 90
FIXED_SCOPE_TITLES = {"Notes", "Inbox", "Pinned", "Untagged", "Todo", "Today", "Locked", "Archive",
                      "Trash", "Ideas", "Logs", "References"}
SEARCH_TERM = "invoice"
REFERENCE_NOTE = "# Reference\n\nThe invoice of the day. #reference\n"


def cached_library(cache, notes):
    return os.path.join(cache, f"library-{notes}-seed{SEED}-v{GENERATION}.sqlite")


def start_xvfb():
    """A display of our own; its number is what Xvfb writes on the descriptor it is given."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 20)
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            server.kill()
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def start_session_bus():
    """A session bus the launches share with nothing else, so that links reach our application."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        raise RuntimeError("dbus-daemon did not start")
    return bus, address


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmHWM")


def wait_until_settled(process, limit=120.0, quiet_ticks=5):
    """Until the application has used (almost) no processor for `quiet_ticks` tenths of a
    second: the end of the work a step started, seen from outside."""
    tick = 1.0 / os.sysconf("SC_CLK_TCK")
    deadline = time.monotonic() + limit
    last = cpu_ticks(process.pid)
    quiet = 0
    while time.monotonic() < deadline:
        time.sleep(0.1)
        if process.poll() is not None:
            raise RuntimeError(f"the application ended with status {process.returncode}")
        now = cpu_ticks(process.pid)
        quiet = quiet + 1 if (now - last) * tick <= 0.02 else 0
        last = now
        if quiet >= quiet_ticks:
            return
    raise RuntimeError("the application did not settle")


class ReportLines:
    """The application's standard error, written beside the library as it comes, and the times
    its report lines arrived."""

    def __init__(self, stream, log, lines=(FIRST_ROWS_LINE, NEW_ROWS_LINE)):
        self.condition = threading.Condition()
        self.times = {line: [] for line in lines}
        self.ended = False
        threading.Thread(target=self.read, args=(stream, log), daemon=True).start()

    def read(self, stream, log):
        pending = b""
        for chunk in iter(lambda: os.read(stream.fileno(), 65536), b""):
            now = time.monotonic()
            log.write(chunk)
            log.flush()
            *complete, pending = (pending + chunk).split(b"\n")
            with self.condition:
                for line in complete:
                    text = line.decode(errors="replace").strip()
                    if text in self.times:
                        self.times[text].append(now)
                self.condition.notify_all()
        stream.close()
        with self.condition:
            self.ended = True
            self.condition.notify_all()

    def count(self, line):
        with self.condition:
            return len(self.times[line])

    def wait(self, line, count, deadline):
        """When the `count`th `line` came; None when it did not before `deadline`."""
        with self.condition:
            while len(self.times[line]) < count and not self.ended:
                left = deadline - time.monotonic()
                if left <= 0 or not self.condition.wait(left):
                    break
            return self.times[line][count - 1] if len(self.times[line]) >= count else None


class Launch:
    def __init__(self, app, root, environment):
        self.app = app
        self.root = root
        self.environment = environment
        self.library = os.path.join(root, "Library")
        self.errors = open(os.path.join(root, "stderr.log"), "ab")

    def arguments(self, *links):
        return [self.app, "--data-dir", self.library, *links]

    def start(self, *links, limit=300.0):
        """Starts the application and returns it and the milliseconds to its first painted row.
        The process's `lines` tell when each report line came."""
        started = time.monotonic()
        process = subprocess.Popen(self.arguments(*links), env=self.environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        process.lines = ReportLines(process.stderr, self.errors)
        painted = process.lines.wait(FIRST_ROWS_LINE, 1, started + limit)
        if painted is None:
            process.kill()
            process.wait()
            raise RuntimeError("the application painted no row (its standard error: "
                               + self.errors.name + ")")
        return process, (painted - started) * 1000.0

    def hand_over(self, link):
        """A second launch that hands `link` to the running application and ends."""
        status = subprocess.run(self.arguments(link), env=self.environment,
                                stdout=subprocess.DEVNULL, stderr=self.errors, timeout=60).returncode
        if status != 0:
            raise RuntimeError(f"the launch that hands over {link} ended with status {status}")

    def stop(self, process):
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise RuntimeError("the application did not quit on SIGTERM")


def link(action, **parameters):
    return f"kivonotes://x-callback-url/{action}?" + urllib.parse.urlencode(
        parameters, quote_via=urllib.parse.quote)


def library_choices(database):
    """The busiest tag (as the read side's benches choose it) and a note halfway down the list,
    which the window must first find."""
    with contextlib.closing(sqlite3.connect(database)) as connection:
        tag = connection.execute(
            "SELECT t.displayPath FROM tag t JOIN note_tag nt ON nt.tagId = t.id "
            "GROUP BY t.id ORDER BY COUNT(*) DESC, t.pathKey LIMIT 1").fetchone()[0]
        note = connection.execute(
            "SELECT id FROM note WHERE location = 'notes' AND isLocked = 0 "
            "ORDER BY modifiedAt DESC LIMIT 1 OFFSET "
            "(SELECT count(*) / 2 FROM note WHERE location = 'notes')").fetchone()[0]
    return tag, note


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


def keys_statement(scope, tag_key=None):
    """The statement the note list reads a scope's keys with, in its default order."""
    pinned = "n.isPinnedGlobal"
    if scope == "notes":
        condition = "n.location = 'notes'"
    elif scope == "archive":
        condition = "n.location = 'archive'"
    else:
        tag = f"(SELECT id FROM tag WHERE pathKey = {quoted(tag_key)})"
        pinned = f"n.id IN (SELECT p.noteId FROM note_pin p\n    WHERE p.tagId = {tag})"
        condition = ("n.location = 'notes' AND EXISTS (SELECT 1 FROM note_tag t WHERE "
                     f"t.noteId = n.id\n    AND t.tagId = {tag})")
    return ("SELECT n.id, n.modifiedAt, n.createdAt, n.revision, n.isLocked, n.isReadOnly, "
            f"n.noteType,\n       ({pinned}) AS isPinned\nFROM note n\nWHERE {condition}"
            "\nORDER BY isPinned DESC, n.modifiedAt DESC, n.id")


class BareReads:
    """A read-only connection of the system's SQLite on a copy of the library that runs
    statements and says how long each took."""

    def __init__(self, database):
        # Each statement prepared afresh, as a shell prepares what it is given.
        self.connection = sqlite3.connect(f"{pathlib.Path(database).as_uri()}?mode=ro", uri=True,
                                          cached_statements=0)

    def milliseconds(self, sql):
        # Every column of every row in list order, folded into one row: what a read costs
        # without the handing over of its answer.
        columns = "count(*), max(id), max(modifiedAt), max(createdAt), max(revision), " \
                  "max(isLocked), max(isReadOnly), max(noteType), max(isPinned)"
        statement = f"SELECT {columns} FROM ({sql} LIMIT -1)"
        started = time.perf_counter()
        self.connection.execute(statement).fetchall()
        return (time.perf_counter() - started) * 1000.0

    def close(self):
        self.connection.close()


class BareWindow:
    """The bare Qt window, clicked through XTest as the application's sidebar is."""

    # Clear of the application's window, inside the display's 1600x1000.
    PLACE = (1300, 900)

    def __init__(self, program, environment, log):
        self.process = subprocess.Popen([program, *map(str, self.PLACE)], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = ReportLines(self.process.stderr, log, (BARE_SHOWN_LINE, BARE_PAINTED_LINE))
        if self.lines.wait(BARE_SHOWN_LINE, 1, time.monotonic() + 30) is None:
            self.close()
            raise RuntimeError(f"{program} showed no window")
        try:
            self.window = Window(self.process, environment)
        except RuntimeError:
            self.close()
            raise

    def click(self, pointer):
        """The milliseconds from a click on the window to its repainted frame."""
        self.window.point_at(16, x=120)
        before = self.lines.count(BARE_PAINTED_LINE)
        started = pointer.click()
        painted = self.lines.wait(BARE_PAINTED_LINE, before + 1, started + 30)
        if painted is None:
            raise RuntimeError("the bare window painted nothing after a click")
        return (painted - started) * 1000.0

    def close(self):
        self.process.terminate()
        self.process.wait()


class Pointer:
    """The first mouse button, pressed and released through XTest on a connection of our own."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtest = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                    ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"could not open the display {display} for XTest")

    def click(self):
        """Sends a press and a release at once, as xdotool does; returns when they were sent."""
        # What the pointer's move asked of the server is done before the click is timed.
        self.x11.XSync(self.display, 0)
        self.xtest.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtest.XTestFakeButtonEvent(self.display, 1, 0, 0)
        sent = time.monotonic()
        self.x11.XFlush(self.display)
        return sent

    def close(self):
        self.x11.XCloseDisplay(self.display)


class Window:
    """A process's largest visible window (the application's: its main window) as xdotool
    reaches it."""

    def __init__(self, process, environment, limit=30.0):
        self.environment = environment
        self.pid = process.pid
        deadline = time.monotonic() + limit
        while True:
            sizes = []
            for window in self.shown():
                fields = dict(line.split("=", 1) for line in self.run(
                    "getwindowgeometry", "--shell", window, check=False).split())
                if "WIDTH" in fields:
                    sizes.append((int(fields["WIDTH"]) * int(fields["HEIGHT"]), window,
                                  int(fields["HEIGHT"])))
            if sizes:
                _, self.id, self.height = max(sizes)
                return
            if time.monotonic() > deadline:
                raise RuntimeError("xdotool found no window of the application")
            time.sleep(0.2)

    def run(self, *arguments, check=True):
        done = subprocess.run(["xdotool", *arguments], env=self.environment, capture_output=True,
                              text=True, timeout=30)
        if check and done.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(arguments)}: {done.stderr.strip()}")
        return done.stdout.strip()

    def shown(self):
        """The application's visible windows: its main window, and a menu while one is open."""
        return self.run("search", "--onlyvisible", "--pid", str(self.pid), check=False).split()

    def title(self):
        """The scope's part of the window's title (the application's name follows it)."""
        return self.run("getwindowname", self.id).rsplit(" \u2014 ", 1)[0]

    def point_at(self, y, x=SIDEBAR_X):
        self.run("mousemove", "--sync", "--window", self.id, str(x), str(y))

    def click(self):
        self.run("click", "1")


def sidebar_rows(launch, process, start_tag):
    """Where the sidebar's rows are, by the window's title (the scope's) after a click down the
    sidebar's column; from another scope first, so that every row changes the title."""
    launch.hand_over(link("open-tag", name=start_tag))
    wait_until_settled(process)
    window = Window(process, launch.environment)
    rows = {}
    title = window.title()
    # Steps wider than a double click's reach (which would open a tag), narrower than a row.
    for y in range(4, window.height - 4, 12):
        window.point_at(y)
        window.click()
        # A click the application has not taken yet would pass for one outside every row.
        wait_until_settled(process, quiet_ticks=3)
        now = window.title()
        # Above the sidebar the click opened a menu of the menu bar; a row's tooltip, shown
        # while a slow scope settled, counts too, so the row's title is still taken.
        if len(window.shown()) > 1:
            window.run("key", "Escape")
        if now != title:
            rows.setdefault(now, y + 4)
            title = now
    return rows


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(-(-fraction * len(ordered) // 1)) - 1))]


class BenchLibrary:
    """A library of `notes` notes in a folder of its own (1: the reference, which the application
    makes), launched once outside the samples, and the links of its steps."""

    def __init__(self, app, source, notes, display, bus):
        self.notes = notes
        self.root = tempfile.mkdtemp(prefix="kivo-bench-window-")
        # A library whose run failed is kept for a look at its logs.
        self.keep = False
        environment = dict(os.environ)
        for variable in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            place = os.path.join(self.root, variable)
            os.makedirs(place)
            environment[variable] = place
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700)
        environment.update({
            "XDG_RUNTIME_DIR": runtime,
            "DISPLAY": display,
            "QT_QPA_PLATFORM": "xcb",
            "DBUS_SESSION_BUS_ADDRESS": bus,
            "KIVONOTES_TEST_RUN": "1",
            "KIVONOTES_TEST_REPORT_FIRST_ROWS": "1",
        })
        environment.pop("KIVONOTES_TEST_HOST", None)
        # Chromium's sandbox cannot start as root.
        if os.geteuid() == 0:
            environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        self.launch = Launch(app, self.root, environment)
        os.makedirs(self.launch.library)
        database = os.path.join(self.launch.library, "Morvelin.sqlite")
        if source:
            shutil.copyfile(source, database)
            process, _ = self.launch.start()  # migrates the copy
        else:
            process, _ = self.launch.start(link("create", text=REFERENCE_NOTE))
        wait_until_settled(process)
        self.launch.stop(process)
        tag, note = library_choices(database)
        self.tag = tag
        self.steps = [("scope", link("open-tag", name=tag)),
                      ("search", link("search", term=SEARCH_TERM)),
                      ("open", link("open-note", id=note))]
        self.launches, self.peaks = [], []
        self.stages = {name: [] for name in ["launch"] + [step for step, _ in self.steps]}
        self.switch_targets, self.bare_reads = {}, None
        # Set by main when the bare window could be shown.
        self.bare_window = None
        if source and shutil.which("xdotool"):
            self.prepare_switches(database)

    def prepare_switches(self, database):
        """The rows clicked (Notes, the largest tag shown, Archive), their statements, and a
        copy of the migrated library for the bare reads."""
        copy = os.path.join(self.root, "bare-reads.sqlite")
        shutil.copyfile(database, copy)
        process, _ = self.launch.start()
        try:
            wait_until_settled(process)
            rows = sidebar_rows(self.launch, process, self.tag)
        finally:
            self.launch.stop(process)
        with contextlib.closing(sqlite3.connect(copy)) as connection:
            def notes_of(title):
                return connection.execute(
                    "SELECT count(*) FROM tag t JOIN note_tag nt ON nt.tagId = t.id "
                    "JOIN note n ON n.id = nt.noteId WHERE t.displayPath = ? "
                    "AND n.location = 'notes'", (title,)).fetchone()[0]
            tags = sorted(((notes_of(title), title) for title in rows
                           if title not in FIXED_SCOPE_TITLES), reverse=True)
            if "Notes" not in rows or "Archive" not in rows or not tags:
                raise RuntimeError(f"the sidebar's rows were not all found: {sorted(rows)}")
            tag = tags[0][1]
            key = connection.execute("SELECT pathKey FROM tag WHERE displayPath = ?",
                                     (tag,)).fetchone()[0]
            # Each click changes the scope: the last of a round is not the first of the next.
            for name, title, sql in (("archive", "Archive", keys_statement("archive")),
                                     ("notes", "Notes", keys_statement("notes")),
                                     ("tag " + tag, tag, keys_statement("tag", key))):
                rows_read = connection.execute(f"SELECT count(*) FROM ({sql})").fetchone()[0]
                self.switch_targets[name] = {"title": title, "y": rows[title], "sql": sql,
                                             "rows": rows_read, "path": [], "bare": [],
                                             "first": [], "floor": []}
        self.bare_reads = BareReads(copy)
        self.stages["clicks"] = []

    def sample(self):
        process, ms = self.launch.start()
        self.launches.append(ms)
        try:
            wait_until_settled(process)
            self.stages["launch"].append(peak_rss_mb(process.pid))
            for name, step in self.steps:
                self.launch.hand_over(step)
                wait_until_settled(process)
                self.stages[name].append(peak_rss_mb(process.pid))
            self.peaks.append(peak_rss_mb(process.pid))
            if self.switch_targets:
                self.sample_switches(process)
        finally:
            self.launch.stop(process)

    def sample_switches(self, process):
        """Rounds of clicks on the sidebar's rows, each timed to the new scope's first painted
        row, and each followed by the bare read of that scope's keys."""
        # Leaves the search the steps made.
        self.launch.hand_over(link("open-tag", name=self.tag))
        wait_until_settled(process)
        window = Window(process, self.launch.environment)
        pointer = Pointer(self.launch.environment["DISPLAY"])
        try:
            self.click_rounds(process, window, pointer)
        finally:
            pointer.close()
        self.stages["clicks"].append(peak_rss_mb(process.pid))

    def click_rounds(self, process, window, pointer):
        for round in range(SWITCH_ROUNDS):
            for name, target in self.switch_targets.items():
                window.point_at(target["y"])
                painted_before = process.lines.count(NEW_ROWS_LINE)
                started = pointer.click()
                painted = process.lines.wait(NEW_ROWS_LINE, painted_before + 1, started + 60)
                if painted is None:
                    raise RuntimeError(f"the list painted no rows after the click on {name}")
                if window.title() != target["title"]:
                    raise RuntimeError(f"the click on {name} showed {window.title()!r}")
                target["path"].append((painted - started) * 1000.0)
                if round == 0:
                    target["first"].append(target["path"][-1])
                wait_until_settled(process)
                target["bare"].append(self.bare_reads.milliseconds(target["sql"]))
                if self.bare_window:
                    target["floor"].append(self.bare_window.click(pointer))

    def failures(self):
        log = os.path.join(self.launch.library, "Logs", "kivonotes-app.log")
        if not os.path.exists(log):
            return []
        return [line.strip() for line in open(log, errors="replace")
                if "x-callback" in line and ("failed" in line or "refused" in line)]

    def report(self, reference=None):
        """Medians, p95 and goals; beside `reference`, the (launches, peaks) sampled alongside."""
        def row(name, values, unit, goal, base):
            median, p95 = statistics.median(values), percentile(values, 0.95)
            verdict = "within" if median < goal and p95 < 1.5 * goal else "OVER"
            versus = (f"; {median / statistics.median(base):.2f}x the one-note library's"
                      if base is not None else "")
            print(f"{name + '/' + str(self.notes):<38} median {median:7.1f} {unit}  p95 {p95:7.1f}"
                  f" {unit}  goal < {goal:.0f} {unit} ({verdict}{versus}; {len(values)} runs)")

        row("app_window_launch_to_first_row", self.launches, "ms", LAUNCH_GOAL_MS,
            reference and reference[0])
        row("app_window_peak_rss", self.peaks, "MB", MEMORY_GOAL_MB, reference and reference[1])
        over = sum(peak >= MEMORY_GOAL_MB for peak in self.peaks)
        print(f"{'  peak RSS of each run':<38} " + ", ".join(f"{peak:.0f}" for peak in self.peaks)
              + f" MB ({over} of {len(self.peaks)} at or over {MEMORY_GOAL_MB:.0f} MB)")
        print(f"{'  peak RSS after each step (median)':<38} " + ", ".join(
            f"{name} {statistics.median(values):.0f} MB" for name, values in self.stages.items()
            if values))
        for name, target in self.switch_targets.items():
            path, bare = target["path"], target["bare"]
            ratio = statistics.median(path) / statistics.median(bare)
            ratio95 = percentile(path, 0.95) / percentile(bare, 0.95)
            verdict = "within" if ratio <= SWITCH_GOAL else "OVER"
            print(f"{'app_window_scope_switch/' + str(self.notes) + ' ' + name:<38} click to painted"
                  f" rows median {statistics.median(path):6.1f} ms p95 {percentile(path, 0.95):6.1f}"
                  f" ms; bare keys read median {statistics.median(bare):5.1f} ms p95"
                  f" {percentile(bare, 0.95):5.1f} ms; {ratio:.2f}x (p95 {ratio95:.2f}x), goal <="
                  f" {SWITCH_GOAL:.0f}x ({verdict}; {target['rows']} rows, {len(path)} clicks)")
            # A scope shown lately, unchanged since, is not read again: the first round's clicks
            # on Archive and Notes come to a scope not shown before in that launch (the tag was
            # opened by the link before the rounds).
            first = target["first"]
            print(f"{'  first round':<38} click to painted rows median"
                  f" {statistics.median(first):6.1f} ms;"
                  f" {statistics.median(first) / statistics.median(bare):.2f}x ({len(first)} clicks)")
            floor = target["floor"]
            if floor:
                both = statistics.median(bare) + statistics.median(floor)
                print(f"{'  beside a bare window':<38} its click to painted frame median"
                      f" {statistics.median(floor):6.1f} ms p95 {percentile(floor, 0.95):6.1f} ms;"
                      f" the bare read and that click {both:.1f} ms:"
                      f" {statistics.median(path) / both:.2f}x")
        for line in self.failures():
            print(f"app_window/{self.notes}: {line}")

    def close(self):
        if self.bare_reads:
            self.bare_reads.close()
            self.bare_reads = None
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True, help="the kivonotes-app to measure")
    parser.add_argument("--sizes", default="10000,30000,100000")
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--cache", default=os.environ.get(
        "KIVO_BENCH_CACHE", os.path.join(tempfile.gettempdir(), "kivo-bench-cache")))
    parser.add_argument("--bare-window", help="the bare window's program (default: bench/"
                        "kivo_click_floor in the application's build folder)")
    options = parser.parse_args()
    bare_program = options.bare_window or os.path.join(
        os.path.dirname(os.path.abspath(options.app)), "bench", "kivo_click_floor")

    server, display = start_xvfb()
    bus, address = start_session_bus()
    ok = True
    libraries = []
    bare_window = None
    try:
        if os.access(bare_program, os.X_OK) and shutil.which("xdotool"):
            bare_window = BareWindow(bare_program,
                                     dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb"),
                                     open(os.devnull, "wb"))
        else:
            print(f"app_window: no bare window at {bare_program} (make bench builds it); the"
                  " clicks are timed without one beside them")
        reference = BenchLibrary(options.app, None, 1, display, address)
        libraries.append(reference)
        for notes in (int(size) for size in options.sizes.split(",")):
            source = cached_library(options.cache, notes)
            if not os.path.exists(source):
                print(f"app_window/{notes}: skipped, no cached library at {source}"
                      " (kivo_bench makes it)")
                continue
            library = None
            try:
                library = BenchLibrary(options.app, source, notes, display, address)
                library.bare_window = bare_window
                libraries.append(library)
                # The reference's samples alternate with the library's, so that both see the
                # same load on the machine.
                first = len(reference.launches)
                for _ in range(options.runs):
                    reference.sample()
                    library.sample()
                library.report((reference.launches[first:], reference.peaks[first:]))
                ok = ok and not library.failures()
                # A copy of the largest library takes gigabytes.
                libraries.remove(library)
                library.close()
            except (RuntimeError, subprocess.TimeoutExpired) as error:
                print(f"app_window/{notes}: failed: {error}")
                ok = False
                if library:
                    library.keep = True
        reference.report()
        ok = ok and not reference.failures()
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"app_window: the one-note reference failed: {error}")
        ok = False
        for library in libraries:
            library.keep = True
    finally:
        for library in libraries:
            library.close()
        if bare_window:
            bare_window.close()
        for helper in (bus, server):
            helper.terminate()
            helper.wait()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
