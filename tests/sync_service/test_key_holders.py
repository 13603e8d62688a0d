"""Every signed route, sent by five kinds of sender: a device the account's key certified, a
device that only signed in (a session, not the keys), a revoked device, a certified device of
another account, and no credentials. A device without the keys may wait to be paired (start a
transfer and poll it) or recover, and nothing else: every route that changes what the service
keeps or who may use the account answers it 403 "account_key_required"; nothing a refused
sender sends changes the account. Runs against the test double and the real server."""
import json
import os
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from reference_client import (RAW, Client, Device, Fixture, b64url, inline_mutation, proof_signature,
                              sample_envelope, sha256)
from syncservice.wire import now_ms

KINDS = ("keyless", "revoked", "other", "none", "certified")
REFUSED = (403, "account_key_required")
UNSIGNED = (401, "invalid_token")
# A revocation ends the device's tokens with it.
REVOKED = (401, "invalid_token")
OK = (200, None)


def setUpModule():
    global fixture
    fixture = Fixture()


class Account:
    """An account whose first device stored its signed envelope and presented its certificate,
    with one device of each kind and a transfer the keyless device started."""

    def __init__(self, account_key=None):
        self.account_key = account_key or Ed25519PrivateKey.generate()
        self.owner = Client.registered(fixture, certified=False)
        self.id = self.owner.account_id
        self.recovery_key, self.locator = Ed25519PrivateKey.generate(), b64url(os.urandom(32))
        self.envelope = sample_envelope(self.id, self.recovery_key, account_key=self.account_key,
                                        locator=self.locator)
        self.owner.call("POST", "/v1/keys", {"envelope": self.envelope, "parentRevision": 0,
                                             "recoveryLocator": self.locator})
        self.owner.call("POST", "/v1/devices/certificate",
                        self.owner.certificate(self.account_key))
        self.certified = Client.registered(fixture, self.id, certified=False)
        self.certified.call("POST", "/v1/devices/certificate",
                            self.certified.certificate(self.account_key))
        self.keyless = Client.registered(fixture, self.id, certified=False)
        self.revoked = Client.registered(fixture, self.id)
        self.spare = Client.registered(fixture, self.id)
        self.revoke(self.owner, self.revoked)
        self.passkey = fixture.add_passkey(self.id, madeOn=self.owner.device.id)
        self.transfer = self.keyless.call("POST", "/v1/transfers/start", {
            "publicKey": b64url(os.urandom(32))})

    def revoke(self, by, device):
        return by.signed("POST", "/v1/devices/revoke", self.revocation(device.device.id))

    def revocation(self, device_id):
        return {"deviceId": device_id, "signature": proof_signature(
            self.account_key, "revocation", {"accountId": self.id, "deviceId": device_id})}

    def challenge(self):
        t = self.transfer
        return {"version": 1, "accountId": self.id, "transferId": t["transferId"],
                "expiresAt": t["expiresAt"], "senderPublicKey": b64url(os.urandom(32)),
                "recipientPublicKey": t["publicKey"]}

    def state(self):
        """What the service keeps of the account, as its owner reads it."""
        devices = self.owner.call("GET", "/v1/devices")["devices"]
        return (self.owner.call("GET", "/v1/keys"),
                self.owner.call("GET", "/v1/sync/pull?after=0"),
                self.owner.call("GET", "/v1/passkeys"),
                [dict(d, lastSeen=None) for d in devices])


