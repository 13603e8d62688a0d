#!/usr/bin/python3
"""Starts and stops the local sync service and its object store in one folder.

    fixture.py start <folder> <node> <labels file>   both servers, then returns once they answer
    fixture.py stop <folder>                         stops them by their recorded pids, removes it
    fixture.py run <folder> <node> <labels file>     start, then stop at Ctrl-C (by hand)

Both servers run in sessions of their own, so that they outlive `start`. Their pids are recorded
in processes.json with each process's start time, and `stop` signals a pid only while it still
names the process that was started. A server that is not ready within 45 seconds (or
KIVO_SYNC_READY_SECONDS) fails the start with its log printed."""
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
READY_SECONDS = int(os.environ.get("KIVO_SYNC_READY_SECONDS", "45"))
STOP_SECONDS = 10


def fail(message):
    print(f"sync service fixture: {message}", file=sys.stderr)
    sys.exit(1)


def start_time(pid):
    """The kernel's start time of a running process, or None when the pid names no running
    process (an exited process not yet reaped counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else int(fields[19])


def read_processes(folder):
    try:
        with open(os.path.join(folder, "processes.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return []


def write_processes(folder, processes):
    temporary = os.path.join(folder, "processes.json.tmp")
    with open(temporary, "w") as f:
        json.dump(processes, f)
    os.rename(temporary, os.path.join(folder, "processes.json"))


def record_process(folder, name, pid):
    write_processes(folder, read_processes(folder) + [
        {"name": name, "pid": pid, "start": start_time(pid)}])


def launch(folder, name, command):
    log = open(os.path.join(folder, name + ".log"), "wb")
    process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, start_new_session=True)
    log.close()
    record_process(folder, name, process.pid)
    return process


def print_log(folder, name):
    try:
        with open(os.path.join(folder, name + ".log"), errors="replace") as f:
            text = f.read()
    except OSError:
        text = ""
    print(f"--- {name}.log ---\n{text}--- end of {name}.log ---", file=sys.stderr)


def wait_ready(folder, name, process):
    """Waits until the server has written its ready file; gives None when it did, else what
    went wrong."""
    ready = os.path.join(folder, name + ".json")
    deadline = time.monotonic() + READY_SECONDS
    while time.monotonic() < deadline:
        if os.path.exists(ready):
            return None
        if process.poll() is not None:
            return f"exited with status {process.returncode} before it was ready"
        time.sleep(0.05)
    return f"did not get ready within {READY_SECONDS} s"


def stop(folder):
    """Stops every recorded server, then removes the folder; gives False if one would not
    stop on SIGTERM and had to be killed. A folder that the fixture did not make (it has no
    processes.json) is left alone."""
    if not os.path.exists(folder):
        return True
    if not os.path.isfile(os.path.join(folder, "processes.json")):
        fail(f"{folder} is not a folder of this fixture: not removing it")
    clean = True
    running = []
    for process in read_processes(folder):
        if process["start"] is not None and start_time(process["pid"]) == process["start"]:
            os.kill(process["pid"], signal.SIGTERM)
            running.append(process)
    deadline = time.monotonic() + STOP_SECONDS
    while running and time.monotonic() < deadline:
        running = [p for p in running if start_time(p["pid"]) == p["start"]]
        time.sleep(0.05)
    for process in running:
        print(f"sync service fixture: {process['name']} (pid {process['pid']}) did not stop; "
              "killing it", file=sys.stderr)
        print_log(folder, process["name"])
        os.kill(process["pid"], signal.SIGKILL)
        clean = False
    shutil.rmtree(folder, ignore_errors=True)
    return clean


def start(folder, node, labels):
    if importlib.util.find_spec("cryptography") is None:
        fail(f"{sys.executable} cannot import cryptography: install Debian's python3-cryptography "
             "(scripts/bootstrap does) and run the service with /usr/bin/python3")
    sys.path.insert(0, HERE)
    from syncservice import certificates, object_store

    if os.path.exists(folder):
        stop(folder)  # left by a run that ended without its cleanup
    os.makedirs(folder, mode=0o700)
    write_processes(folder, [])  # marks the folder as the fixture's before anything else
    certificates.make(folder, object_store.OBJECT_HOST)
    for name, command in (
            ("objects", [node, os.path.join(HERE, "object_store.js"), folder,
                         object_store.OBJECT_HOST]),
            ("service", [sys.executable, "-B", os.path.join(HERE, "serve.py"), folder, labels])):
        problem = wait_ready(folder, name, launch(folder, name, command))
        if problem is not None:
            print(f"sync service fixture: the {name} server {problem}", file=sys.stderr)
            print_log(folder, name)
            stop(folder)
            sys.exit(1)
    with open(os.path.join(folder, "service.json")) as f:
        return json.load(f)


def main(argv):
    if len(argv) == 3 and argv[1] == "stop":
        sys.exit(0 if stop(os.path.abspath(argv[2])) else 1)
    if len(argv) != 5 or argv[1] not in ("start", "run"):
        sys.exit(__doc__)
    folder = os.path.abspath(argv[2])
    stop_asked = []
    if argv[1] == "run":
        # Caught from here on, so that Ctrl-C never leaves the servers without their stop. (A
        # handler, unlike a blocked signal, is not passed on to the servers.)
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, lambda number, frame: stop_asked.append(number))
    ready = start(folder, argv[3], os.path.abspath(argv[4]))
    print(f"sync service {ready['url']} (state {ready['stateFile']}), object store "
          f"127.0.0.1:{ready['objectStore']['port']}")
    if argv[1] == "start":
        return
    print(f"  CA certificate:  {ready['caFile']}\n"
          f"  connect-to:      {ready['objectStore']['connectTo']}\n"
          f"  host suffix:     {ready['objectStore']['hostSuffix']}\n"
          f"  tokens:          controlToken and provisioningToken (the setup code) in "
          f"{os.path.join(folder, 'service.json')}\n"
          "Ctrl-C stops both servers and removes the folder.", flush=True)
    while not stop_asked:
        time.sleep(0.2)
    sys.exit(0 if stop(folder) else 1)


if __name__ == "__main__":
    main(sys.argv)
