#!/usr/bin/env python3
"""The application from outside, with a real window under Xvfb, on copies of the generated
libraries: the time from starting kivonotes-app to its first painted note row, and the process's
peak resident memory (VmHWM) through launch, a switch to the busiest tag, a search and opening a
note, each carried out by a link handed to the running application over its session bus. A library
of one note, made by the application itself in the same run, is the reference: what the toolkit,
the editor's web engine and the window cost before the library adds anything.

The libraries are the compact cached copies the C++ benchmarks keep (KIVO_BENCH_CACHE, default
kivo-bench-cache in the temporary folder); a size without one is skipped. Each size's copy is
migrated by one launch outside the samples.
"""

import argparse
import contextlib
import os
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


def wait_until_settled(process, limit=120.0):
    """Until the application has used (almost) no processor for half a second: the end of the
    work a step started, seen from outside."""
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
        if quiet >= 5:
            return
    raise RuntimeError("the application did not settle")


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
        """Starts the application and returns it and the milliseconds to its first painted row."""
        started = time.monotonic()
        process = subprocess.Popen(self.arguments(*links), env=self.environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        pending = b""
        deadline = started + limit
        while True:
            ready, _, _ = select.select([process.stderr], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(process.stderr.fileno(), 65536) if ready else b""
            if not chunk:
                process.kill()
                process.wait()
                raise RuntimeError("the application painted no row (its standard error: "
                               + self.errors.name + ")")
            self.errors.write(chunk)
            pending += chunk
            if FIRST_ROWS_LINE.encode() in pending:
                painted = time.monotonic()
                break
            pending = pending[-len(FIRST_ROWS_LINE):]
        # The rest of its standard error is kept beside the library; a closed pipe would end it.
        threading.Thread(target=self.drain, args=(process.stderr,), daemon=True).start()
        return process, (painted - started) * 1000.0

    def drain(self, stream):
        for chunk in iter(lambda: os.read(stream.fileno(), 65536), b""):
            self.errors.write(chunk)
        stream.close()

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
        self.steps = [("scope", link("open-tag", name=tag)),
                      ("search", link("search", term=SEARCH_TERM)),
                      ("open", link("open-note", id=note))]
        self.launches, self.peaks = [], []
        self.stages = {name: [] for name in ["launch"] + [step for step, _ in self.steps]}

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
        finally:
            self.launch.stop(process)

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
        print(f"{'  peak RSS after each step (median)':<38} " + ", ".join(
            f"{name} {statistics.median(values):.0f} MB" for name, values in self.stages.items()))
        for line in self.failures():
            print(f"app_window/{self.notes}: {line}")

    def close(self):
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True, help="the kivonotes-app to measure")
    parser.add_argument("--sizes", default="10000,30000,100000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cache", default=os.environ.get(
        "KIVO_BENCH_CACHE", os.path.join(tempfile.gettempdir(), "kivo-bench-cache")))
    options = parser.parse_args()

    server, display = start_xvfb()
    bus, address = start_session_bus()
    ok = True
    libraries = []
    try:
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
        for helper in (bus, server):
            helper.terminate()
            helper.wait()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
