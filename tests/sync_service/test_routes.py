"""Every route under /v1/ driven once by the reference client, and the sign-in page; the answers
have the records' keys in their order and the limits the client checks."""
import os
import re
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from reference_client import (RAW, TARGET, Client, Fixture, b64url, decodes_to, double_only,
                              inline_mutation, now_ms, proof_signature, sample_envelope, sha256)

PART_SIZE = 8_388_608
CREDENTIAL_KEYS = ["accountId", "deviceId", "accessToken", "refreshToken", "accessExpiresAt",
                   "refreshExpiresAt"]
SIGN_IN_LINK = re.compile(r'href="(morvelin://sync-auth\?flow=([A-Za-z0-9_-]{43})&amp;'
                          r'code=([A-Za-z0-9_-]{43}))"')


def setUpModule():
    global fixture
    fixture = Fixture()


def check_credentials(test, credentials, account_id, device_id):
    test.assertEqual(list(credentials), CREDENTIAL_KEYS)
    test.assertEqual((credentials["accountId"], credentials["deviceId"]), (account_id, device_id))
    test.assertTrue(decodes_to(credentials["accessToken"], 32))
    test.assertTrue(decodes_to(credentials["refreshToken"], 32))
    now = now_ms()
    test.assertLess(now, credentials["accessExpiresAt"])
    test.assertLess(credentials["accessExpiresAt"], credentials["refreshExpiresAt"])


