"""The service's whole state in one SQLite file (state.sqlite in the fixture folder).

Every table names its account, so that a test can look at the rows of its own account while other
tests use the same service. Tokens and one-time codes are kept as their SHA-256 only."""
import contextlib
import json
import sqlite3
import threading

from . import wire

SCHEMA = """
CREATE TABLE IF NOT EXISTS account(
  id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  access_ms INTEGER NOT NULL,
  refresh_ms INTEGER NOT NULL,
  sequence INTEGER NOT NULL DEFAULT 0,
  key_envelope TEXT,
  key_revision INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS device(
  account_id TEXT NOT NULL REFERENCES account(id),
  id TEXT NOT NULL,
  signing_key TEXT NOT NULL,
  transfer_key TEXT NOT NULL,
  encrypted_name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  revoked_at INTEGER,
  ack_cursor INTEGER NOT NULL DEFAULT 0,
  certificate TEXT,
  signs_first INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(account_id, id));
CREATE TABLE IF NOT EXISTS token(
  digest TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('access', 'refresh')),
  account_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  spent_at INTEGER);
CREATE TABLE IF NOT EXISTS nonce(
  nonce TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS entity(
  account_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  mutation TEXT NOT NULL,
  revision INTEGER NOT NULL,
  sequence INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY(account_id, entity_type, entity_id));
CREATE UNIQUE INDEX IF NOT EXISTS entity_by_sequence ON entity(account_id, sequence);
CREATE TABLE IF NOT EXISTS mutation(
  account_id TEXT NOT NULL,
  mutation_id TEXT NOT NULL,
  digest TEXT NOT NULL,
  entity TEXT NOT NULL,
  PRIMARY KEY(account_id, mutation_id));
CREATE TABLE IF NOT EXISTS blob(
  account_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  committed INTEGER NOT NULL DEFAULT 0,
  upload_id TEXT,
  PRIMARY KEY(account_id, hash));
CREATE TABLE IF NOT EXISTS transfer(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  public_key TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  challenge TEXT,
  package TEXT,
  finished INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS flow(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('register', 'login', 'recovery')),
  account_id TEXT NOT NULL,
  device TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  code_digest TEXT UNIQUE,
  challenge TEXT,
  message TEXT);
CREATE TABLE IF NOT EXISTS passkey(
  device_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS account_passkey(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used INTEGER,
  made_on TEXT,
  code_device TEXT);
CREATE TABLE IF NOT EXISTS passkey_sign_in(
  account_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  passkey_id TEXT NOT NULL,
  PRIMARY KEY(account_id, device_id));
CREATE TABLE IF NOT EXISTS recovery_locator(
  digest TEXT PRIMARY KEY,
  account_id TEXT NOT NULL UNIQUE);
"""

# The record a device is known by, as the begin and recovery requests send it.
DEVICE_KEYS = ("deviceId", "signingKey", "transferKey", "encryptedName")


class Store:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self._db.row_factory = sqlite3.Row
        self._db.execute("PRAGMA journal_mode=WAL")
        # A test's state must outlive the service's process, not the computer: no fsync at
        # every commit.
        self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.execute("PRAGMA foreign_keys=ON")
        self._db.executescript(SCHEMA)

    @contextlib.contextmanager
    def transaction(self):
        """One write transaction; the service runs one at a time."""
        with self._lock:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                yield Transaction(self._db)
            except BaseException:
                self._db.execute("ROLLBACK")
                raise
            self._db.execute("COMMIT")

    def close(self):
        with self._lock:
            self._db.close()


def _entity(row):
    """A stored entity as the wire has it: the mutation's nine keys, then revision, sequence and
    receivedAt."""
    entity = json.loads(row["mutation"])
    entity.update(revision=row["revision"], sequence=row["sequence"],
                  receivedAt=row["received_at"])
    return entity


