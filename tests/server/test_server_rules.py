"""The real sync server's refusals that hold an account's data apart and keep its pushes in turn:
a revoked device is refused, a pull and a push see only their own account's changes and blobs,
objects are named by the server, two pushes on one parent cannot both be accepted, and rate
limits count every attempt of a client address, the forwarded one only from a configured proxy.
Runs on the fixture "syncserver" (KIVO_SYNC_SERVER_DIR)."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync_service"))
sys.path.insert(0, HERE)
os.environ.setdefault("KIVO_SYNC_TARGET", "server")

import server_fixture  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402
from reference_client import (RAW, Client, Fixture, Service, b64url, inline_mutation,  # noqa: E402
                              proof_signature, sample_envelope, sha256)


def setUpModule():
    global fixture
    fixture = Fixture()


def psql_command(database="postgres", application=None):
    ready = fixture.ready
    socket = ready["database"].split()[0].split("=", 1)[1]
    conninfo = f"host={socket} dbname={database} user=kivosync"
    if application:
        conninfo += f" application_name={application}"
    return [os.path.join(ready["pgBin"], "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
            "-d", conninfo]


def psql(sql, database="postgres"):
    return subprocess.run(psql_command(database) + ["-c", sql], check=True, capture_output=True,
                          text=True, timeout=60).stdout.strip()


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Accounts(unittest.TestCase):
    """What one account's device may reach of the server."""

    def test_a_revoked_devices_request_is_refused_whichever_way_it_was_revoked(self):
        # Revoking ends the device's tokens as well; each alone must refuse it.
        def revoke_by(other, client, account_key):
            other.call("POST", "/v1/devices/revoke", {
                "deviceId": client.device.id, "signature": proof_signature(
                    account_key, "revocation",
                    {"accountId": client.account_id, "deviceId": client.device.id})})

        cases = [
            ("revoked by another device", lambda client, other, key: revoke_by(other, client, key)),
            ("revoked with its tokens left", lambda client, other, key: fixture.admin(
                "revoked", client.account_id, client.device.id)),
        ]
        for name, revoke in cases:
            with self.subTest(name):
                client = Client.registered(fixture)
                other = Client.registered(fixture, client.account_id)
                # Revoking needs the account key, which the server learns with the first keys.
                account_key = Ed25519PrivateKey.generate()
                other.call("POST", "/v1/keys", {"envelope": sample_envelope(
                    client.account_id, account_key=account_key), "parentRevision": 0})
                self.assertEqual(client.signed("GET", "/v1/sync/pull?after=0").status, 200)
                revoke(client, other, account_key)
                for method, target, record in [
                        ("GET", "/v1/sync/pull?after=0", None),
                        ("POST", "/v1/sync/push", {"mutations": [inline_mutation()]})]:
                    self.assertEqual(client.signed(method, target, record).status, 401, target)
                self.assertEqual(other.call("GET", "/v1/sync/pull?after=0")["changes"], [],
                                 "nothing of the revoked device's was taken")
                # As the server leaves a revoked device: without tokens.
                revoke_by(other, client, account_key)

    def test_a_pull_gives_only_the_accounts_own_changes(self):
        first = Client.registered(fixture)
        first.call("POST", "/v1/sync/push", {"mutations": [inline_mutation()]})
        second = Client.registered(fixture)
        mine = second.call("POST", "/v1/sync/push",
                           {"mutations": [inline_mutation()]})["results"][0]["entity"]
        page = second.call("GET", "/v1/sync/pull?after=0")
        self.assertEqual([c["entityId"] for c in page["changes"]], [mine["entityId"]])
        self.assertEqual(page["cursor"], 1)
        self.assertEqual(len(first.call("GET", "/v1/sync/pull?after=0")["changes"]), 1)

    def test_a_push_may_name_only_blobs_its_own_account_committed(self):
        owner = Client.registered(fixture)
        stranger = Client.registered(fixture)
        blob = sha256(os.urandom(64))
        fixture.admin("blob", owner.account_id, blob, "64")
        for name, client, status in [("another account's blob", stranger, "missing_blob"),
                                     ("the account's own blob", owner, "accepted")]:
            with self.subTest(name):
                pushed = client.call("POST", "/v1/sync/push",
                                     {"mutations": [inline_mutation(blob_refs=[blob])]})
                self.assertEqual(pushed["results"][0]["status"], status)

    def test_objects_are_named_by_the_server_never_by_the_clients_hash(self):
        blob = sha256(os.urandom(64))
        paths = []
        for client in (Client.registered(fixture), Client.registered(fixture)):
            prepared = client.call("POST", "/v1/blobs/prepare", {"hash": blob, "size": 64})
            path = urllib.parse.urlsplit(prepared["url"]).path
            self.assertNotIn(blob, path)
            paths.append(path)
        self.assertNotEqual(paths[0], paths[1], "two accounts' uploads of one blob are apart")

    def test_one_recovery_locator_names_one_account(self):
        first, second = Client.registered(fixture), Client.registered(fixture)
        locator = b64url(os.urandom(32))
        for client, status in ((first, 200), (second, 409)):
            with self.subTest(status=status):
                refused = client.signed("POST", "/v1/keys", {
                    "envelope": sample_envelope(client.account_id, locator=locator),
                    "parentRevision": 0, "recoveryLocator": locator})
                self.assertEqual(refused.status, status)
        self.assertEqual(refused.json(), {"error": "recovery_locator_taken"})
        fixture.recoveries_forgotten()
        newcomer = Client(fixture)
        begun = newcomer.unsigned("/v1/auth/recovery/begin", {"device": newcomer.device.record(),
                                                              "recoveryLocator": locator})
        self.assertEqual(begun.json()["accountId"], first.account_id)