@double_only  # /test/sign-in-as stands in for the passkey
class SignIn(unittest.TestCase):
    """begin, the sign-in page, exchange, refresh, and recovery with the recovery key."""

    def begin(self, client, kind, token=None):
        record = {"kind": kind, "device": client.device.record()}
        if token is not None:
            record["provisioningToken"] = token
        response = client.unsigned("/v1/auth/begin", record)
        self.assertEqual(response.status, 200, response)
        flow = response.json()
        # A registration names its new account; a sign-in's account is its passkey's.
        expected = ["flowId", "accountId", "url", "expiresAt"] if kind == "register" else [
            "flowId", "url", "expiresAt"]
        self.assertEqual(list(flow), expected)
        self.assertTrue(decodes_to(flow["flowId"], 32))
        self.assertEqual(flow["url"], f"{fixture.url}/auth?flow={flow['flowId']}")
        # Under the six minutes the client allows, at the service's own flow lifetime.
        lifetime = fixture.labels["limits"]["flowMilliseconds"]
        self.assertLess(lifetime, 360_000)
        self.assertAlmostEqual(flow["expiresAt"] - now_ms(), lifetime, delta=10_000)
        return flow

    def exchange(self, client, code):
        response = client.signed("POST", "/v1/auth/exchange", {"code": code}, token=code)
        self.assertEqual(response.status, 200, response)
        client.credentials = response.json()
        return client.credentials

    def test_register_through_the_sign_in_page_then_refresh(self):
        client = Client(fixture)
        flow = self.begin(client, "register", fixture.ready["provisioningToken"])

        page = fixture.request("GET", f"/auth?flow={flow['flowId']}")
        self.assertEqual(page.status, 200)
        self.assertTrue(page.headers["Content-Type"].startswith("text/html"))
        text = page.body.decode()
        self.assertIn("passkey ceremony belongs to the real sync service", text)
        links = SIGN_IN_LINK.findall(text)
        self.assertEqual(len(links), 1, text)
        self.assertIn(">Continue</a>", text)
        self.assertEqual(links[0][1], flow["flowId"])

        # Without script: a 303 to the same kind of link, with a new code that replaces the
        # page's.
        auto = fixture.request("GET", f"/auth?flow={flow['flowId']}&auto=1")
        self.assertEqual(auto.status, 303)
        location = auto.headers["Location"]
        self.assertRegex(location, rf"^morvelin://sync-auth\?flow={flow['flowId']}&code=")
        code = location.rpartition("code=")[2]
        self.assertTrue(decodes_to(code, 32))
        stale = client.signed("POST", "/v1/auth/exchange", {"code": links[0][2]},
                              token=links[0][2])
        self.assertEqual((stale.status, stale.json()), (401, {"error": "invalid_token"}))

        credentials = self.exchange(client, code)
        check_credentials(self, credentials, flow["accountId"], client.device.id)
        self.assertAlmostEqual(credentials["accessExpiresAt"] - now_ms(), 15 * 60_000,
                               delta=60_000)
        self.assertAlmostEqual(credentials["refreshExpiresAt"] - now_ms(),
                               30 * 24 * 3_600_000, delta=60_000)
        again = client.signed("POST", "/v1/auth/exchange", {"code": code}, token=code)
        self.assertEqual(again.status, 401, "a code is good for one exchange")

        old = dict(credentials)
        tokens = client.call("POST", "/v1/auth/refresh",
                             {"refreshToken": old["refreshToken"]}, token=old["refreshToken"])
        self.assertEqual(list(tokens), CREDENTIAL_KEYS[2:])
        self.assertTrue(decodes_to(tokens["accessToken"], 32))
        self.assertNotEqual(tokens["accessToken"], old["accessToken"])
        self.assertLess(now_ms(), tokens["accessExpiresAt"])
        self.assertLess(tokens["accessExpiresAt"], tokens["refreshExpiresAt"])
        expired = client.signed("GET", "/v1/sync/pull?after=0")
        self.assertEqual((expired.status, expired.json()), (401, {"error": "session_expired"}))
        client.credentials.update(tokens)
        self.assertEqual(client.call("GET", "/v1/sync/pull?after=0")["cursor"], 0)
        newer = client.call("POST", "/v1/auth/refresh", {"refreshToken": tokens["refreshToken"]},
                            token=tokens["refreshToken"])
        spent = client.signed("POST", "/v1/auth/refresh", {"refreshToken": old["refreshToken"]},
                              token=old["refreshToken"])
        self.assertEqual(spent.status, 401, "a token spent before the last refresh is gone")
        client.credentials.update(newer)

    def test_login_and_recovery_join_an_account(self):
        recovery_key = Ed25519PrivateKey.generate()
        first = Client.registered(fixture)
        first.call("POST", "/v1/keys", {"envelope": sample_envelope(first.account_id,
                                                                    recovery_key),
                                        "parentRevision": 0})

        second = Client(fixture)
        fixture.control("/test/sign-in-as", {"deviceId": second.device.id,
                                             "accountId": first.account_id})
        flow = self.begin(second, "login")
        # The passkey names the account, on the page.
        self.assertNotIn("accountId", flow)
        auto = fixture.request("GET", f"/auth?flow={flow['flowId']}&auto=1")
        credentials = self.exchange(second, auto.headers["Location"].rpartition("code=")[2])
        check_credentials(self, credentials, first.account_id, second.device.id)

        third = Client(fixture)
        fixture.control("/test/sign-in-as", {"deviceId": third.device.id,
                                             "accountId": first.account_id})
        response = third.unsigned("/v1/auth/recovery/begin",
                                  {"device": third.device.record(),
                                   "recoveryLocator": b64url(os.urandom(32))})
        self.assertEqual(response.status, 200, response)
        challenge = response.json()
        self.assertEqual(list(challenge), ["flowId", "accountId", "challenge", "message"])
        record = third.device.record()
        message = "\n".join([fixture.labels["recovery"], first.account_id, challenge["flowId"],
                             challenge["challenge"], record["deviceId"], record["signingKey"],
                             record["transferKey"], sha256(b"AA")])
        self.assertEqual(challenge["message"], message)

        proof = {"flowId": challenge["flowId"],
                 "signature": b64url(recovery_key.sign(message.encode())),
                 "deviceSignature": b64url(third.device.signing_key.sign(message.encode()))}
        response = third.unsigned("/v1/auth/recovery/finish", proof)
        self.assertEqual(response.status, 200, response)
        grant = response.json()
        self.assertEqual(list(grant), ["code", "accountId", "deviceId", "envelope", "revision"])
        self.assertEqual(grant["revision"], 1)
        self.assertEqual((grant["accountId"], grant["deviceId"]),
                         (first.account_id, third.device.id))
        credentials = self.exchange(third, grant["code"])
        check_credentials(self, credentials, first.account_id, third.device.id)

        with fixture.database() as db:
            (count,) = db.execute("SELECT count(*) FROM device WHERE account_id=?",
                                  (first.account_id,)).fetchone()
        self.assertEqual(count, 3)

    def test_a_recovery_proof_by_another_key_is_refused(self):
        owner = Client.registered(fixture)
        owner.call("POST", "/v1/keys", {"envelope": sample_envelope(owner.account_id),
                                        "parentRevision": 0})
        stranger = Client(fixture)
        fixture.control("/test/sign-in-as", {"deviceId": stranger.device.id,
                                             "accountId": owner.account_id})
        challenge = stranger.unsigned("/v1/auth/recovery/begin",
                                      {"device": stranger.device.record(),
                                       "recoveryLocator": b64url(os.urandom(32))}).json()
        message = challenge["message"].encode()
        proof = {"flowId": challenge["flowId"],
                 "signature": b64url(Ed25519PrivateKey.generate().sign(message)),
                 "deviceSignature": b64url(stranger.device.signing_key.sign(message))}
        response = stranger.unsigned("/v1/auth/recovery/finish", proof)
        self.assertEqual((response.status, response.json()), (401, {"error": "invalid_signature"}))


