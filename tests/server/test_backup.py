"""The operator's backup and restore, as docs/sync-server.md writes them, on a server of its own
with its private cluster: backed up while two devices sync, restored into a new folder, and the
devices sync on with their sessions, against the same certificate, with no new sign-in. The
commands are taken from the document itself, its paths and users those of this machine."""
import os
import re
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync_service"))
sys.path.insert(0, HERE)
os.environ.setdefault("KIVO_SYNC_TARGET", "server")

import server_fixture  # noqa: E402
from reference_client import Client, ServerFixture, Service, inline_mutation, uuid7  # noqa: E402

DOC = os.path.join(HERE, "..", "..", "docs", "sync-server.md")
PACKAGED = "/var/lib/kivonotes-sync-server"
BACKUPS = "/var/backups/kivonotes-sync-server"


def documented_blocks():
    """The indented command blocks of "Backing up and restoring", in their order."""
    with open(DOC) as f:
        text = f.read()
    section = text.split("## Backing up and restoring\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"(?:^    .*\n)+", section, re.M)
    return [re.sub(r"^    ", "", block, flags=re.M) for block in blocks]


def localised(block, data, backup, server):
    """The block for this machine: its folders, its PostgreSQL, its server program, and as root
    the cluster's user for the package's; as anyone else, that person for all of them."""
    user = server_fixture.cluster_user()
    block = block.replace(BACKUPS, backup).replace(PACKAGED, data)
    block = block.replace("/usr/lib/postgresql/15/bin", server_fixture.PG_BIN)
    if user:
        block = re.sub(r"kivonotes-sync(?![\w-])", user, block)
    else:
        block = block.replace("runuser -u kivonotes-sync -- ", "")
        block = block.replace(" -o kivonotes-sync -g kivonotes-sync", "")
        block = "\n".join(line for line in block.splitlines() if not line.startswith("chown "))
    return re.sub(r"(?<![\w/.-])kivonotes-sync-server(?= )", server, block)


def run_block(block):
    env = dict(os.environ, PATH=server_fixture.PG_BIN + ":" + os.environ["PATH"])
    done = subprocess.run(["sh", "-eu", "-c", block], capture_output=True, text=True, env=env,
                          timeout=240)
    if done.returncode != 0:
        raise AssertionError(f"{block}\n{done.stdout}{done.stderr}")
    return done.stdout


class OwnService(ServerFixture):
    """A server of the test's own on its private cluster, accounts made in its database."""

    def __init__(self, ready, served, data):
        Service.__init__(self, dict(ready, url=served["url"], port=served["port"],
                                    caFile=served["caFile"],
                                    database=server_fixture.conninfo(
                                        os.path.join(data, "postgres", "socket"))))
        self.folder = data


def read(path):
    with open(path, "rb") as f:
        return f.read()


class BackupAndRestore(unittest.TestCase):
    def test_a_backup_taken_while_devices_sync_restores_and_they_sync_on(self):
        fixture = ServerFixture()
        program = fixture.ready["server"]
        data = server_fixture.private_data_dir(self, "kivo-sync-backup-")
        top = os.path.dirname(data)
        backup = os.path.join(top, "backup")
        new = os.path.join(top, "new")
        backup_block, restore_block = documented_blocks()

        first = server_fixture.PrivateServer(program, data)
        self.addCleanup(lambda: first.process.poll() is None and first.stop())
        service = OwnService(fixture.ready, first.served, data)
        desk = Client.registered(service)
        laptop = Client(service)
        laptop.credentials = service.register_device(laptop.device.record(), desk.account_id)

        # The two devices take turns on one note while the backup runs.
        accepted, stop, failures = [], threading.Event(), []
        note = uuid7()

        def sync():
            revision, step = 0, 0
            try:
                while not stop.is_set():
                    client = (desk, laptop)[step % 2]
                    for change in client.call("GET", "/v1/sync/pull?after=0")["changes"]:
                        revision = max(revision, change["revision"])
                    result = client.call("POST", "/v1/sync/push", {"mutations": [
                        inline_mutation(note, revision, payload=f"step {step}".encode())]})
                    verdict = result["results"][0]
                    if verdict["status"] == "accepted":
                        revision = verdict["entity"]["revision"]
                        accepted.append(revision)
                    step += 1
            except Exception as error:  # the test reports it
                failures.append(error)

        worker = threading.Thread(target=sync)
        worker.start()
        while len(accepted) < 5 and worker.is_alive():
            time.sleep(0.05)
        before = len(accepted)
        try:
            run_block(localised(backup_block, data, backup, program))
        finally:
            stop.set()
            worker.join(60)
        self.assertEqual(failures, [])
        self.assertGreater(len(accepted), before, "the devices synced while it was backed up")
        self.assertTrue(os.path.isfile(os.path.join(backup, "kivosync.dump")))
        # The server is moved: the old one stops, the new folder takes its place at its address.
        ca = read(first.served["caFile"])
        signing_key = read(os.path.join(data, "blobs", "signing-key"))
        first.stop()

        checked = run_block(localised(restore_block, new, backup, program))
        self.assertIn("The database is sound.", checked)
        self.assertEqual(read(os.path.join(new, "tls", "ca.pem")), ca)
        self.assertEqual(read(os.path.join(new, "blobs", "signing-key")), signing_key)

        second = server_fixture.PrivateServer(program, new, first.served["port"])
        self.addCleanup(lambda: second.process.poll() is None and second.stop())
        self.assertEqual(second.served["fingerprint"], first.served["fingerprint"],
                         "the devices trust its certificate as before")
        restored = OwnService(fixture.ready, second.served, new)
        desk.fixture = laptop.fixture = restored
        # Every change accepted before the backup began is there, and both sync on with the
        # sessions they had.
        pulled = desk.call("GET", "/v1/sync/pull?after=0")["changes"]
        self.assertEqual(len(pulled), 1)
        self.assertGreaterEqual(pulled[0]["revision"], accepted[before - 1])
        result = laptop.call("POST", "/v1/sync/push", {"mutations": [
            inline_mutation(note, pulled[0]["revision"], payload=b"after the restore")]})
        self.assertEqual(result["results"][0]["status"], "accepted", result)
        self.assertEqual(desk.call("GET", "/v1/sync/pull?after=0")["changes"][0]["revision"],
                         result["results"][0]["entity"]["revision"])
        refresh = desk.credentials["refreshToken"]
        desk.credentials.update(desk.call("POST", "/v1/auth/refresh", {"refreshToken": refresh},
                                          token=refresh))
        self.assertEqual(desk.signed("GET", "/v1/devices").status, 200)


if __name__ == "__main__":
    unittest.main()
