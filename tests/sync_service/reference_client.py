"""A reference client of the sync service for the contract tests: devices with Ed25519 and
X25519 keys, requests signed as the client signs them, the object store reached through
127.0.0.1 under its host name, and looks at the service's state.

The tests run against two targets, chosen by KIVO_SYNC_TARGET: the test double ("double", the
default: its control routes make accounts and devices, and state.sqlite is read directly) and the
real server of server/ ("server": it has no control routes, so accounts and devices are made in
its database by tests/server/server_test_admin, and KIVO_SYNC_SERVER_DIR names its fixture).
Tests that need a control route of the double are marked `double_only`.

The signing string is built here on its own, not with the service's code, so that the tests
check the service against the rules rather than against itself."""
import hashlib
import http.client
import json
import os
import socket
import sqlite3
import ssl
import subprocess
import unittest
import urllib.parse

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from syncservice.wire import b64url, b64url_decode, now_ms, uuid7

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
TARGET = os.environ.get("KIVO_SYNC_TARGET", "double")
double_only = unittest.skipUnless(TARGET == "double", "needs a control route of the test double")


# What a request of this build declares as its protocol, unless a test gives another.
DECLARED = object()


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.status} {self.body[:200]!r}>"


def _exchange(connection, method, target, body, headers):
    try:
        connection.putrequest(method, target, skip_accept_encoding=True)
        for name, value in headers:
            connection.putheader(name, value)
        given = {name.lower() for name, _ in headers}
        if (body or method in ("POST", "PUT")) and "content-length" not in given:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body or None)
        response = connection.getresponse()
        return Response(response.status, response.headers, response.read())
    finally:
        connection.close()


def Fixture(folder=None):
    """The running service the tests are pointed at."""
    return ServerFixture() if TARGET == "server" else DoubleFixture(folder)


class Service:
    """A running service, as its ready file describes it."""

    def __init__(self, ready):
        self.ready = ready
        with open(self.ready["labelsFile"]) as f:
            self.labels = json.load(f)
        global _ACCOUNT_PROOF_LABEL
        _ACCOUNT_PROOF_LABEL = self.labels["accountProof"]
        self.url = self.ready["url"]
        self.port = self.ready["port"]
        self.context = ssl.create_default_context(cafile=self.ready["caFile"])

    def request(self, method, target, body=b"", headers=()):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                                 timeout=60)
        return _exchange(connection, method, target, body, headers)



