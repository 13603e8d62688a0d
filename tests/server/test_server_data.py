"""The server's data through its routes: an accepted mutation is remembered without a copy of
the entity it made and a replay is answered from the entity, a tombstone leaves no old sealed
revision behind, a lock held too long is answered 503 with Retry-After, a deleted account's
objects wait for the sweep, and a device's key the server keeps made ready serves only while it
is the one stored. Runs on the fixture "syncserver" (KIVO_SYNC_SERVER_DIR)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync_service"))
sys.path.insert(0, HERE)
os.environ.setdefault("KIVO_SYNC_TARGET", "server")

import server_fixture  # noqa: E402
from reference_client import (Client, Device, Fixture, Service, b64url, inline_mutation,  # noqa: E402
                              uuid7)


def setUpModule():
    global fixture
    fixture = Fixture()


def psql_command(sql=None):
    ready = fixture.ready
    socket = ready["database"].split()[0].split("=", 1)[1]
    command = [os.path.join(ready["pgBin"], "psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
               "-d", f"host={socket} dbname=kivosync user=kivosync"]
    return command + (["-c", sql] if sql else [])


def psql(sql):
    return subprocess.run(psql_command(sql), check=True, capture_output=True, text=True,
                          timeout=60).stdout.strip()


def every_row_text(account_id):
    return json.dumps(fixture.rows(account_id))


class MutationHistory(unittest.TestCase):
    def test_a_replay_is_answered_as_the_first_push_and_no_copy_of_the_entity_is_kept(self):
        client = Client.registered(fixture)
        entity = uuid7()
        first = inline_mutation(entity, 0, payload=b"first sealed revision")
        answered = client.call("POST", "/v1/sync/push", {"mutations": [first]})["results"][0]
        self.assertEqual(answered["status"], "accepted")
        # While the entity is at that revision, and after it moved on.
        again = client.call("POST", "/v1/sync/push", {"mutations": [first]})["results"][0]
        self.assertEqual(again["entity"], answered["entity"])
        second = inline_mutation(entity, 1, payload=b"second sealed revision")
        client.call("POST", "/v1/sync/push", {"mutations": [second]})
        late = client.call("POST", "/v1/sync/push", {"mutations": [first]})["results"][0]
        self.assertEqual((late["status"], late["entity"]), ("accepted", answered["entity"]))
        self.assertEqual(late["current"]["revision"], 2)
        rows = fixture.rows(client.account_id)
        self.assertEqual(len(rows["mutation"]), 2)
        self.assertNotIn(first["ciphertext"], json.dumps(rows["mutation"]))
        self.assertNotIn(second["ciphertext"], json.dumps(rows["mutation"]))

    def test_a_tombstoned_entity_keeps_no_old_sealed_revision(self):
        client = Client.registered(fixture)
        entity = uuid7()
        revisions = [inline_mutation(entity, parent, payload=f"sealed {parent}".encode())
                     for parent in range(3)]
        for mutation in revisions:
            client.call("POST", "/v1/sync/push", {"mutations": [mutation]})
        # The rows show the entity's sealed revision while it lives.
        self.assertIn(revisions[-1]["ciphertext"], every_row_text(client.account_id))
        # A tombstone carries its deletion proof, sealed like any change; it alone stays.
        tombstone = dict(inline_mutation(entity, 3, payload=b"deletion proof"), tombstone=True)
        result = client.call("POST", "/v1/sync/push", {"mutations": [tombstone]})["results"][0]
        self.assertEqual(result["status"], "accepted", result)
        kept = every_row_text(client.account_id)
        self.assertIn(tombstone["ciphertext"], kept)
        for mutation in revisions:
            self.assertNotIn(mutation["ciphertext"], kept)
        # Pulled, the entity is its tombstone and its proof alone.
        changes = client.call("GET", "/v1/sync/pull?after=0")["changes"]
        self.assertEqual([(c["tombstone"], c["ciphertext"]) for c in changes
                          if c["entityId"] == entity], [(True, tombstone["ciphertext"])])


class ReadsCommitWithTheirRead(unittest.TestCase):
    def test_a_pull_commits_its_nonce_and_its_last_seen(self):
        client = Client.registered(fixture)
        client.call("POST", "/v1/sync/push", {"mutations": [inline_mutation()]})
        psql(f"UPDATE device SET last_seen = 0 WHERE id = '{client.device.id}'")
        nonce = uuid7()
        first = client.signed("GET", "/v1/sync/pull?after=0", nonce=nonce)
        self.assertEqual((first.status, len(first.json()["changes"])), (200, 1))
        self.assertNotEqual(psql(f"SELECT last_seen FROM device WHERE id = '{client.device.id}'"),
                            "0")
        again = client.signed("GET", "/v1/sync/pull?after=0", nonce=nonce)
        self.assertEqual((again.status, again.json()), (409, {"error": "replayed_request"}))


class KeptDeviceKeys(unittest.TestCase):
    def test_a_key_kept_or_a_revocation_counts_from_the_next_request(self):
        client = Client.registered(fixture)
        pull = ("GET", "/v1/sync/pull?after=0")
        self.assertEqual(client.signed(*pull).status, 200, "the server has verified this key")
        # Another key under the same device id is not stored: the key kept still signs.
        other = Device()
        other.id = client.device.id
        with self.assertRaisesRegex(AssertionError, "device_exists"):
            fixture.register_device(other.record(), client.account_id)
        for name, key, status, code in [("another key", other.signing_key, 401,
                                          "invalid_signature"),
                                         ("the key kept", None, 200, None)]:
            with self.subTest(name):
                answer = client.signed(*pull, key=key)
                self.assertEqual((answer.status, answer.json().get("error")), (status, code))
        fixture.admin("revoked", client.account_id, client.device.id)
        answer = client.signed(*pull)
        self.assertEqual((answer.status, answer.json().get("error")), (401, "device_revoked"))


class BusyDatabase(unittest.TestCase):
    def test_a_lock_held_too_long_is_answered_503_with_retry_after(self):
        ready = fixture.ready
        folder = tempfile.mkdtemp(prefix="busy-", dir=fixture.folder)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        patient = dict(ready, database=ready["database"] + " options='-c lock_timeout=300'")
        served = server_fixture.start_server(fixture.folder, patient, name="busy",
                                             data_dir=os.path.join(folder, "busy"))
        self.addCleanup(os.kill, served["pid"], signal.SIGTERM)
        service = Service(dict(ready, url=served["url"], port=served["port"],
                               caFile=served["caFile"] or ready["caFile"]))
        client = Client(service)
        client.credentials = fixture.register_device(client.device.record(), fixture.new_account())
        holder = subprocess.Popen(psql_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        holder.stdin.write("BEGIN;\nSELECT 1 FROM account WHERE id = '%s' FOR UPDATE;\n"
                           % client.account_id)
        holder.stdin.flush()
        deadline = time.monotonic() + 20
        while psql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                   "WHERE c.relname = 'account' AND l.mode = 'RowShareLock' "
                   f"AND l.pid <> pg_backend_pid()") == "0":
            self.assertLess(time.monotonic(), deadline, "the lock was not taken")
            time.sleep(0.05)
        response = client.signed("POST", "/v1/sync/push", {"mutations": [inline_mutation()]})
        self.assertEqual((response.status, response.json()), (503, {"error": "service_unavailable"}))
        self.assertEqual(response.headers["Retry-After"], "1")
        holder.stdin.write("ROLLBACK;\n")
        holder.stdin.close()
        holder.wait(timeout=20)
        self.assertEqual(client.signed("POST", "/v1/sync/push",
                                       {"mutations": [inline_mutation()]}).status, 200)


class DeletedAccount(unittest.TestCase):
    def test_delete_account_hands_its_objects_and_uploads_to_the_sweep(self):
        account = fixture.new_account()
        objects = [(uuid7(), None), (uuid7(), "upload-1")]
        for number, (object_id, upload) in enumerate(objects):
            psql("INSERT INTO blob(account_id, hash, size, committed, object_id, upload_id, "
                 f"prepared_at) VALUES('{account}', '{number:064x}', 1, {upload is None}, "
                 f"'{object_id}', {'NULL' if upload is None else repr(upload)}, 0)")
        ready = fixture.ready
        subprocess.run([ready["server"], "delete-account", account, "--yes", "--database",
                        ready["database"]], check=True, capture_output=True, timeout=60)
        garbage = psql("SELECT object_key || ' ' || coalesce(upload_id, '-') || ' ' || whole "
                       f"FROM blob_garbage WHERE object_key LIKE '{account}/%' ORDER BY 1")
        self.assertEqual(garbage.splitlines(), sorted(
            f"{account}/{object_id} {upload or '-'} true" for object_id, upload in objects))
        self.assertEqual(psql(f"SELECT count(*) FROM blob WHERE account_id = '{account}'"), "0")


class PrivateCluster(unittest.TestCase):
    def test_a_private_cluster_that_dies_is_started_again(self):
        data = server_fixture.private_data_dir(self, "kivo-sync-server-watched-")
        process = subprocess.Popen([fixture.ready["server"], "run", "--data-dir", data,
                                    "--listen", "127.0.0.1:0"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.poll() is None and process.terminate(), process.wait()))
        pid_file = os.path.join(data, "postgres", "data", "postmaster.pid")
        deadline = time.monotonic() + 90
        while not os.path.exists(os.path.join(data, "server.json")):
            self.assertIsNone(process.poll(), "the server exited")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        with open(pid_file) as f:
            first = int(f.readline())
        os.kill(first, signal.SIGKILL)
        deadline = time.monotonic() + 60
        while True:
            self.assertIsNone(process.poll(), "the server exited")
            self.assertLess(time.monotonic(), deadline, "the cluster was not started again")
            try:
                with open(pid_file) as f:
                    again = int(f.readline())
                if again != first:
                    os.kill(again, 0)
                    break
            except (FileNotFoundError, ValueError, ProcessLookupError):
                pass
            time.sleep(0.2)
        # The server answers from the new cluster: a token is looked up in the database (a 503
        # while it is gone).
        with open(os.path.join(data, "server.json")) as f:
            served = json.load(f)
        service = Service(dict(fixture.ready, url=served["url"], port=served["port"],
                               caFile=served["caFile"]))
        pull = [("Authorization", "Bearer " + b64url(os.urandom(32)))]
        while True:
            status = service.request("GET", "/v1/sync/pull?after=0", headers=pull).status
            if status != 503:
                break
            self.assertLess(time.monotonic(), deadline, "the server does not answer again")
            time.sleep(0.2)
        self.assertEqual(status, 401)


if __name__ == "__main__":
    unittest.main(verbosity=2)
