"""Only a holder of the account's keys deletes, replaces the key envelope, removes devices or
approves new ones: a device that only signed in (a session, no account key) is refused with
403 "account_key_required" and changes nothing, and an account whose envelope was stored before
envelopes were signed is upgraded by its own keys only. Runs against the test double and the
real server."""
import os
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from reference_client import (RAW, TARGET, Client, Fixture, b64url, inline_mutation,
                              proof_signature, sample_envelope, sha256, sign_envelope, uuid7)

REFUSED = (403, {"error": "account_key_required"})


def setUpModule():
    global fixture
    fixture = Fixture()


def answer(response):
    return response.status, response.json()


class Owner:
    """An account whose signed envelope its first device stored with its recovery key's
    locator, and a second device of the account that only signed in: it has a session but not
    the account's keys."""

    def __init__(self):
        self.account_key = Ed25519PrivateKey.generate()
        self.recovery_key = Ed25519PrivateKey.generate()
        self.locator = b64url(os.urandom(32))
        self.device = Client.registered(fixture, certified=False)
        self.envelope = sample_envelope(self.device.account_id, self.recovery_key,
                                        self.account_key, locator=self.locator)
        self.device.call("POST", "/v1/keys", {"envelope": self.envelope, "parentRevision": 0,
                                              "recoveryLocator": self.locator})
        self.device.call("POST", "/v1/devices/certificate",
                         self.device.certificate(self.account_key))
        self.unproven = Client.registered(fixture, self.device.account_id, certified=False)

    def keys(self):
        return self.device.call("GET", "/v1/keys")