class MethodsAPathDoesNotServe(unittest.TestCase):
    def test_are_answered_405_with_the_methods_it_serves(self):
        cases = [("HEAD", "/v1/keys", {"GET", "POST"}), ("OPTIONS", "/v1/keys", {"GET", "POST"}),
                 ("HEAD", "/v1/sync/push", {"POST"}), ("OPTIONS", "/v1/sync/pull", {"GET"}),
                 ("GET", "/v1/devices/revoke", {"POST"}), ("OPTIONS", "/auth", {"GET"})]
        for method, path, allowed in cases:
            with self.subTest(method=method, path=path):
                answer = fixture.request(method, path)
                self.assertEqual(answer.status, 405, answer)
                self.assertEqual({m.strip() for m in (answer.headers.get("Allow") or "").split(
                    ",")}, allowed)
                if method == "HEAD":
                    self.assertEqual(answer.body, b"")
                else:
                    self.assertEqual(answer.json(), {"error": "method_not_allowed"})


class AccountRoutes(unittest.TestCase):
    def test_key_bundle_stores_only_on_the_current_revision(self):
        client = Client.registered(fixture)
        missing = client.signed("GET", "/v1/keys")
        self.assertEqual((missing.status, missing.json()), (404, {"error":
                                                                  "keys_not_initialized"}))
        envelope = sample_envelope(client.account_id)
        self.assertEqual(client.call("POST", "/v1/keys", {"envelope": envelope,
                                                          "parentRevision": 0}), {"revision": 1})
        self.assertEqual(client.call("GET", "/v1/keys"), {"envelope": envelope, "revision": 1})
        stale = client.signed("POST", "/v1/keys", {"envelope": envelope, "parentRevision": 0})
        self.assertEqual(stale.status, 409)
        other = sample_envelope("another-account")
        refused = client.signed("POST", "/v1/keys", {"envelope": other, "parentRevision": 1})
        self.assertEqual((refused.status, refused.json()), (400, {"error": "invalid_envelope"}))
        # What binds an envelope to its place has its own form, and only a signed one has it.
        bound = sample_envelope(client.account_id, parent=1)
        unsigned = {k: v for k, v in bound.items() if k not in ("accountPublicKey", "signature")}
        for name, malformed in [
                ("a digest in capitals", dict(bound, recoveryLocatorDigest=bound[
                    "recoveryLocatorDigest"].upper())),
                ("a digest of 63 digits", dict(bound, recoveryLocatorDigest="0" * 63)),
                ("a revision as text", dict(bound, parentRevision="1")),
                ("a negative revision", dict(bound, parentRevision=-1)),
                ("a revision past 2^53 - 2", dict(bound, parentRevision=2 ** 53 - 1)),
                ("bound but unsigned", unsigned)]:
            with self.subTest(name):
                refused = client.signed("POST", "/v1/keys",
                                        {"envelope": malformed, "parentRevision": 1})
                self.assertEqual((refused.status, refused.json()),
                                 (400, {"error": "invalid_envelope"}))
        self.assertEqual(client.call("GET", "/v1/keys"), {"envelope": envelope, "revision": 1})

    def test_devices_name_and_revoke(self):
        client = Client.registered(fixture)
        other = Client.registered(fixture, client.account_id)
        account_key = Ed25519PrivateKey.generate()
        client.call("POST", "/v1/keys", {"envelope": sample_envelope(
            client.account_id, account_key=account_key), "parentRevision": 0})
        self.assertEqual(client.call("POST", "/v1/devices/name",
                                     {"encryptedName": b64url(os.urandom(80))}), {"ok": True})
        revocation = {"accountId": client.account_id, "deviceId": other.device.id}
        self.assertEqual(client.call("POST", "/v1/devices/revoke", {
            "deviceId": other.device.id,
            "signature": proof_signature(account_key, "revocation", revocation)}), {"ok": True})
        devices = client.call("GET", "/v1/devices")["devices"]
        self.assertEqual(sorted(d["id"] for d in devices),
                         sorted([client.device.id, other.device.id]))
        by_id = {d["id"]: d for d in devices}
        self.assertEqual(list(by_id[client.device.id]),
                         ["id", "encryptedName", "createdAt", "lastSeen"])
        self.assertEqual(list(by_id[other.device.id]),
                         ["id", "encryptedName", "createdAt", "lastSeen", "revokedAt"])
        self.assertTrue(decodes_to(by_id[client.device.id]["encryptedName"], 80))
        self.assertEqual(other.signed("GET", "/v1/devices").status, 401)


    def test_passkeys_listed_with_where_each_came_from_and_the_one_signed_in_with(self):
        owner = Client.registered(fixture)
        joined = Client.registered(fixture, owner.account_id)
        stranger = Client.registered(fixture)
        own = fixture.add_passkey(owner.account_id, madeOn=owner.device.id, lastUsed=1_000,
                                  signedIn=[owner.device.id])
        by_code = fixture.add_passkey(owner.account_id, madeOn=joined.device.id,
                                      codeDevice=owner.device.id, signedIn=[joined.device.id])
        theirs = fixture.add_passkey(stranger.account_id)
        listed = owner.call("GET", "/v1/passkeys")
        self.assertEqual(list(listed), ["passkeys", "signedInWith"])
        for entry in listed["passkeys"]:
            self.assertIsInstance(entry.pop("createdAt"), int)
        # Made in the same millisecond, they may come in either order.
        self.assertEqual(sorted(listed["passkeys"], key=lambda p: p["id"]), sorted([
            {"id": own, "lastUsed": 1_000, "madeOn": owner.device.id},
            {"id": by_code, "madeOn": joined.device.id, "codeDevice": owner.device.id}],
            key=lambda p: p["id"]))
        self.assertEqual(listed["signedInWith"], own)
        self.assertEqual(joined.call("GET", "/v1/passkeys")["signedInWith"], by_code)
        # One made before the service kept where it came from has nothing more to say.
        self.assertEqual([(list(p), p["id"]) for p in stranger.call("GET", "/v1/passkeys")
                          ["passkeys"]], [(["id", "createdAt"], theirs)])

    def test_removes_a_passkey_of_its_own_account_only(self):
        owner = Client.registered(fixture)
        stranger = Client.registered(fixture)
        kept = fixture.add_passkey(owner.account_id)
        gone = fixture.add_passkey(owner.account_id)
        theirs = fixture.add_passkey(stranger.account_id)

        def ids(client):
            return [p["id"] for p in client.call("GET", "/v1/passkeys")["passkeys"]]

        self.assertEqual(owner.call("POST", "/v1/passkeys/remove", {"passkeyId": gone}),
                         {"ok": True})
        self.assertEqual(ids(owner), [kept])
        cases = [
            ("removed already", gone, (404, "passkey_not_found")),
            ("another account's", theirs, (404, "passkey_not_found")),
            ("empty", "", (400, "invalid_request")),
            ("no base64url", "not a passkey!", (400, "invalid_request")),
            ("longer than any", b64url(os.urandom(1024)), (400, "invalid_request")),
            ("no text", 7, (400, "invalid_request")),
        ]
        for name, passkey_id, wanted in cases:
            with self.subTest(name):
                answer = owner.signed("POST", "/v1/passkeys/remove", {"passkeyId": passkey_id})
                self.assertEqual((answer.status, answer.json().get("error")), wanted)
        self.assertEqual(ids(owner), [kept])
        self.assertEqual(ids(stranger), [theirs])