class Transaction:
    def __init__(self, db):
        self._db = db

    def _one(self, sql, args=()):
        return self._db.execute(sql, args).fetchone()

    def _run(self, sql, args=()):
        return self._db.execute(sql, args).rowcount

    # Accounts and their key bundle.

    def create_account(self, account_id, now, access_ms, refresh_ms):
        self._run("INSERT INTO account(id, created_at, access_ms, refresh_ms) VALUES(?,?,?,?)",
                  (account_id, now, access_ms, refresh_ms))

    def account(self, account_id):
        return self._one("SELECT * FROM account WHERE id=?", (account_id,))

    def account_count(self):
        return self._one("SELECT count(*) FROM account")[0]

    def set_lifetimes(self, account_id, access_ms, refresh_ms):
        return self._run("UPDATE account SET access_ms=?, refresh_ms=? WHERE id=?",
                         (access_ms, refresh_ms, account_id))

    def key_bundle(self, account_id):
        """(envelope, revision) of the account's key bundle, or None before the first store."""
        row = self.account(account_id)
        if row is None or row["key_envelope"] is None:
            return None
        return json.loads(row["key_envelope"]), row["key_revision"]

    def store_key_bundle(self, account_id, envelope, revision):
        self._run("UPDATE account SET key_envelope=?, key_revision=? WHERE id=?",
                  (json.dumps(envelope), revision, account_id))

    def next_sequence(self, account_id):
        self._run("UPDATE account SET sequence=sequence+1 WHERE id=?", (account_id,))
        return self.account(account_id)["sequence"]

    # Devices.

    def device(self, account_id, device_id):
        return self._one("SELECT * FROM device WHERE account_id=? AND id=?",
                         (account_id, device_id))

    def devices(self, account_id):
        return self._db.execute(
            "SELECT * FROM device WHERE account_id=? ORDER BY created_at, id",
            (account_id,)).fetchall()

    def device_count(self, account_id):
        return self._one("SELECT count(*) FROM device WHERE account_id=?", (account_id,))[0]

    def put_device(self, account_id, device, now):
        """Registers a device record, or takes a new transfer key for one the account knows
        under the same signing key; False, storing nothing, for a known device named with
        another signing key: only the key's own holder signs in as it again."""
        known = self.device(account_id, device["deviceId"])
        if known is None:
            self._run("INSERT INTO device(account_id, id, signing_key, transfer_key,"
                      " encrypted_name, created_at, last_seen) VALUES(?,?,?,?,?,?,?)",
                      (account_id, device["deviceId"], device["signingKey"],
                       device["transferKey"], device["encryptedName"], now, now))
            return True
        if known["signing_key"] != device["signingKey"]:
            return False
        self._run("UPDATE device SET transfer_key=?, last_seen=? WHERE account_id=? AND id=?",
                  (device["transferKey"], now, account_id, device["deviceId"]))
        return True

    def certify_device(self, account_id, device_id, certificate):
        self._run("UPDATE device SET certificate=? WHERE account_id=? AND id=?",
                  (certificate, account_id, device_id))

    def certified(self, account_id, device_id):
        row = self.device(account_id, device_id)
        return row is not None and row["certificate"] is not None and row["revoked_at"] is None

    def set_signs_first(self, account_id, device_id):
        self._run("UPDATE device SET signs_first=1 WHERE account_id=? AND id=?",
                  (account_id, device_id))

    def touch_device(self, account_id, device_id, now):
        self._run("UPDATE device SET last_seen=max(last_seen, ?) WHERE account_id=? AND id=?",
                  (now, account_id, device_id))

    def rename_device(self, account_id, device_id, encrypted_name):
        self._run("UPDATE device SET encrypted_name=? WHERE account_id=? AND id=?",
                  (encrypted_name, account_id, device_id))

    def revoke_device(self, account_id, device_id, now):
        self._run("UPDATE device SET revoked_at=coalesce(revoked_at, ?), certificate=NULL,"
                  " signs_first=0 WHERE account_id=? AND id=?", (now, account_id, device_id))
        self._run("DELETE FROM token WHERE account_id=? AND device_id=?", (account_id, device_id))
        # The passkeys other computers made with its codes go with it.
        self._run("DELETE FROM account_passkey WHERE account_id=? AND code_device=?",
                  (account_id, device_id))

    # The account's passkeys, as the ceremonies of the real service leave them.

    def add_passkey(self, account_id, passkey_id, now, last_used, made_on, code_device):
        self._run("INSERT INTO account_passkey VALUES(?,?,?,?,?,?)",
                  (passkey_id, account_id, now, last_used, made_on, code_device))

    def passkeys(self, account_id):
        return self._db.execute(
            "SELECT * FROM account_passkey WHERE account_id=? ORDER BY created_at, id",
            (account_id,)).fetchall()

    def remove_passkey(self, account_id, passkey_id):
        return self._db.execute("DELETE FROM account_passkey WHERE account_id=? AND id=?",
                                (account_id, passkey_id)).rowcount > 0

    def set_device_passkey(self, account_id, device_id, passkey_id):
        self._run("INSERT OR REPLACE INTO passkey_sign_in VALUES(?,?,?)",
                  (account_id, device_id, passkey_id))

    def device_passkey(self, account_id, device_id):
        row = self._one("SELECT passkey_id FROM passkey_sign_in WHERE account_id=? AND device_id=?",
                        (account_id, device_id))
        return None if row is None else row["passkey_id"]

    def acknowledge(self, account_id, device_id, cursor):
        self._run("UPDATE device SET ack_cursor=max(ack_cursor, ?) WHERE account_id=? AND id=?",
                  (cursor, account_id, device_id))

    # Sessions.

    def issue_session(self, account_id, device_id, now):
        """New access and refresh tokens for a device, in place of any it held: the
        `SyncCredentials` record."""
        account = self.account(account_id)
        self._run("DELETE FROM token WHERE account_id=? AND device_id=?", (account_id, device_id))
        return self._issue_tokens(account, device_id, now, [
            ("accountId", account_id), ("deviceId", device_id)])

    def renew_session(self, account_id, device_id, refresh_token, now, grace_ms):
        """New tokens after a refresh with `refresh_token`: the `Tokens` record. The device's
        earlier access tokens count as expired from now on, its other refresh tokens (those a
        repeat within the grace was answered with) are gone, and this one is spent: kept, as
        spent, for `grace_ms` at most; spent a second time (its one repeat), it goes."""
        account = self.account(account_id)
        digest = wire.sha256_hex(refresh_token.encode())
        self._run("UPDATE token SET expires_at=min(expires_at, ?) WHERE account_id=?"
                  " AND device_id=? AND kind='access'", (now - 1, account_id, device_id))
        self._run("DELETE FROM token WHERE account_id=? AND device_id=? AND kind='refresh'"
                  " AND digest<>?", (account_id, device_id, digest))
        # Spent before: this was its one repeat within the grace, and it goes.
        if self._run("DELETE FROM token WHERE digest=? AND spent_at IS NOT NULL", (digest,)) == 0:
            self._run("UPDATE token SET spent_at=?, expires_at=min(expires_at, ?) WHERE digest=?",
                      (now, now + grace_ms, digest))
        return self._issue_tokens(account, device_id, now, [])

    def _issue_tokens(self, account, device_id, now, first):
        access, refresh = wire.random_token(), wire.random_token()
        access_expires = now + account["access_ms"]
        refresh_expires = now + account["refresh_ms"]
        for token, kind, expires in ((access, "access", access_expires),
                                     (refresh, "refresh", refresh_expires)):
            self._run("INSERT INTO token(digest, kind, account_id, device_id, expires_at)"
                      " VALUES(?,?,?,?,?)",
                      (wire.sha256_hex(token.encode()), kind, account["id"], device_id, expires))
        return dict(first + [("accessToken", access), ("refreshToken", refresh),
                             ("accessExpiresAt", access_expires),
                             ("refreshExpiresAt", refresh_expires)])

    def token(self, token):
        return self._one("SELECT * FROM token WHERE digest=?", (wire.sha256_hex(token.encode()),))

    def spent_long_ago(self, account_id, device_id, age_ms):
        self._run("UPDATE token SET spent_at=spent_at-? WHERE account_id=? AND device_id=?"
                  " AND spent_at IS NOT NULL", (age_ms, account_id, device_id))

    def expire_access(self, account_id, device_id, now):
        return self._run("UPDATE token SET expires_at=min(expires_at, ?) WHERE account_id=?"
                         " AND device_id=? AND kind='access'", (now - 1, account_id, device_id))

    def nonce_seen(self, nonce):
        return self._one("SELECT 1 FROM nonce WHERE nonce=?", (nonce,)) is not None

    def record_nonce(self, account_id, device_id, nonce, time_ms):
        self._run("INSERT INTO nonce VALUES(?,?,?,?)", (nonce, account_id, device_id, time_ms))

    # Entities and the mutations that made them.

    def entity(self, account_id, entity_type, entity_id):
        row = self._one("SELECT * FROM entity WHERE account_id=? AND entity_type=? AND"
                        " entity_id=?", (account_id, entity_type, entity_id))
        return None if row is None else _entity(row)

    def put_entity(self, account_id, mutation, mutation_text, revision, sequence, received_at):
        """Stores the entity a mutation makes, with the mutation's JSON as the caller encoded
        it, and gives it as the wire has it."""
        self._run("INSERT OR REPLACE INTO entity VALUES(?,?,?,?,?,?,?)",
                  (account_id, mutation["entityType"], mutation["entityId"], mutation_text,
                   revision, sequence, received_at))
        return dict(mutation, revision=revision, sequence=sequence, receivedAt=received_at)

    def mutation(self, account_id, mutation_id):
        """(digest, entity it made) of a mutation accepted before, or None."""
        row = self._one("SELECT digest, entity FROM mutation WHERE account_id=? AND"
                        " mutation_id=?", (account_id, mutation_id))
        return None if row is None else (row["digest"], json.loads(row["entity"]))

    def record_mutation(self, account_id, mutation_id, digest, entity):
        self._run("INSERT INTO mutation VALUES(?,?,?,?)",
                  (account_id, mutation_id, digest, wire.dump(entity).decode("utf-8")))

    def changes_after(self, account_id, after, limit):
        rows = self._db.execute("SELECT * FROM entity WHERE account_id=? AND sequence>?"
                                " ORDER BY sequence LIMIT ?", (account_id, after, limit))
        return [_entity(row) for row in rows]

    # Blobs.

    def blob(self, account_id, blob_hash):
        return self._one("SELECT * FROM blob WHERE account_id=? AND hash=?",
                         (account_id, blob_hash))

    def put_blob(self, account_id, blob_hash, size, upload_id):
        self._run("INSERT OR REPLACE INTO blob(account_id, hash, size, committed, upload_id)"
                  " VALUES(?,?,?,0,?)", (account_id, blob_hash, size, upload_id))

    def set_upload(self, account_id, blob_hash, upload_id):
        self._run("UPDATE blob SET upload_id=? WHERE account_id=? AND hash=?",
                  (upload_id, account_id, blob_hash))

    def commit_blob(self, account_id, blob_hash):
        self._run("UPDATE blob SET committed=1, upload_id=NULL WHERE account_id=? AND hash=?",
                  (account_id, blob_hash))

    # Device transfers.

    def create_transfer(self, transfer_id, account_id, device_id, public_key, expires_at):
        self._run("INSERT INTO transfer(id, account_id, device_id, public_key, expires_at)"
                  " VALUES(?,?,?,?,?)", (transfer_id, account_id, device_id, public_key,
                                         expires_at))

    def transfer(self, account_id, transfer_id):
        return self._one("SELECT * FROM transfer WHERE account_id=? AND id=?",
                         (account_id, transfer_id))

    def open_transfers(self, account_id, now):
        return self._db.execute(
            "SELECT * FROM transfer WHERE account_id=? AND finished=0 AND expires_at>?"
            " ORDER BY expires_at, id", (account_id, now)).fetchall()

    def set_transfer(self, account_id, transfer_id, column, record):
        assert column in ("challenge", "package")
        self._run(f"UPDATE transfer SET {column}=? WHERE account_id=? AND id=?",
                  (json.dumps(record), account_id, transfer_id))

    def finish_transfer(self, account_id, transfer_id):
        self._run("UPDATE transfer SET finished=1 WHERE account_id=? AND id=?",
                  (account_id, transfer_id))

    # Sign-in and recovery flows.

    def create_flow(self, flow_id, kind, account_id, device, expires_at, challenge=None,
                    message=None):
        self._run("INSERT INTO flow(id, kind, account_id, device, expires_at, challenge, message)"
                  " VALUES(?,?,?,?,?,?,?)", (flow_id, kind, account_id, json.dumps(device),
                                             expires_at, challenge, message))

    def flow(self, flow_id):
        return self._one("SELECT * FROM flow WHERE id=?", (flow_id,))

    def flow_by_code(self, code):
        return self._one("SELECT * FROM flow WHERE code_digest=?",
                         (wire.sha256_hex(code.encode()),))

    def set_flow_code(self, flow_id, code):
        self._run("UPDATE flow SET code_digest=? WHERE id=?",
                  (wire.sha256_hex(code.encode()), flow_id))

    def delete_flow(self, flow_id):
        self._run("DELETE FROM flow WHERE id=?", (flow_id,))

    def set_passkey(self, device_id, account_id):
        self._run("INSERT OR REPLACE INTO passkey VALUES(?,?)", (device_id, account_id))

    def set_recovery_locator(self, account_id, locator):
        self._run("DELETE FROM recovery_locator WHERE account_id=?", (account_id,))
        self._run("INSERT OR REPLACE INTO recovery_locator VALUES(?,?)",
                  (wire.sha256_hex(locator.encode()), account_id))

    def recovery_locator_digest(self, account_id):
        row = self._one("SELECT digest FROM recovery_locator WHERE account_id=?", (account_id,))
        return None if row is None else row["digest"]

    def set_recovery_locator_digest(self, account_id, digest):
        """False, changing nothing, when another account has the digest."""
        row = self._one("SELECT account_id FROM recovery_locator WHERE digest=?", (digest,))
        if row is not None and row["account_id"] != account_id:
            return False
        self._run("DELETE FROM recovery_locator WHERE account_id=?", (account_id,))
        self._run("INSERT INTO recovery_locator VALUES(?,?)", (digest, account_id))
        return True

    def recovery_account(self, locator):
        row = self._one("SELECT account_id FROM recovery_locator WHERE digest=?",
                        (wire.sha256_hex(locator.encode()),))
        return None if row is None else row["account_id"]

    def passkey_account(self, device_id):
        row = self._one("SELECT account_id FROM passkey WHERE device_id=?", (device_id,))
        return None if row is None else row["account_id"]