class EveryRouteBySender(unittest.TestCase):
    def test_each_route_answers_each_sender(self):
        a = Account()
        b = Account()
        senders = {"keyless": a.keyless, "revoked": a.revoked, "other": b.certified,
                   "certified": a.certified}
        challenge = a.challenge()
        package = dict(challenge, wrappedMasterKey=b64url(os.urandom(60)))
        blob = os.urandom(64)
        blob_hash = sha256(blob)

        def rotated():
            bundle = a.owner.call("GET", "/v1/keys")
            return {"envelope": sample_envelope(a.id, account_key=a.account_key,
                                                parent=bundle["revision"]),
                    "parentRevision": bundle["revision"]}

        transfer = {"transferId": a.transfer["transferId"]}
        # (method, path, body for a sender, answers by kind in KINDS' order). The bodies are
        # what the certified device would send, signed with the account's key where a route
        # asks for it: a refused sender is refused however genuine what it sends.
        routes = [
            ("POST", "/v1/sync/push", lambda c: {"mutations": [inline_mutation()]},
             [REFUSED, REVOKED, OK, UNSIGNED, OK]),
            ("POST", "/v1/sync/push", lambda c: {"mutations": [dict(
                inline_mutation(), tombstone=True)]},
             [REFUSED, REVOKED, OK, UNSIGNED, OK]),
            ("GET", "/v1/sync/pull?after=0", None, [OK, REVOKED, OK, UNSIGNED, OK]),
            ("POST", "/v1/sync/ack", lambda c: {"cursor": 0},
             [REFUSED, REVOKED, OK, UNSIGNED, OK]),
            ("GET", "/v1/keys", None, [OK, REVOKED, OK, UNSIGNED, OK]),
            ("POST", "/v1/keys", lambda c: rotated(),
             [REFUSED, REVOKED, (400, "invalid_envelope"), UNSIGNED, OK]),
            ("GET", "/v1/devices", None, [OK, REVOKED, OK, UNSIGNED, OK]),
            ("POST", "/v1/devices/name", lambda c: {"encryptedName": "AA"},
             [REFUSED, REVOKED, OK, UNSIGNED, OK]),
            # Signed with the account's key it would make the device a holder of the keys: the
            # keyless device signs with a key of its own.
            ("POST", "/v1/devices/certificate", lambda c: c.certificate(
                Ed25519PrivateKey.generate() if c is a.keyless else a.account_key),
             [REFUSED, REVOKED, REFUSED, UNSIGNED, OK]),
            ("POST", "/v1/auth/passkey-code", lambda c: {},
             [REFUSED, REVOKED, OK, UNSIGNED, OK]),
            ("GET", "/v1/passkeys", None, [OK, REVOKED, OK, UNSIGNED, OK]),
            ("POST", "/v1/passkeys/remove", lambda c: {"passkeyId": a.passkey},
             [REFUSED, REVOKED, (404, "passkey_not_found"), UNSIGNED, OK]),
            ("GET", "/v1/transfers/pending", None, [OK, REVOKED, OK, UNSIGNED, OK]),
            ("POST", "/v1/transfers/prepare", lambda c: {
                "challenge": challenge, "signature": proof_signature(
                    a.account_key, "transfer-challenge", challenge)},
             [REFUSED, REVOKED, (404, "transfer_not_found"), UNSIGNED, OK]),
            ("POST", "/v1/transfers/challenge", lambda c: transfer,
             [OK, REVOKED, (404, "transfer_not_found"), UNSIGNED, (404, "transfer_not_found")]),
            ("POST", "/v1/transfers/offer", lambda c: {
                "package": package, "signature": proof_signature(
                    a.account_key, "transfer-package", package)},
             [REFUSED, REVOKED, (404, "transfer_not_found"), UNSIGNED, OK]),
            ("POST", "/v1/transfers/receive", lambda c: transfer,
             [OK, REVOKED, (404, "transfer_not_found"), UNSIGNED, (404, "transfer_not_found")]),
            ("POST", "/v1/transfers/start", lambda c: {"publicKey": b64url(os.urandom(32))},
             [OK, REVOKED, OK, UNSIGNED, OK]),
            ("POST", "/v1/devices/revoke", lambda c: a.revocation(a.spare.device.id),
             [REFUSED, REVOKED, (403, "account_key_required"), UNSIGNED, OK]),
        ]
        # The real server's fixture serves no blobs: its own tests check those routes.
        if a.certified.signed("POST", "/v1/blobs/download", {
                "hash": blob_hash}).json().get("error") != "not_found":
            routes += [
                ("POST", "/v1/blobs/prepare", lambda c: {"hash": blob_hash, "size": len(blob)},
                 [REFUSED, REVOKED, OK, UNSIGNED, OK]),
                ("POST", "/v1/blobs/part", lambda c: {"hash": blob_hash, "partNumber": 1},
                 [REFUSED, REVOKED, (404, "upload_not_found"), UNSIGNED,
                  (404, "upload_not_found")]),
                ("POST", "/v1/blobs/commit", lambda c: {"hash": blob_hash},
                 [REFUSED, REVOKED, (409, "blob_not_uploaded"), UNSIGNED,
                  (409, "blob_not_uploaded")]),
                ("POST", "/v1/blobs/restart", lambda c: {"hash": blob_hash, "uploadId": "u"},
                 [REFUSED, REVOKED, OK, UNSIGNED, OK]),
                ("POST", "/v1/blobs/download", lambda c: {"hash": blob_hash},
                 [(404, "blob_not_found"), REVOKED, (404, "blob_not_found"), UNSIGNED,
                  (404, "blob_not_found")]),
            ]
        for method, path, body, answers in routes:
            for kind, wanted in zip(KINDS, answers):
                with self.subTest(route=f"{method} {path}", sender=kind):
                    before = a.state() if kind != "certified" else None
                    if kind == "none":
                        record = body(a.certified) if body else None
                        data = b"" if record is None else json.dumps(record).encode()
                        headers = [("Accept", "application/json")]
                        if data:
                            headers.append(("Content-Type", "application/json"))
                        response = fixture.request(method, path, data, headers)
                    else:
                        sender = senders[kind]
                        response = sender.signed(method, path, body(sender) if body else None)
                    got = (response.status, None if response.status == 200
                           else response.json().get("error"))
                    self.assertEqual(got, wanted, response)
                    if before is not None:
                        self.assertEqual(a.state(), before, "the account changed")