class SyncRoutes(unittest.TestCase):
    def test_push_pull_and_acknowledge(self):
        client = Client.registered(fixture)
        first, second = inline_mutation(), inline_mutation(entity_type="setting")
        results = client.call("POST", "/v1/sync/push", {"mutations": [first, second]})["results"]
        self.assertEqual([r["status"] for r in results], ["accepted", "accepted"])
        entity = results[0]["entity"]
        self.assertEqual(list(entity), list(first) + ["revision", "sequence", "receivedAt"])
        self.assertEqual({k: entity[k] for k in first}, first)
        self.assertEqual((entity["revision"], entity["sequence"]), (1, 1))

        page = client.call("GET", "/v1/sync/pull?after=0")
        self.assertEqual(list(page), ["changes", "cursor", "hasMore"])
        self.assertEqual([c["sequence"] for c in page["changes"]], [1, 2])
        self.assertEqual((page["cursor"], page["hasMore"]), (2, False))
        self.assertEqual(client.call("GET", "/v1/sync/pull?after=2"),
                         {"changes": [], "cursor": 2, "hasMore": False})
        self.assertEqual(client.call("POST", "/v1/sync/ack", {"cursor": 2}), {"ok": True})
        beyond = client.signed("POST", "/v1/sync/ack", {"cursor": 3})
        self.assertEqual(beyond.status, 400)

    def test_a_page_stays_within_what_a_client_accepts(self):
        client = Client.registered(fixture)
        # Twenty-four changes of 200 KB each: more than a client takes in one answer.
        for _ in range(6):
            mutations = [inline_mutation(payload=os.urandom(150_000)) for _ in range(4)]
            results = client.call("POST", "/v1/sync/push", {"mutations": mutations})["results"]
            self.assertEqual({r["status"] for r in results}, {"accepted"})
        sequences, after = [], 0
        while True:
            answer = client.signed("GET", f"/v1/sync/pull?after={after}")
            self.assertEqual(answer.status, 200)
            self.assertLessEqual(len(answer.body), 4_194_304)
            page = answer.json()
            sequences += [c["sequence"] for c in page["changes"]]
            after = page["cursor"]
            if not page["hasMore"]:
                break
        self.assertEqual(sequences, list(range(1, 25)))

    def test_push_verdicts(self):
        client = Client.registered(fixture)
        made = inline_mutation()
        accepted = client.call("POST", "/v1/sync/push", {"mutations": [made]})["results"][0]
        again = client.call("POST", "/v1/sync/push", {"mutations": [made]})["results"][0]
        self.assertEqual(again, accepted, "a repeated mutation is accepted again, unchanged")
        cases = [
            ("stale parent", inline_mutation(made["entityId"]), "conflict"),
            ("reused id", dict(inline_mutation(made["entityId"], 1),
                               mutationId=made["mutationId"]), "mutation_reused"),
            ("blob not committed", inline_mutation(blob_refs=[sha256(b"absent")]),
             "missing_blob"),
        ]
        for name, mutation, status in cases:
            with self.subTest(name):
                result = client.call("POST", "/v1/sync/push",
                                     {"mutations": [mutation]})["results"][0]
                self.assertEqual(list(result)[:2], ["mutationId", "status"])
                self.assertEqual(result["status"], status)
                self.assertNotIn("entity", result)
        conflict = client.call("POST", "/v1/sync/push",
                               {"mutations": [inline_mutation(made["entityId"])]})["results"][0]
        self.assertEqual(conflict["current"], accepted["entity"])

        # In one push each mutation meets the entity as the one before it left it.
        second, third = inline_mutation(made["entityId"], 1), inline_mutation(made["entityId"], 2)
        stale = inline_mutation(made["entityId"], 2)
        chain = client.call("POST", "/v1/sync/push",
                            {"mutations": [second, third, stale]})["results"]
        self.assertEqual([r["status"] for r in chain], ["accepted", "accepted", "conflict"])
        self.assertEqual([r["entity"]["revision"] for r in chain[:2]], [2, 3])
        self.assertEqual(chain[0]["current"], chain[0]["entity"])
        self.assertEqual(chain[2]["current"], chain[1]["entity"])
        self.assertNotIn("entity", chain[2])
        # Sent again once its entity moved on, a mutation gets the entity it made; at the
        # entity's revision still, the entity itself.
        replayed = client.call("POST", "/v1/sync/push", {"mutations": [made, third]})["results"]
        self.assertEqual([r["status"] for r in replayed], ["accepted", "accepted"])
        self.assertEqual(replayed[0]["entity"], accepted["entity"])
        self.assertEqual(replayed[0]["current"], chain[1]["entity"])
        self.assertEqual(replayed[1]["entity"], chain[1]["entity"])
        self.assertEqual(replayed[1]["current"], chain[1]["entity"])

    def test_push_limits(self):
        client = Client.registered(fixture)
        cases = [
            ("no mutation", {"mutations": []}, 400),
            ("101 mutations", {"mutations": [inline_mutation() for _ in range(101)]}, 400),
            ("parent above 2^53-2", {"mutations": [inline_mutation(parent=2**53 - 1)]}, 400),
            ("body over 1 MiB", {"mutations": [inline_mutation(payload=os.urandom(200_000))
                                               for _ in range(4)]}, 413),
        ]
        for name, batch, status in cases:
            with self.subTest(name):
                self.assertEqual(client.signed("POST", "/v1/sync/push", batch).status, status)
        for cursor in ("-1", str(2**53), "01", ""):
            with self.subTest(cursor=cursor):
                self.assertEqual(client.signed("GET", f"/v1/sync/pull?after={cursor}").status,
                                 400)
        self.assertEqual(client.signed("GET", f"/v1/sync/pull?after={2**53 - 1}").status, 200)