class AnUnprovenDevice(unittest.TestCase):
    def test_cannot_replace_the_key_envelope(self):
        owner = Owner()
        its_own = Ed25519PrivateKey.generate()
        genuine_but_theirs = dict(owner.envelope,
                                  recoveryPublicKey=b64url(its_own.public_key()
                                                           .public_bytes(*RAW)))
        cases = [
            ("an unsigned envelope", sample_envelope(owner.device.account_id, its_own,
                                                     signed=False)),
            ("one signed with a key of its own", sample_envelope(owner.device.account_id,
                                                                 its_own, its_own)),
            ("another recovery key under the owner's signature", genuine_but_theirs),
            ("the owner's key named, signed by another",
             dict(sign_envelope(genuine_but_theirs, its_own),
                  accountPublicKey=owner.envelope["accountPublicKey"])),
        ]
        for name, envelope in cases:
            with self.subTest(name):
                response = owner.unproven.signed("POST", "/v1/keys",
                                                 {"envelope": envelope, "parentRevision": 1})
                self.assertEqual(answer(response), REFUSED)
                self.assertEqual(owner.keys(), {"envelope": owner.envelope, "revision": 1})
        # The owner's device, with the account key, still replaces it.
        rotated = sample_envelope(owner.device.account_id, account_key=owner.account_key,
                                  parent=1)
        self.assertEqual(owner.device.call("POST", "/v1/keys", {"envelope": rotated,
                                                                "parentRevision": 1}),
                         {"revision": 2})

    def test_leaves_the_owners_words_recovering_the_account(self):
        owner = Owner()
        its_own = Ed25519PrivateKey.generate()
        its_locator = b64url(os.urandom(32))
        # Its own envelope, or the owner's stored one again, unchanged, with a locator of its own.
        for attempt in (sample_envelope(owner.device.account_id, its_own, its_own),
                        owner.envelope):
            self.assertEqual(answer(owner.unproven.signed("POST", "/v1/keys", {
                "envelope": attempt, "parentRevision": 1, "recoveryLocator": its_locator})),
                REFUSED)
        newcomer = Client(fixture)

        def begin(locator):
            fixture.recoveries_forgotten()
            return newcomer.unsigned("/v1/auth/recovery/begin",
                                     {"device": newcomer.device.record(),
                                      "recoveryLocator": locator})

        self.assertEqual(answer(begin(its_locator)), (404, {"error": "account_not_found"}))
        # The recovery key's signature, and the signature of the device that began the flow.
        another_device = Ed25519PrivateKey.generate()
        for name, key, device_key, status in [
                ("a key of its own", its_own, newcomer.device.signing_key, 401),
                ("another device's signature", owner.recovery_key, another_device, 401),
                ("the recovery key", owner.recovery_key, newcomer.device.signing_key, 200)]:
            with self.subTest(name):
                flow = begin(owner.locator).json()
                self.assertEqual(flow["accountId"], owner.device.account_id)
                message = flow["message"].encode()
                proof = {"flowId": flow["flowId"], "signature": b64url(key.sign(message)),
                         "deviceSignature": b64url(device_key.sign(message))}
                finished = newcomer.unsigned("/v1/auth/recovery/finish", proof)
                self.assertEqual(finished.status, status)
        # The envelope comes only after the proof, and it is still the owner's.
        self.assertEqual(finished.json()["envelope"], owner.envelope)

    def test_cannot_remove_a_device(self):
        owner = Owner()
        target = owner.device.device.id
        revocation = {"accountId": owner.device.account_id, "deviceId": target}
        for name, signature in [
                ("no signature", None),
                ("a signature by another key",
                 proof_signature(Ed25519PrivateKey.generate(), "revocation", revocation)),
                ("the owner's signature of another device's removal",
                 proof_signature(owner.account_key, "revocation",
                                 dict(revocation, deviceId=owner.unproven.device.id)))]:
            with self.subTest(name):
                record = {"deviceId": target}
                if signature:
                    record["signature"] = signature
                self.assertEqual(answer(owner.unproven.signed("POST", "/v1/devices/revoke",
                                                              record)), REFUSED)
        devices = owner.device.call("GET", "/v1/devices")["devices"]
        self.assertFalse(any("revokedAt" in d for d in devices))

    def test_cannot_approve_a_device(self):
        owner = Owner()
        joining = Client.registered(fixture, owner.device.account_id, certified=False)
        public_key = b64url(X25519PrivateKey.generate().public_key().public_bytes(*RAW))
        started = joining.call("POST", "/v1/transfers/start", {"publicKey": public_key})
        challenge = {"version": 1, "accountId": owner.device.account_id,
                     "transferId": started["transferId"], "expiresAt": started["expiresAt"],
                     "senderPublicKey": b64url(X25519PrivateKey.generate().public_key()
                                               .public_bytes(*RAW)),
                     "recipientPublicKey": public_key}
        package = dict(challenge, wrappedMasterKey=b64url(os.urandom(60)))
        its_own = Ed25519PrivateKey.generate()
        for route, kind, member, record in [
                ("/v1/transfers/prepare", "transfer-challenge", "challenge", challenge),
                ("/v1/transfers/offer", "transfer-package", "package", package)]:
            for name, signature in [("no signature", None),
                                    ("a key of its own", proof_signature(its_own, kind, record))]:
                with self.subTest(route=route, signature=name):
                    body = {member: record}
                    if signature:
                        body["signature"] = signature
                    self.assertEqual(answer(owner.unproven.signed("POST", route, body)), REFUSED)
        asked = {"transferId": started["transferId"]}
        for route in ("/v1/transfers/challenge", "/v1/transfers/receive"):
            self.assertEqual(answer(joining.signed("POST", route, asked)),
                             (404, {"error": "transfer_not_ready"}))

    def test_cannot_change_or_delete_a_note(self):
        owner = Owner()
        made = inline_mutation()
        owner.device.call("POST", "/v1/sync/push", {"mutations": [made]})
        for name, mutation in [
                ("200 random bytes", inline_mutation(made["entityId"], 1, os.urandom(200))),
                ("a deletion with a made-up proof",
                 dict(inline_mutation(made["entityId"], 1, os.urandom(60)), tombstone=True))]:
            with self.subTest(name):
                self.assertEqual(answer(owner.unproven.signed("POST", "/v1/sync/push",
                                                              {"mutations": [mutation]})),
                                 REFUSED)
        # A deletion must carry its proof, and only it, even from a holder of the keys.
        tombstone = dict(inline_mutation(made["entityId"], 1), tombstone=True)
        blob = sha256(b"a blob of the entity")
        for name, changed in [("no proof", {"ciphertext": None}),
                              ("a payload reference in place of its proof",
                               {"ciphertext": None, "payloadRef": blob, "blobRefs": [blob]}),
                              ("blob references beside its proof", {"blobRefs": [blob]})]:
            with self.subTest(name):
                refused = dict(tombstone, **changed)
                self.assertEqual(answer(owner.device.signed("POST", "/v1/sync/push",
                                                            {"mutations": [refused]})),
                                 (400, {"error": "invalid_mutation"}))
        page = owner.device.call("GET", "/v1/sync/pull?after=0")
        self.assertEqual([c["ciphertext"] for c in page["changes"]], [made["ciphertext"]])