class TheCertificate(unittest.TestCase):
    def test_names_this_device_and_its_key_and_is_signed_by_the_account_key(self):
        a = Account()
        joining = Client.registered(fixture, a.id, certified=False)
        its_own = Ed25519PrivateKey.generate()
        other = Client.registered(fixture, a.id, certified=False)
        cases = [
            ("signed with a key of its own", joining.certificate(its_own), REFUSED),
            ("another device's", dict(joining.certificate(a.account_key),
                                      certificate=other.certificate(a.account_key)["certificate"],
                                      signature=other.certificate(a.account_key)["signature"]),
             (400, "invalid_certificate")),
            ("another signing key", joining.certificate(
                a.account_key, signingKey=b64url(its_own.public_key().public_bytes(*RAW))),
             (400, "invalid_certificate")),
            ("another account", joining.certificate(a.account_key, accountId=Account().id),
             (400, "invalid_certificate")),
            # Its own signing key under another device's id: the id alone is wrong.
            ("another device's id", joining.certificate(a.account_key, deviceId=other.device.id),
             (400, "invalid_certificate")),
        ] + [(f"issued at {issued!r}", joining.certificate(a.account_key, issuedAt=issued),
              (400, "invalid_certificate")) for issued in (str(now_ms()), now_ms() + 0.5, True)]
        push = {"mutations": [inline_mutation()]}
        for name, body, wanted in cases:
            with self.subTest(name):
                response = joining.signed("POST", "/v1/devices/certificate", body)
                self.assertEqual((response.status, response.json().get("error")), wanted)
                refused = joining.signed("POST", "/v1/sync/push", push)
                self.assertEqual((refused.status, refused.json()["error"]), REFUSED)
        joining.call("POST", "/v1/devices/certificate", joining.certificate(a.account_key))
        self.assertEqual(joining.call("POST", "/v1/sync/push", push)["results"][0]["status"],
                         "accepted")

    def test_a_revocation_ends_it(self):
        a = Account()
        push = {"mutations": [inline_mutation()]}
        a.certified.call("POST", "/v1/sync/push", push)
        self.assertEqual(a.revoke(a.owner, a.certified).status, 200)
        answer = a.certified.signed("POST", "/v1/sync/push", push)
        self.assertEqual((answer.status, answer.json()["error"]), REVOKED)