@unittest.skipIf(TARGET == "server", "the real server keeps no blobs yet")
class BlobRoutes(unittest.TestCase):
    def put(self, signed, data):
        response = fixture.object_request("PUT", signed["url"], data,
                                          list(signed["headers"].items()))
        self.assertEqual(response.status, 200, response)
        return response.headers["ETag"]

    def test_single_upload_commit_and_download(self):
        client = Client.registered(fixture)
        data = os.urandom(5000)
        blob = sha256(data)
        prepared = client.call("POST", "/v1/blobs/prepare", {"hash": blob, "size": len(data)})
        self.assertEqual(list(prepared), ["hash", "ready", "mode", "url", "headers", "expiresAt"])
        self.assertEqual((prepared["ready"], prepared["mode"]), (False, "single"))
        self.assertTrue(prepared["url"].startswith("https://blobs.objects.kivo.test/"))
        self.assertEqual(prepared["headers"], {"Content-Type": "application/octet-stream",
                                               "Content-Length": "5000"})
        self.put(prepared, data)
        self.assertEqual(client.call("POST", "/v1/blobs/commit", {"hash": blob}),
                         {"hash": blob, "ready": True})
        self.assertEqual(client.call("POST", "/v1/blobs/prepare",
                                     {"hash": blob, "size": len(data)}),
                         {"hash": blob, "ready": True})
        signed = client.call("POST", "/v1/blobs/download", {"hash": blob})
        self.assertEqual(list(signed), ["url", "headers", "expiresAt", "size", "hash"])
        self.assertEqual((signed["headers"], signed["size"], signed["hash"]), ({}, 5000, blob))
        self.assertEqual(fixture.object_request("GET", signed["url"]).body, data)
        pushed = client.call("POST", "/v1/sync/push",
                             {"mutations": [inline_mutation(blob_refs=[blob])]})
        self.assertEqual(pushed["results"][0]["status"], "accepted")

    def test_multipart_upload_with_a_restart(self):
        client = Client.registered(fixture)
        data = os.urandom(PART_SIZE + 1)
        blob = sha256(data)
        prepared = client.call("POST", "/v1/blobs/prepare", {"hash": blob, "size": len(data)})
        self.assertEqual(list(prepared), ["hash", "ready", "mode", "uploadId", "partSize",
                                          "partCount"])
        self.assertEqual((prepared["mode"], prepared["partSize"], prepared["partCount"]),
                         ("multipart", PART_SIZE, 2))
        resumed = client.call("POST", "/v1/blobs/prepare", {"hash": blob, "size": len(data)})
        self.assertEqual(resumed["uploadId"], prepared["uploadId"])
        self.assertEqual(client.call("POST", "/v1/blobs/restart",
                                     {"hash": blob, "uploadId": prepared["uploadId"]}),
                         {"hash": blob, "ready": False})
        fresh = client.call("POST", "/v1/blobs/prepare", {"hash": blob, "size": len(data)})
        self.assertNotEqual(fresh["uploadId"], prepared["uploadId"])

        parts = []
        for number, piece in ((1, data[:PART_SIZE]), (2, data[PART_SIZE:])):
            signed = client.call("POST", "/v1/blobs/part", {"hash": blob, "partNumber": number})
            self.assertEqual(list(signed), ["url", "headers", "expiresAt", "partNumber"])
            self.assertEqual(signed["headers"]["Content-Length"], str(len(piece)))
            parts.append({"partNumber": number, "etag": self.put(signed, piece)})
        self.assertEqual(client.call("POST", "/v1/blobs/commit", {"hash": blob, "parts": parts}),
                         {"hash": blob, "ready": True})
        signed = client.call("POST", "/v1/blobs/download", {"hash": blob})
        self.assertEqual(sha256(fixture.object_request("GET", signed["url"]).body), blob)