def recover(locator, recovery_key):
    """A new computer's recovery with the words' locator and key: the begin's answer when it
    names no account, else the finish's (status, JSON)."""
    newcomer = Client(fixture)
    fixture.recoveries_forgotten()
    begun = newcomer.unsigned("/v1/auth/recovery/begin", {"device": newcomer.device.record(),
                                                          "recoveryLocator": locator})
    if begun.status != 200:
        return answer(begun)
    flow = begun.json()
    message = flow["message"].encode()
    return answer(newcomer.unsigned("/v1/auth/recovery/finish", {
        "flowId": flow["flowId"], "signature": b64url(recovery_key.sign(message)),
        "deviceSignature": b64url(newcomer.device.signing_key.sign(message))}))


NO_ACCOUNT = (404, {"error": "account_not_found"})


class ASignedEnvelope(unittest.TestCase):
    """An envelope is signed for the revision it replaces and its recovery key's locator: sent
    again, even by a device that holds a certificate, it replaces nothing."""

    def test_an_older_one_is_not_taken_after_the_recovery_key_is_replaced(self):
        owner = Owner()
        new_key, new_locator = Ed25519PrivateKey.generate(), b64url(os.urandom(32))
        rotated = sample_envelope(owner.device.account_id, new_key, owner.account_key, parent=1,
                                  locator=new_locator)
        self.assertEqual(owner.device.call("POST", "/v1/keys", {
            "envelope": rotated, "parentRevision": 1, "recoveryLocator": new_locator}),
            {"revision": 2})
        conflict = (409, {"error": "revision_conflict"})
        for name, sender, parent, refused in [
                ("over the current revision", owner.device, 2,
                 (409, {"error": "stale_envelope"})),
                ("over the revision it was signed for", owner.device, 1, conflict),
                ("by a device without the keys", owner.unproven, 2, REFUSED),
                ("by a device without the keys, over its revision", owner.unproven, 1, conflict)]:
            with self.subTest(name):
                response = sender.signed("POST", "/v1/keys", {
                    "envelope": owner.envelope, "parentRevision": parent,
                    "recoveryLocator": owner.locator})
                self.assertEqual(answer(response), refused)
                self.assertEqual(owner.keys(), {"envelope": rotated, "revision": 2})
        # The old words no longer name the account, the new ones recover it.
        self.assertEqual(recover(owner.locator, owner.recovery_key), NO_ACCOUNT)
        status, finished = recover(new_locator, new_key)
        self.assertEqual((status, finished["envelope"]), (200, rotated))

    def test_its_locator_changes_only_with_its_recovery_key(self):
        owner = Owner()
        its_locator = b64url(os.urandom(32))
        resigned = sign_envelope(owner.envelope, owner.account_key, 1, its_locator)
        for name, envelope, locator, refused in [
                ("the stored one again, with a locator of its own", owner.envelope, its_locator,
                 (400, {"error": "recovery_locator_mismatch"})),
                ("the stored one again", owner.envelope, None, (409, {"error": "stale_envelope"})),
                ("the stored one naming another locator", dict(owner.envelope,
                                                               recoveryLocatorDigest="0" * 64),
                 None, REFUSED),
                ("the same recovery key signed again with another locator", resigned,
                 its_locator, (409, {"error": "recovery_locator_mismatch"}))]:
            with self.subTest(name):
                body = {"envelope": envelope, "parentRevision": 1}
                if locator:
                    body["recoveryLocator"] = locator
                self.assertEqual(answer(owner.device.signed("POST", "/v1/keys", body)), refused)
                self.assertEqual(owner.keys(), {"envelope": owner.envelope, "revision": 1})
        # The owner's words still find the account and open its envelope; the other locator
        # names none.
        self.assertEqual(recover(its_locator, owner.recovery_key), NO_ACCOUNT)
        status, finished = recover(owner.locator, owner.recovery_key)
        self.assertEqual((status, finished["envelope"]), (200, owner.envelope))
        # Signed again for its revision with its own locator, it is taken.
        again = sign_envelope(owner.envelope, owner.account_key, 1, owner.locator)
        self.assertEqual(owner.device.call("POST", "/v1/keys", {
            "envelope": again, "parentRevision": 1, "recoveryLocator": owner.locator}),
            {"revision": 2})


