"""Signed requests: the service refuses any request whose signature or nonce is wrong with
401 {"error":"invalid_signature"}, a repeat of one rightly signed with 409
{"error":"replayed_request"} (no sign-in lost), one whose time is too far off with 401
"clock_skew" and its own time (its nonce spent, so that it is never served later), and such a
request changes no other row of state.sqlite."""
import json
import os
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from reference_client import (Client, Fixture, b64url, double_only, inline_mutation, now_ms,
                              sample_envelope, signing_string, uuid7)

INVALID = (401, {"error": "invalid_signature"})
REPLAYED = (409, {"error": "replayed_request"})


def setUpModule():
    global fixture
    fixture = Fixture()


def version_4(nonce):
    """The same UUID with version nibble 4 (the first of its third group)."""
    return nonce[:14] + "4" + nonce[15:]


def answer(response):
    return response.status, response.json()


def without_nonces(rows):
    return {table: kept for table, kept in rows.items() if table != "nonce"}


class Refusals(unittest.TestCase):
    def setUp(self):
        self.client = Client.registered(fixture)

    def signature(self, target, time_ms, nonce):
        """The client's signature of a GET of `target` at that time with that nonce."""
        message = signing_string(fixture.labels["request"], "GET", target, time_ms, nonce,
                                 self.client.credentials["accessToken"], b"")
        return b64url(self.client.device.signing_key.sign(message))

    def push(self, **options):
        return self.client.signed("POST", "/v1/sync/push", {"mutations": [inline_mutation()]},
                                  **options)

    def test_bad_signatures_are_refused_and_change_no_row(self):
        batch = json.dumps({"mutations": [inline_mutation()]}).encode()
        changed = bytearray(batch)
        changed[batch.index(b"note")] ^= 0x01  # "note" becomes "oote": one byte
        used_nonce = uuid7()
        self.assertEqual(self.push(nonce=used_nonce).status, 200)
        cases = [
            ("one body byte changed", dict(body=bytes(changed), sign_body=batch), INVALID),
            ("a nonce seen before", dict(nonce=used_nonce), REPLAYED),
            ("another label", dict(label="kivo.other-label.1"), INVALID),
            ("another device's key", dict(key=Ed25519PrivateKey.generate()), INVALID),
            ("a nonce that is no version 7 UUID", dict(nonce=version_4(uuid7())), INVALID),
        ]
        for name, options, expected in cases:
            with self.subTest(name):
                before = fixture.rows(self.client.account_id)
                sent = {key: value() if callable(value) else value
                        for key, value in options.items()}
                self.assertEqual(answer(self.push(**sent)), expected)
                self.assertEqual(fixture.rows(self.client.account_id), before)

        # A clock too far off is told so, with the service's time: times are taken when each
        # request is sent, so a slow run cannot bring them back within the allowed skew.
        # Its nonce is spent all the same: the same request can never be served later, when
        # its time has come within the skew.
        for offset in (-301_000, 301_000, 600_000):
            with self.subTest(offset=offset):
                before = fixture.rows(self.client.account_id)
                sent, nonce = now_ms(), uuid7()
                response = self.push(time_ms=sent + offset, nonce=nonce)
                body = response.json()
                self.assertEqual((response.status, list(body), body["error"]),
                                 (401, ["error", "serverTime"], "clock_skew"))
                self.assertLessEqual(sent, body["serverTime"])
                self.assertLessEqual(body["serverTime"], now_ms())
                after = fixture.rows(self.client.account_id)
                self.assertEqual(without_nonces(after), without_nonces(before))
                self.assertEqual(answer(self.push(nonce=nonce)),
                                 (409, {"error": "replayed_request"}))
                self.assertEqual(without_nonces(fixture.rows(self.client.account_id)),
                                 without_nonces(before))

        # The same comparison sees a row change when a request is accepted.
        before = fixture.rows(self.client.account_id)
        self.assertEqual(self.push().status, 200)
        self.assertNotEqual(fixture.rows(self.client.account_id), before)

    def test_the_signed_line_3_is_the_path_with_its_query(self):
        cases = [
            ("another query", "/v1/sync/pull?after=1", "/v1/sync/pull?after=0"),
            ("the query left out", "/v1/sync/pull", "/v1/sync/pull?after=0"),
        ]
        for name, signed_target, sent_target in cases:
            with self.subTest(name):
                nonce, time_ms = uuid7(), now_ms()
                response = self.client.signed("GET", sent_target, time_ms=time_ms, nonce=nonce,
                                              signature=self.signature(signed_target, time_ms,
                                                                       nonce))
                self.assertEqual(answer(response), INVALID)

    def test_headers_of_the_wrong_form(self):
        good = self.client.signed("GET", "/v1/sync/pull?after=0")
        self.assertEqual(good.status, 200)
        token = self.client.credentials["accessToken"]
        cases = [
            ("a signature of 85 characters", "X-Morvelin-Signature", lambda v: v[:85]),
            ("a padded signature", "X-Morvelin-Signature", lambda v: v + "=="),
            ("no time", "X-Morvelin-Time", None),
            ("a time with a leading zero", "X-Morvelin-Time", lambda v: "0" + v),
            ("no nonce", "X-Morvelin-Nonce", None),
        ]
        for name, header, change in cases:
            with self.subTest(name):
                nonce, time_ms = uuid7(), now_ms()
                headers = {"Authorization": f"Bearer {token}", "X-Morvelin-Time": str(time_ms),
                           "X-Morvelin-Nonce": nonce, "X-Morvelin-Signature":
                           self.signature("/v1/sync/pull?after=0", time_ms, nonce)}
                if change is None:
                    del headers[header]
                else:
                    headers[header] = change(headers[header])
                response = self.client.signed("GET", "/v1/sync/pull?after=0",
                                              headers=list(headers.items()))
                self.assertEqual(answer(response), INVALID)

    def test_a_time_within_300_seconds_is_accepted(self):
        for offset in (-295_000, 295_000):
            with self.subTest(offset=offset):
                self.assertEqual(self.push(time_ms=now_ms() + offset).status, 200)

    def test_tokens_of_the_wrong_kind(self):
        refresh = self.client.credentials["refreshToken"]
        cases = [
            ("the refresh token on a sync route", "/v1/sync/pull?after=0", refresh),
            ("an unknown token", "/v1/sync/pull?after=0", "A" * 43),
            ("a token of 31 bytes", "/v1/sync/pull?after=0", "A" * 42),
        ]
        for name, target, token in cases:
            with self.subTest(name):
                response = self.client.signed("GET", target, token=token)
                self.assertEqual(answer(response), (401, {"error": "invalid_token"}))
        access = self.client.credentials["accessToken"]
        response = self.client.signed("POST", "/v1/auth/refresh", {"refreshToken": access},
                                      token=access)
        self.assertEqual(answer(response), (401, {"error": "invalid_token"}))

    @double_only  # a sign-in flow
    def test_the_exchange_is_signed_by_the_device_of_its_flow(self):
        client = Client(fixture)
        fixture.control("/test/sign-in-as", {"deviceId": client.device.id,
                                             "accountId": self.client.account_id})
        flow = client.unsigned("/v1/auth/begin", {"kind": "login",
                                                  "device": client.device.record()}).json()
        location = fixture.request("GET", f"/auth?flow={flow['flowId']}&auto=1").headers[
            "Location"]
        code = location.rpartition("code=")[2]
        wrong = client.signed("POST", "/v1/auth/exchange", {"code": code}, token=code,
                              key=Ed25519PrivateKey.generate())
        self.assertEqual(answer(wrong), INVALID)
        right = client.signed("POST", "/v1/auth/exchange", {"code": code}, token=code)
        self.assertEqual(right.status, 200, right)

    def test_an_exchange_refused_for_its_clock_is_never_served(self):
        # A one-time code as a recovery with the account's words hands one out.
        recovery_key, locator = Ed25519PrivateKey.generate(), b64url(os.urandom(32))
        self.client.call("POST", "/v1/keys", {
            "envelope": sample_envelope(self.client.account_id, recovery_key, locator=locator),
            "parentRevision": 0, "recoveryLocator": locator})
        newcomer = Client(fixture)
        fixture.recoveries_forgotten()
        flow = newcomer.unsigned("/v1/auth/recovery/begin", {
            "device": newcomer.device.record(), "recoveryLocator": locator}).json()
        message = flow["message"].encode()
        code = newcomer.unsigned("/v1/auth/recovery/finish", {
            "flowId": flow["flowId"], "signature": b64url(recovery_key.sign(message)),
            "deviceSignature": b64url(newcomer.device.signing_key.sign(message))}).json()["code"]

        def exchange(**options):
            return newcomer.signed("POST", "/v1/auth/exchange", {"code": code}, token=code,
                                   **options)

        nonce = uuid7()
        skewed = exchange(time_ms=now_ms() + 310_000, nonce=nonce)
        self.assertEqual((skewed.status, skewed.json()["error"]), (401, "clock_skew"))
        # The same request once its time has come within the skew: its nonce is spent.
        self.assertEqual(answer(exchange(nonce=nonce)), REPLAYED)
        # The code itself is not: a request of its own takes it.
        taken = exchange()
        self.assertEqual(taken.status, 200, taken)
        self.assertEqual(taken.json()["accountId"], self.client.account_id)


if __name__ == "__main__":
    unittest.main()