def token_digest(token):
    return hashlib.sha256(token.encode()).hexdigest()


class Sessions(unittest.TestCase):
    def refresh(self, client, token):
        return client.signed("POST", "/v1/auth/refresh", {"refreshToken": token}, token=token)

    def test_a_spent_refresh_token_renews_only_within_its_minute_and_only_its_device(self):
        # Spent 59 s ago: the repeat of a lost answer is answered; 61 s ago, not. Each token is
        # repeated once only, so that the one repeat allowed cannot be what refuses the second.
        for moved, status in ((59_000, 200), (61_000, 401)):
            with self.subTest(spent_ago=moved):
                client = Client.registered(fixture)
                other = Client.registered(fixture, client.account_id)
                spent = client.credentials["refreshToken"]
                self.assertEqual(self.refresh(client, spent).status, 200)
                # Another device's session is its own.
                self.assertEqual(self.refresh(other, other.credentials["refreshToken"]).status,
                                 200)
                digest = token_digest(spent)
                kept = int(psql(f"SELECT expires_at - spent_at FROM token WHERE digest = "
                                f"'{digest}'", "kivosync"))
                self.assertLessEqual(kept, 60_000, "a spent token is kept a minute at most")
                psql(f"UPDATE token SET spent_at = spent_at - {moved} WHERE digest = '{digest}'",
                     "kivosync")
                self.assertEqual(self.refresh(client, spent).status, status)