class AnAccountFromBeforeSignedEnvelopes(unittest.TestCase):
    def test_is_signed_first_only_by_a_device_that_proves_its_recovery_key(self):
        # The envelope as it was stored before envelopes were signed (the server's admin puts in
        # the account's id, the double takes the one named).
        account_id = uuid7()
        recovery_key = Ed25519PrivateKey.generate()
        named = {"accountId": account_id} if TARGET == "double" else {}
        fixture_account = fixture.new_account(
            envelope=sample_envelope(account_id, recovery_key, signed=False), **named)
        # One held a session when the service was upgraded, the other signed in since: neither
        # session shows that it holds the keys.
        upgraded_with = Client.registered(fixture, fixture_account, certified=False,
                                          signs_first=True)
        newcomer = Client.registered(fixture, fixture_account, certified=False)
        legacy = newcomer.call("GET", "/v1/keys")["envelope"]
        account_key = Ed25519PrivateKey.generate()
        upgraded = sign_envelope(legacy, account_key, 1)

        def proof(key, envelope=upgraded):
            return proof_signature(key, "adoption", envelope)

        refusals = [
            ("no proof, from a session of before the upgrade", upgraded_with, None),
            ("no proof, from a session of since", newcomer, None),
            ("another recovery key's", upgraded_with, proof(Ed25519PrivateKey.generate())),
            ("the recovery key's, over another account key", upgraded_with,
             proof(recovery_key, sign_envelope(legacy, Ed25519PrivateKey.generate(), 1))),
        ]
        for name, sender, signature in refusals:
            with self.subTest(name):
                body = {"envelope": upgraded, "parentRevision": 1}
                if signature is not None:
                    body["recoverySignature"] = signature
                self.assertEqual(answer(sender.signed("POST", "/v1/keys", body)), REFUSED)
                self.assertEqual(newcomer.call("GET", "/v1/keys"),
                                 {"envelope": legacy, "revision": 1})
                # Nor may its own key certify it, or revoke another device.
                self.assertEqual(answer(sender.signed(
                    "POST", "/v1/devices/certificate", sender.certificate(account_key))),
                    REFUSED)
        # Other sealed keys, even with the recovery key's proof, are no first signature.
        other = sample_envelope(fixture_account, recovery_key, account_key=account_key,
                                parent=1)
        self.assertEqual(answer(newcomer.signed("POST", "/v1/keys", {
            "envelope": other, "parentRevision": 1, "recoverySignature": proof(
                recovery_key, other)})), REFUSED)
        # Whoever proves the recovery key signs first, a session of since too.
        self.assertEqual(newcomer.call("POST", "/v1/keys", {
            "envelope": upgraded, "parentRevision": 1,
            "recoverySignature": proof(recovery_key)}), {"revision": 2})
        self.assertEqual(newcomer.call("GET", "/v1/keys"), {"envelope": upgraded, "revision": 2})
        newcomer.call("POST", "/v1/devices/certificate", newcomer.certificate(account_key))
        self.assertEqual(newcomer.call("POST", "/v1/devices/revoke", {
            "deviceId": upgraded_with.device.id, "signature": proof_signature(
                account_key, "revocation", {"accountId": fixture_account,
                                            "deviceId": upgraded_with.device.id})}), {"ok": True})


if __name__ == "__main__":
    unittest.main()