class TransferRoutes(unittest.TestCase):
    def test_a_transfer_from_start_to_acknowledgement(self):
        sender = Client.registered(fixture)
        receiver = Client.registered(fixture, sender.account_id)
        account_key = Ed25519PrivateKey.generate()
        sender.call("POST", "/v1/keys", {"envelope": sample_envelope(
            sender.account_id, account_key=account_key), "parentRevision": 0})
        public_key = b64url(X25519PrivateKey.generate().public_key().public_bytes(*RAW))
        started = receiver.call("POST", "/v1/transfers/start", {"publicKey": public_key})
        self.assertEqual(list(started), ["transferId", "accountId", "publicKey", "expiresAt"])
        self.assertEqual((started["accountId"], started["publicKey"]),
                         (sender.account_id, public_key))
        self.assertLessEqual(started["expiresAt"], now_ms() + 600_000)
        pending = sender.call("GET", "/v1/transfers/pending")["transfers"]
        self.assertEqual(pending, [{"transferId": started["transferId"],
                                    "accountId": sender.account_id, "publicKey": public_key,
                                    "expiresAt": started["expiresAt"],
                                    "deviceId": receiver.device.id}])
        self.assertEqual(receiver.call("GET", "/v1/transfers/pending"), {"transfers": []})

        asked = {"transferId": started["transferId"]}
        not_ready = receiver.signed("POST", "/v1/transfers/challenge", asked)
        self.assertEqual((not_ready.status, not_ready.json()),
                         (404, {"error": "transfer_not_ready"}))
        challenge = {"version": 1, "accountId": sender.account_id,
                     "transferId": started["transferId"], "expiresAt": started["expiresAt"],
                     "senderPublicKey": b64url(X25519PrivateKey.generate().public_key()
                                               .public_bytes(*RAW)),
                     "recipientPublicKey": public_key}
        self.assertEqual(sender.call("POST", "/v1/transfers/prepare", {
            "challenge": challenge,
            "signature": proof_signature(account_key, "transfer-challenge", challenge)}),
            {"ok": True})
        self.assertEqual(receiver.call("POST", "/v1/transfers/challenge", asked),
                         {"challenge": challenge})
        self.assertEqual(receiver.signed("POST", "/v1/transfers/receive", asked).status, 404)
        package = dict(challenge, wrappedMasterKey=b64url(os.urandom(60)))
        self.assertEqual(sender.call("POST", "/v1/transfers/offer", {
            "package": package,
            "signature": proof_signature(account_key, "transfer-package", package)}),
            {"ok": True})
        self.assertEqual(receiver.call("POST", "/v1/transfers/receive", asked),
                         {"package": package})
        self.assertEqual(receiver.call("POST", "/v1/transfers/ack", asked), {"ok": True})
        self.assertEqual(sender.call("GET", "/v1/transfers/pending"), {"transfers": []})
        self.assertEqual(receiver.signed("POST", "/v1/transfers/receive", asked).status, 404)


if __name__ == "__main__":
    unittest.main()