class Transfers(unittest.TestCase):
    """A transfer's sender and receiver each do only their part, within its ten minutes, and the
    package offered must be the challenge prepared."""

    def setUp(self):
        self.sender = Client.registered(fixture)
        self.receiver = Client.registered(fixture, self.sender.account_id)
        self.account_key = Ed25519PrivateKey.generate()
        self.sender.call("POST", "/v1/keys", {"envelope": sample_envelope(
            self.sender.account_id, account_key=self.account_key), "parentRevision": 0})
        public_key = b64url(X25519PrivateKey.generate().public_key().public_bytes(*RAW))
        self.started = self.receiver.call("POST", "/v1/transfers/start", {"publicKey": public_key})
        self.asked = {"transferId": self.started["transferId"]}
        self.challenge = {"version": 1, "accountId": self.sender.account_id,
                          "transferId": self.started["transferId"],
                          "expiresAt": self.started["expiresAt"],
                          "senderPublicKey": self.key(), "recipientPublicKey": public_key}

    def key(self):
        return b64url(X25519PrivateKey.generate().public_key().public_bytes(*RAW))

    def signed(self, client, route, member, record, kind):
        return client.signed("POST", route, {
            member: record, "signature": proof_signature(self.account_key, kind, record)})

    def prepare(self, client):
        return self.signed(client, "/v1/transfers/prepare", "challenge", self.challenge,
                           "transfer-challenge")

    def offer(self, client, package):
        return self.signed(client, "/v1/transfers/offer", "package", package, "transfer-package")

    def test_the_sender_and_the_receiver_each_do_only_their_part(self):
        package = dict(self.challenge, wrappedMasterKey=b64url(os.urandom(60)))
        self.assertEqual(self.prepare(self.receiver).status, 404, "the receiver prepares")
        self.assertEqual(self.prepare(self.sender).status, 200)
        self.assertEqual(self.sender.signed("POST", "/v1/transfers/challenge", self.asked).status,
                         404, "the sender reads the challenge")
        self.assertEqual(self.offer(self.receiver, package).status, 404, "the receiver offers")
        self.assertEqual(self.offer(self.sender, package).status, 200)
        self.assertEqual(self.sender.signed("POST", "/v1/transfers/receive", self.asked).status,
                         404, "the sender receives")
        self.assertEqual(self.receiver.call("POST", "/v1/transfers/receive", self.asked),
                         {"package": package})

    def test_the_package_offered_must_be_the_challenge_prepared(self):
        self.assertEqual(self.prepare(self.sender).status, 200)
        for name, changed in (("another sender key", {"senderPublicKey": self.key()}),
                              ("an earlier end", {"expiresAt": self.challenge["expiresAt"] - 1})):
            with self.subTest(name):
                package = dict(self.challenge, wrappedMasterKey=b64url(os.urandom(60)), **changed)
                refused = self.offer(self.sender, package)
                self.assertEqual((refused.status, refused.json()),
                                 (400, {"error": "invalid_package"}))
        self.assertEqual(self.receiver.signed("POST", "/v1/transfers/receive", self.asked).json(),
                         {"error": "transfer_not_ready"})

    def test_a_transfer_past_its_end_is_refused_to_both(self):
        self.assertEqual(self.prepare(self.sender).status, 200)
        psql(f"UPDATE transfer SET expires_at = {int(time.time() * 1000) - 1} "
             f"WHERE id = '{self.started['transferId']}'", "kivosync")
        package = dict(self.challenge, wrappedMasterKey=b64url(os.urandom(60)))
        for name, client, answer in (
                ("an offer", self.sender, lambda: self.offer(self.sender, package)),
                ("reading the challenge", self.receiver,
                 lambda: self.receiver.signed("POST", "/v1/transfers/challenge", self.asked))):
            with self.subTest(name):
                refused = answer()
                self.assertEqual((refused.status, refused.json()),
                                 (410, {"error": "transfer_expired"}))


class PasskeyCodes(unittest.TestCase):
    """A code for another computer's passkey works only until its end."""

    def test_a_code_used_after_its_end_is_refused(self):
        for name, ended in (("a live code", False), ("a code past its end", True)):
            with self.subTest(name):
                client = Client.registered(fixture)
                made = client.call("POST", "/v1/auth/passkey-code", {})
                if ended:
                    psql(f"UPDATE passkey_code SET expires_at = {int(time.time() * 1000) - 1} "
                         f"WHERE account_id = '{client.account_id}'", "kivosync")
                flow = Client(fixture).unsigned("/v1/auth/begin", {
                    "kind": "login", "device": Client(fixture).device.record()}).json()
                # The sign-in page's own request: from the origin of the flow's page.
                page = urllib.parse.urlsplit(flow["url"])
                used = fixture.request("POST", "/auth/passkey/code", json.dumps(
                    {"flow": flow["flowId"], "code": made["code"]}).encode(),
                    [("Content-Type", "application/json"), ("Accept", "application/json"),
                     ("Origin", f"{page.scheme}://{page.netloc}")])
                if ended:
                    self.assertEqual((used.status, used.json()), (403, {"error": "code_refused"}))
                else:
                    self.assertEqual(used.status, 200, used.json())


