#!/usr/bin/python3
"""Starts and stops a private PostgreSQL cluster and the real sync server on it, in one folder.

    server_fixture.py start <folder> <server> <admin> <labels file>   cluster and server, once ready
    server_fixture.py stop <folder>                                    stops both, removes the folder

The cluster is made with initdb and run with pg_ctl from Debian's PostgreSQL, reached through a
unix socket in its own folder only. PostgreSQL refuses to run as root: as root it runs as the
system user "postgres" (or "nobody"), and when that user cannot pass through the folders above
<folder> the cluster lives in a private folder under the temporary folder instead. The server
runs in a session of its own with --database naming the cluster, so that tests can kill it and
start it again (fixture.json says how) while the cluster stays up. Processes are recorded as the
test double's fixture records them (tests/sync_service/fixture.py), and stopped the same way."""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync_service"))
import fixture as processes  # noqa: E402  (the double's process bookkeeping)

PG_BIN = os.environ.get("KIVO_POSTGRESQL_BIN", "/usr/lib/postgresql/15/bin")
ROLE = "kivosync"
DATABASE = "kivosync"


def cluster_user():
    """The system user that runs the cluster when we are root, else None (ourselves)."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        try:
            pwd.getpwnam(name)
            return name
        except KeyError:
            continue
    processes.fail("no unprivileged user to run PostgreSQL as")


def as_cluster_user(user, command):
    return ["/usr/sbin/runuser", "-u", user, "--", *command] if user else command


def pg(user, program, *arguments, check=True):
    result = subprocess.run(as_cluster_user(user, [os.path.join(PG_BIN, program), *arguments]),
                            capture_output=True, text=True, timeout=120)
    if check and result.returncode != 0:
        processes.fail(f"{program} failed: {result.stderr}{result.stdout}")
    return result


def conninfo(socket_dir, database=DATABASE):
    return f"host={socket_dir} dbname={database} user={ROLE}"


def reachable(user, folder):
    if user is None:
        return True
    return subprocess.run(as_cluster_user(user, ["/usr/bin/test", "-x", folder])).returncode == 0


def start_cluster(folder, user):
    """A new cluster; gives its folder, data folder and socket folder."""
    base = os.path.join(folder, "postgres")
    if not reachable(user, folder):
        base = tempfile.mkdtemp(prefix="kivo-sync-server-pg-")
        os.chmod(base, 0o700)
    os.makedirs(base, exist_ok=True)
    data, socket = os.path.join(base, "data"), os.path.join(base, "socket")
    os.makedirs(socket, exist_ok=True)
    if user:
        entry = pwd.getpwnam(user)
        for path in (base, socket):
            os.chown(path, entry.pw_uid, entry.pw_gid)
    os.chmod(socket, 0o700)
    pg(user, "initdb", "-D", data, "-U", ROLE, "--auth=trust", "-E", "UTF8", "--no-locale",
       "--no-instructions")
    with open(os.path.join(data, "postgresql.conf"), "a") as f:
        f.write(f"\nlisten_addresses = ''\nunix_socket_directories = '{socket}'\n"
                "unix_socket_permissions = 0700\nmax_connections = 200\n")
    pg(user, "pg_ctl", "start", "-D", data, "-l", os.path.join(base, "postgres.log"), "-w",
       "-t", "90", "-s")
    subprocess.run([os.path.join(PG_BIN, "psql"), "-X", "-q", "-d", conninfo(socket, "postgres"), "-c",
                    f"CREATE DATABASE {DATABASE}"], check=True, capture_output=True, timeout=60)
    return base, data, socket


def give_to_server_user(path):
    """Makes the folder and, as root, gives it to the cluster's user and lets that user pass
    through the folders above it: a server started as root runs as its data folder's owner,
    and refuses a folder of root's."""
    os.makedirs(path, exist_ok=True)
    user = cluster_user()
    if user is None:
        return path
    entry = pwd.getpwnam(user)
    os.chown(path, entry.pw_uid, entry.pw_gid)
    parent = os.path.dirname(os.path.abspath(path))
    while parent not in ("/", tempfile.gettempdir()):
        mode = os.stat(parent).st_mode & 0o7777
        if not mode & 0o001:
            os.chmod(parent, mode | 0o711)
        parent = os.path.dirname(parent)
    return path