class DoubleFixture(Service):
    """The test double, with its control routes."""

    def __init__(self, folder=None):
        self.folder = folder or os.environ["KIVO_SYNC_SERVICE_DIR"]
        with open(os.path.join(self.folder, "service.json")) as f:
            super().__init__(json.load(f))

    def control(self, path, record=None, method="POST", expect=200):
        body = b"" if record is None else json.dumps(record).encode()
        headers = [("X-Kivo-Control-Token", self.ready["controlToken"])]
        if record is not None:
            headers.append(("Content-Type", "application/json"))
        response = self.request(method, path, body, headers)
        if expect is not None and response.status != expect:
            raise AssertionError(f"{method} {path}: {response!r}")
        return response.json()

    def object_request(self, method, url, body=b"", headers=()):
        """A request for a presigned URL: connects to the object store at 127.0.0.1 and names
        the URL's host in SNI and Host, as a connect-to entry makes a client do."""
        parts = urllib.parse.urlsplit(url)
        assert parts.scheme == "https" and parts.port is None, url
        connection = http.client.HTTPSConnection(parts.hostname, context=self.context,
                                                 timeout=60)
        sock = socket.create_connection(("127.0.0.1", self.ready["objectStore"]["port"]),
                                        timeout=60)
        connection.sock = self.context.wrap_socket(sock, server_hostname=parts.hostname)
        return _exchange(connection, method, parts.path + "?" + parts.query, body, headers)

    def requests_since(self, seq):
        return self.control(f"/test/requests?after={seq}", method="GET")["requests"]

    def last_request_seq(self):
        seen = self.requests_since(0)
        return seen[-1]["seq"] if seen else 0

    def database(self):
        return sqlite3.connect(f"file:{self.ready['stateFile']}?mode=ro", uri=True)

    def rows(self, account_id):
        """Every row of state.sqlite that belongs to the account, table by table."""
        with self.database() as db:
            tables = [row[0] for row in db.execute(
                "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
            return {table: sorted(db.execute(
                f"SELECT * FROM {table} WHERE {'id' if table == 'account' else 'account_id'}=?",
                (account_id,)).fetchall()) for table in tables}

    def new_account(self, **options):
        return self.control("/test/accounts", options)["accountId"]

    def register_device(self, record, account_id, certified=True, signs_first=False):
        """A device registered with a session, as if it had signed in: its credentials. It is
        certified, as a device that received the account's keys, unless `certified` is false;
        `signs_first`: it held a session when the service was upgraded."""
        return self.control("/test/devices", dict(record, accountId=account_id,
                                                  certified=certified, signsFirst=signs_first))

    def expire(self, account_id, device_id):
        self.control("/test/expire", {"accountId": account_id, "deviceId": device_id})

    def add_passkey(self, account_id, **passkey):
        """A passkey of the account as a ceremony leaves it ({madeOn, codeDevice, lastUsed,
        signedIn: [device ids]}): its id."""
        return self.control("/test/passkeys", dict(passkey, accountId=account_id))["passkeyId"]

    def spent_long_ago(self, account_id, device_id):
        self.control("/test/spent-long-ago", {"accountId": account_id, "deviceId": device_id})

    def recoveries_forgotten(self):
        """The double counts no recoveries begun from an address."""


class ServerFixture(Service):
    """The real server of the fixture "syncserver": what the double's control routes do is done
    in its database."""

    def __init__(self):
        self.folder = os.environ["KIVO_SYNC_SERVER_DIR"]
        with open(os.path.join(self.folder, "fixture.json")) as f:
            super().__init__(json.load(f))

    def admin(self, *arguments):
        result = subprocess.run([self.ready["admin"], self.ready["database"], *arguments],
                                capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError(f"server_test_admin {arguments[0]}: {result.stderr}")
        return json.loads(result.stdout)

    def new_account(self, envelope=None, **options):
        if options:
            raise unittest.SkipTest(f"the real server has no per-account {sorted(options)}")
        return self.admin("account", *([json.dumps(envelope)] if envelope else []))["accountId"]

    def register_device(self, record, account_id, certified=True, signs_first=False):
        return self.admin("device", account_id, json.dumps(
            dict(record, certified=certified, signsFirst=signs_first)))

    def expire(self, account_id, device_id):
        self.admin("expire", account_id, device_id)

    def add_passkey(self, account_id, **passkey):
        return self.admin("passkey", account_id, json.dumps(passkey))["passkeyId"]

    def recoveries_forgotten(self):
        """Every test file of the fixture begins its recoveries from 127.0.0.1, so together they
        would spend one address's hourly budget; a test that begins one starts it afresh."""
        self.admin("recoveries-forgotten")

    def spent_long_ago(self, account_id, device_id):
        self.admin("spent-long-ago", account_id, device_id)

    def set_sequence(self, account_id, value):
        self.admin("sequence", account_id, str(value))

    def rows(self, account_id):
        """Every row of the database that belongs to the account, table by table."""
        return self.admin("rows", account_id)


class Device:
    def __init__(self):
        self.id = uuid7()
        self.signing_key = Ed25519PrivateKey.generate()
        self.transfer_key = X25519PrivateKey.generate()

    def record(self):
        return {"deviceId": self.id,
                "signingKey": b64url(self.signing_key.public_key().public_bytes(*RAW)),
                "transferKey": b64url(self.transfer_key.public_key().public_bytes(*RAW)),
                "encryptedName": "AA"}


def signing_string(label, method, target, time_ms, nonce, bearer, body):
    return "\n".join([
        label, method, target, str(time_ms), nonce,
        hashlib.sha256(bearer.encode()).hexdigest(),
        hashlib.sha256(body).hexdigest(),
    ]).encode()


class Client:
    """One device talking to the service, with its credentials once it has them."""

    def __init__(self, fixture, device=None, credentials=None):
        self.fixture = fixture
        self.device = device or Device()
        self.credentials = credentials

    @classmethod
    def registered(cls, fixture, account_id=None, certified=True, signs_first=False, **account):
        """A device with a session in a new account (or the one given), certified as a holder
        of the account's keys unless `certified` is false: then it only signed in."""
        account_id = account_id or fixture.new_account(**account)
        client = cls(fixture)
        client.credentials = fixture.register_device(client.device.record(), account_id,
                                                     certified, signs_first)
        return client

    def certificate(self, account_key, **changed):
        """This device's certificate signed with `account_key`: the body of
        POST /v1/devices/certificate."""
        record = dict({"version": 1, "accountId": self.account_id, "deviceId": self.device.id,
                       "signingKey": self.device.record()["signingKey"], "issuedAt": now_ms()},
                      **changed)
        return {"certificate": record,
                "signature": proof_signature(account_key, "device", record)}

    @property
    def account_id(self):
        return self.credentials["accountId"]

    def signed(self, method, target, record=None, token=None, body=None, sign_body=None,
               time_ms=None, nonce=None, label=None, key=None, signature=None, headers=None,
               protocol=DECLARED):
        """Sends a signed request; every part of the signature can be given to make it wrong.
        `body` is the bytes sent (default: `record` as JSON), `sign_body` the bytes signed.
        `protocol` is the protocol declared (the oldest the service serves unless given; None
        declares none, as a build from before the declaration)."""
        if body is None:
            body = b"" if record is None else json.dumps(record).encode()
        token = token or self.credentials["accessToken"]
        time_ms = now_ms() if time_ms is None else time_ms
        nonce = nonce or uuid7()
        message = signing_string(label or self.fixture.labels["request"], method, target,
                                 time_ms, nonce, token, body if sign_body is None else sign_body)
        signature = signature or b64url((key or self.device.signing_key).sign(message))
        sent = [("Authorization", f"Bearer {token}"), ("X-Morvelin-Time", str(time_ms)),
                ("X-Morvelin-Nonce", nonce), ("X-Morvelin-Signature", signature),
                ("Accept", "application/json")]
        if protocol is DECLARED:
            protocol = str(self.fixture.labels["limits"]["oldestAppProtocol"])
        if protocol is not None:
            sent.insert(4, ("X-Morvelin-Protocol", protocol))
        if body:
            sent.append(("Content-Type", "application/json"))
        return self.fixture.request(method, target, body, sent if headers is None else headers)

    def call(self, method, target, record=None, **options):
        """A signed request that must succeed; gives its JSON answer."""
        response = self.signed(method, target, record, **options)
        if response.status != 200:
            raise AssertionError(f"{method} {target}: {response!r}")
        return response.json()

    def unsigned(self, target, record):
        return self.fixture.request("POST", target, json.dumps(record).encode(),
                                    [("Content-Type", "application/json"),
                                     ("Accept", "application/json")])


# The first field of the texts an account's signing key signs, from the labels file.
_ACCOUNT_PROOF_LABEL = None


def proof_signature(account_key, kind, record):
    """The account signing key's signature of a record: the label, the kind, a newline and the
    record without its signature, keys sorted and no spaces."""
    members = {k: v for k, v in record.items() if k != "signature"}
    text = _ACCOUNT_PROOF_LABEL + kind + "\n" + json.dumps(members, sort_keys=True,
                                                           separators=(",", ":"))
    return b64url(account_key.sign(text.encode()))


def locator_digest(locator):
    """The digest of a recovery locator, as the service keeps it and a signed envelope names it."""
    return hashlib.sha256(locator.encode()).hexdigest()


def sign_envelope(envelope, account_key, parent=0, locator=None):
    """The envelope naming the account key's public half, bound to replace revision `parent`
    (with `locator`'s digest when one is given, else the digest it names), signed by it."""
    signed = dict(envelope, accountPublicKey=b64url(account_key.public_key().public_bytes(*RAW)),
                  parentRevision=parent)
    if locator is not None:
        signed["recoveryLocatorDigest"] = locator_digest(locator)
    signed.pop("signature", None)
    signed["signature"] = proof_signature(account_key, "envelope", signed)
    return signed


def sample_envelope(account_id, recovery_key=None, account_key=None, signed=True, parent=0,
                    locator=None):
    """An envelope of the right form (the service cannot open one, so random boxes serve) whose
    recovery public key is that of `recovery_key`, signed with `account_key` (a new key when
    none is given; the service cannot tell it from one derived from a master key) to replace
    revision `parent` with the digest of `locator` (a new one when none is given), unless
    `signed` is false, as envelopes were before they were signed."""
    recovery_key = recovery_key or Ed25519PrivateKey.generate()
    envelope = {"version": 1, "algorithm": "HKDF-SHA256+AES-256-GCM+Ed25519",
                "accountId": account_id, "wrappedMasterKey": b64url(os.urandom(60)),
                "wrappedVaultKey": b64url(os.urandom(60)),
                "recoveryPublicKey": b64url(recovery_key.public_key().public_bytes(*RAW))}
    if not signed:
        return envelope
    return sign_envelope(envelope, account_key or Ed25519PrivateKey.generate(), parent,
                         locator or b64url(os.urandom(32)))


def inline_mutation(entity_id=None, parent=0, payload=b"sealed", blob_refs=(), entity_type="note"):
    return {"mutationId": uuid7(), "entityType": entity_type, "entityId": entity_id or uuid7(),
            "parentRevision": parent, "tombstone": False, "payloadFormat": 1,
            "ciphertext": b64url(payload), "payloadRef": None, "blobRefs": list(blob_refs)}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def decodes_to(text, length):
    data = b64url_decode(text)
    return data is not None and len(data) == length