class AccountLock:
    """An open transaction holding the account's row, as a push in progress would."""

    def __init__(self, account_id):
        self.name = "kivo-test-lock-" + account_id[-12:]
        self.process = subprocess.Popen(psql_command("kivosync", self.name), stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, text=True)
        self.process.stdin.write(f"BEGIN;\nSELECT 1 FROM account WHERE id = '{account_id}' "
                                 "FOR UPDATE;\n")
        self.process.stdin.flush()
        wait_for(lambda: psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                              f"'{self.name}' AND state = 'idle in transaction'",
                              "kivosync") == "1", "the account's row to be held")

    def waiting(self):
        """How many sessions wait for a lock, on this one or on one that waits for it."""
        return int(psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                        "AND datname = current_database()", "kivosync"))

    def release(self):
        self.process.stdin.write("COMMIT;\n")
        self.process.stdin.close()
        self.process.wait(timeout=60)


class ConcurrentPushes(unittest.TestCase):
    def test_two_pushes_of_one_entity_on_one_parent_are_not_both_accepted(self):
        a = Client.registered(fixture)
        b = Client.registered(fixture, a.account_id)
        entity = a.call("POST", "/v1/sync/push",
                        {"mutations": [inline_mutation()]})["results"][0]["entity"]
        verdicts, lock = [], threading.Lock()

        def push(client, payload):
            mutation = inline_mutation(entity["entityId"], entity["revision"], payload=payload)
            result = client.call("POST", "/v1/sync/push", {"mutations": [mutation]})
            with lock:
                verdicts.append(result["results"][0]["status"])

        # Both pushes start while the account is held, so that they meet at its row.
        held = AccountLock(a.account_id)
        threads = [threading.Thread(target=push, args=(c, p))
                   for c, p in ((a, b"from a"), (b, b"from b"))]
        try:
            for thread in threads:
                thread.start()
            wait_for(lambda: held.waiting() >= 2, "both pushes to wait at the account")
        finally:
            held.release()
            for thread in threads:
                thread.join(timeout=60)
        self.assertEqual(sorted(verdicts), ["accepted", "conflict"])
        changes = a.call("GET", "/v1/sync/pull?after=0")["changes"]
        self.assertEqual([(c["revision"], c["sequence"]) for c in changes],
                         [(entity["revision"] + 1, 2)])


class OwnServer:
    """A server of the test's own on a database of its own, started with `extra` options."""

    def __init__(self, database, folder, name, extra):
        ready = dict(fixture.ready, database=database, serverDataDir=os.path.join(folder, name))
        # Settings only from the command line: neither the environment nor a system file.
        environment = {k: v for k, v in os.environ.items() if not k.startswith("KIVONOTES_SYNC_")}
        self.process = subprocess.Popen(server_fixture.server_command(ready) + extra,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                        env=environment)
        ready_file = os.path.join(ready["serverDataDir"], "server.json")
        wait_for(lambda: os.path.exists(ready_file) or self.process.poll() is not None,
                 "the server to be ready", 60)
        if self.process.poll() is not None:
            raise AssertionError(f"the server exited with {self.process.returncode}")
        with open(ready_file) as f:
            served = json.load(f)
        self.service = Service(dict(fixture.ready, url=served["url"], port=served["port"],
                                    caFile=served["caFile"]))

    def attempt(self, forwarded=None):
        """One recovery attempt (ten an hour from one address); gives its status."""
        headers = [("Content-Type", "application/json"), ("Accept", "application/json")]
        if forwarded:
            headers.append(("X-Forwarded-For", forwarded))
        return self.service.request("POST", "/v1/auth/recovery/begin", b"{}", headers).status

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)