class ASignInUnderAKnownDevice(unittest.TestCase):
    """A sign-in names its device itself, and the account's device ids are no secret (every
    device of the account lists them): one under the id of a device the account holds is taken
    only from that device's own signing key. Through a recovery, the one sign-in both targets
    hand a code for without a passkey: the rule is the exchange's, whatever the flow."""

    def signed_in(self, a, device):
        client = Client(fixture, device)
        fixture.recoveries_forgotten()
        flow = client.unsigned("/v1/auth/recovery/begin", {
            "device": device.record(), "recoveryLocator": a.locator}).json()
        message = flow["message"].encode()
        code = client.unsigned("/v1/auth/recovery/finish", {
            "flowId": flow["flowId"], "signature": b64url(a.recovery_key.sign(message)),
            "deviceSignature": b64url(device.signing_key.sign(message))}).json()["code"]
        return client, client.signed("POST", "/v1/auth/exchange", {"code": code}, token=code)

    def test_with_another_signing_key_is_refused_and_the_device_keeps_its_session(self):
        a = Account()
        push = {"mutations": [inline_mutation()]}
        for victim in (a.certified, a.keyless):
            with self.subTest(victim=victim is a.certified and "certified" or "keyless"):
                before = a.state()
                impostor = Device()
                impostor.id = victim.device.id
                _, answer = self.signed_in(a, impostor)
                self.assertEqual((answer.status, answer.json().get("error")),
                                 (409, "device_exists"), answer)
                self.assertEqual(a.state(), before, "the account changed")
                # The device keeps its session, its key and its standing.
                victim.call("GET", "/v1/sync/pull?after=0")
        self.assertEqual(a.certified.call("POST", "/v1/sync/push", push)["results"][0][
            "status"], "accepted")

    def test_with_its_own_key_it_signs_in_again_and_stays_certified(self):
        a = Account()
        old = a.certified.credentials
        again, answer = self.signed_in(a, a.certified.device)
        self.assertEqual(answer.status, 200, answer)
        again.credentials = answer.json()
        # Its own new session ends the old one; its certificate stays.
        stale = Client(fixture, a.certified.device, old).signed("GET", "/v1/sync/pull?after=0")
        self.assertEqual(stale.status, 401, stale)
        self.assertEqual(again.call("POST", "/v1/sync/push", {"mutations": [inline_mutation()]})[
            "results"][0]["status"], "accepted")


class TheTransfers(unittest.TestCase):
    """A transfer is its receiving device's: no other device ends it, and no device holds more
    than its share of the account's open ones, so that a computer without the keys cannot hold
    the owner's pairing up."""

    def start(self, client):
        return client.signed("POST", "/v1/transfers/start", {"publicKey": b64url(os.urandom(32))})

    def pending(self, a):
        return [t["transferId"] for t in a.certified.call("GET", "/v1/transfers/pending")[
            "transfers"]]

    def test_only_its_receiving_device_ends_a_transfer(self):
        a = Account()
        newcomer = Client.registered(fixture, a.id, certified=False)
        theirs = {"transferId": self.start(newcomer).json()["transferId"]}
        for name, sender in (("a device without the keys", a.keyless),
                             ("a holder of the keys", a.certified)):
            with self.subTest(name):
                refused = sender.signed("POST", "/v1/transfers/ack", theirs)
                self.assertEqual((refused.status, refused.json()),
                                 (404, {"error": "transfer_not_found"}))
        self.assertIn(theirs["transferId"], self.pending(a))
        started = next(t for t in a.certified.call("GET", "/v1/transfers/pending")["transfers"]
                       if t["transferId"] == theirs["transferId"])
        challenge = {"version": 1, "accountId": a.id, "transferId": started["transferId"],
                     "expiresAt": started["expiresAt"], "senderPublicKey": b64url(os.urandom(32)),
                     "recipientPublicKey": started["publicKey"]}
        a.certified.call("POST", "/v1/transfers/prepare", {
            "challenge": challenge,
            "signature": proof_signature(a.account_key, "transfer-challenge", challenge)})
        self.assertEqual(newcomer.call("POST", "/v1/transfers/ack", theirs), {"ok": True})
        self.assertNotIn(theirs["transferId"], self.pending(a))

    def test_a_device_holds_at_most_its_share_of_the_open_transfers(self):
        a = Account()
        share = fixture.labels["limits"]["maxOpenTransfersPerDevice"]
        # The account's own transfer of its keyless device is one of its share.
        held = [a.transfer["transferId"]]
        for _ in range(share - 1):
            held.append(self.start(a.keyless).json()["transferId"])
        refused = self.start(a.keyless)
        self.assertEqual((refused.status, refused.json()), (409, {"error": "too_many_transfers"}))
        # The owner's new computer finds room, and the first device again once it ends one.
        newcomer = Client.registered(fixture, a.id, certified=False)
        self.assertEqual(self.start(newcomer).status, 200)
        a.keyless.call("POST", "/v1/transfers/ack", {"transferId": held[0]})
        self.assertEqual(self.start(a.keyless).status, 200)


if __name__ == "__main__":
    unittest.main()