def private_data_dir(test, prefix):
    """A data folder of the test's own in a folder the cluster's user can reach as root wherever
    the build lies; removed after the test."""
    folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(folder, 0o711)
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return give_to_server_user(os.path.join(folder, "data"))


def server_command(ready, port=0):
    """The command that runs a server on the fixture's database, its data folder made ready."""
    give_to_server_user(ready["serverDataDir"])
    return [ready["server"], "run", "--data-dir", ready["serverDataDir"], "--listen",
            f"127.0.0.1:{port}", "--database", ready["database"]]


def start_server(folder, ready, name="server", port=0, data_dir=None):
    """Starts one more server process on the fixture's database; gives its ready record."""
    data_dir = data_dir or ready["serverDataDir"]
    command = server_command(dict(ready, serverDataDir=data_dir), port)
    ready_file = os.path.join(data_dir, "server.json")
    if os.path.exists(ready_file):
        os.remove(ready_file)
    process = processes.launch(folder, name, command)
    problem = processes.wait_ready(folder, os.path.relpath(ready_file, folder)[:-5], process)
    if problem is not None:
        processes.print_log(folder, name)
        raise RuntimeError(f"the server {problem}")
    with open(ready_file) as f:
        return json.load(f)


class PrivateServer:
    """A server of a test's own on its data folder and private cluster, until stop()."""

    def __init__(self, program, data, port=0):
        self.process = subprocess.Popen([program, "run", "--data-dir", data, "--listen",
                                         f"127.0.0.1:{port}"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        ready_file = os.path.join(data, "server.json")
        deadline = time.monotonic() + 240
        while not os.path.exists(ready_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the server did not start: {self.stop()}")
            time.sleep(0.1)
        with open(ready_file) as f:
            self.served = json.load(f)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        output, _ = self.process.communicate(timeout=90)
        return output


def start(folder, server, admin, labels):
    if os.path.exists(folder):
        stop(folder)
    os.makedirs(folder, mode=0o700)
    processes.write_processes(folder, [])
    user = cluster_user()
    # As root the cluster's user must pass through this folder to its own inside it.
    os.chmod(folder, 0o711 if user else 0o700)
    base, data, socket = start_cluster(folder, user)
    ready = {"server": server, "admin": admin, "labelsFile": os.path.abspath(labels),
             "database": conninfo(socket), "pgBin": PG_BIN, "pgData": data, "pgUser": user,
             "pgFolder": base, "serverDataDir": os.path.join(folder, "server")}
    with open(os.path.join(folder, "cluster.json"), "w") as f:
        json.dump({"pgFolder": base, "pgData": data, "pgUser": user}, f)
    try:
        served = start_server(folder, ready)
    except RuntimeError as error:
        stop(folder)
        processes.fail(str(error))
    ready.update(url=served["url"], port=served["port"], caFile=served["caFile"],
                 fingerprint=served["fingerprint"])
    temporary = os.path.join(folder, "fixture.json.tmp")
    with open(temporary, "w") as f:
        json.dump(ready, f)
    os.rename(temporary, os.path.join(folder, "fixture.json"))
    return ready


def stop(folder):
    """Stops the cluster (at once: the tests are done with it), then the server processes by
    their recorded pids, and removes the folders."""
    if not os.path.exists(folder):
        return True
    if not os.path.isfile(os.path.join(folder, "processes.json")):
        processes.fail(f"{folder} is not a folder of this fixture: not removing it")
    try:
        with open(os.path.join(folder, "cluster.json")) as f:
            cluster = json.load(f)
    except (OSError, ValueError):
        cluster = None
    if cluster is not None and os.path.exists(os.path.join(cluster["pgData"], "postmaster.pid")):
        pg(cluster["pgUser"], "pg_ctl", "stop", "-D", cluster["pgData"], "-m", "immediate", "-w",
           "-s", check=False)
    clean = processes.stop(folder)
    if cluster is not None:
        shutil.rmtree(cluster["pgFolder"], ignore_errors=True)
    return clean


def main(argv):
    if len(argv) == 3 and argv[1] == "stop":
        sys.exit(0 if stop(os.path.abspath(argv[2])) else 1)
    if len(argv) != 6 or argv[1] != "start":
        sys.exit(__doc__)
    ready = start(os.path.abspath(argv[2]), argv[3], argv[4], argv[5])
    print(f"sync server {ready['url']} on {ready['database']}")


if __name__ == "__main__":
    main(sys.argv)