class ForwardedAddresses(unittest.TestCase):
    """Rate limits count each attempt of a client address; X-Forwarded-For names the client
    only when the request comes from the configured proxy."""
    # Far above any limit of recovery attempts from one address.
    MOST = 200

    @classmethod
    def setUpClass(cls):
        psql("DROP DATABASE IF EXISTS forwarded_test")
        psql("CREATE DATABASE forwarded_test")
        cls.database = fixture.ready["database"].replace("dbname=kivosync",
                                                         "dbname=forwarded_test")
        cls.folder = tempfile.mkdtemp(prefix="forwarded-", dir=fixture.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)
        psql("DROP DATABASE forwarded_test")

    def server(self, name, extra=()):
        server = OwnServer(self.database, self.folder, name, list(extra))
        self.addCleanup(server.stop)
        return server

    def admitted(self, server, forwarded):
        """How many attempts go through before the first refused one; forwarded(i) names the
        address each claims."""
        for i in range(self.MOST):
            if server.attempt(forwarded(i)) == 429:
                return i
        self.fail(f"{self.MOST} attempts and none refused")

    def test_a_forwarded_address_counts_only_from_the_configured_proxy(self):
        direct = self.server("direct")
        # Every attempt claims a new address: without a proxy it is one client all the same.
        budget = self.admitted(direct, lambda i: f"192.0.2.{i}")
        self.assertGreater(budget, 0)
        proxied = self.server("proxied", ["--trusted-proxy", "127.0.0.1"])
        self.assertEqual(self.admitted(proxied, lambda i: "203.0.113.7"), budget,
                         "the forwarded client has the budget of one client")
        for name, forwarded in [("another client", "203.0.113.8"),
                                ("another client after an address it sent itself",
                                 "203.0.113.7, 203.0.113.9")]:
            with self.subTest(name):
                self.assertNotEqual(proxied.attempt(forwarded), 429)

    def test_a_forwarded_ipv6_client_is_counted_by_its_network(self):
        # One client is given a whole network: a /56 is one budget, however many of its
        # addresses it claims.
        proxied = self.server("ipv6", ["--trusted-proxy", "127.0.0.1"])
        budget = self.admitted(proxied, lambda i: "203.0.113.20")
        self.assertEqual(self.admitted(proxied, lambda i: f"2001:db8:7:{i:x}::{i + 1:x}"), budget)
        self.assertNotEqual(proxied.attempt("2001:db8:7:100::1"), 429, "the next /56")

    def test_flows_begun_everywhere_are_capped(self):
        # Begins from ever new addresses make a flow each: past the flows of a flow's lifetime
        # in all, no address begins one.
        proxied = self.server("flows", ["--trusted-proxy", "127.0.0.1"])
        self.addCleanup(psql, "DELETE FROM rate_limit WHERE scope = 'flows'", "forwarded_test")
        self.assertNotEqual(proxied.attempt("198.51.100.1"), 429)
        psql("UPDATE rate_limit SET hits = 1000 WHERE scope = 'flows' AND subject = "
             "'installation'", "forwarded_test")
        for address in ("198.51.100.2", "2001:db8:9::1"):
            with self.subTest(address):
                self.assertEqual(proxied.attempt(address), 429)
        self.assertEqual(psql("SELECT count(*) FROM flow", "forwarded_test"), "0")

    def test_one_clients_networks_begin_a_share_of_the_flows_only(self):
        # Each begin from a /56 of its own, all of one /48: the network's share runs out long
        # before the installation's, and a client elsewhere still begins.
        proxied = self.server("shares", ["--trusted-proxy", "127.0.0.1"])
        self.addCleanup(psql, "DELETE FROM rate_limit WHERE scope LIKE 'flows%'", "forwarded_test")
        share = self.admitted(proxied, lambda i: f"2001:db8:5:{i:x}00::1")
        self.assertLess(share, 1000 // 5, "a fifth of the installation's at most")
        self.assertGreater(share, 10, "more than one address's")
        self.assertNotEqual(proxied.attempt("2001:db8:6::1"), 429, "another client's network")


if __name__ == "__main__":
    unittest.main()
