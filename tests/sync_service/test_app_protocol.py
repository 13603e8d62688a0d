"""An app older than the service serves is told so, with one answer: 426 "client_outdated" and
a Retry-After of a day. The service tells it by the protocol the app declares, or, for a build
from before declarations, by its asking to change what the service keeps without a certificate,
which such a build never has. This build's app, paired or waiting to be paired, is answered as
before, and nothing an outdated app sends is kept. Runs against the test double and the real
server."""
import os
import unittest

from reference_client import Client, Fixture, b64url, inline_mutation, sample_envelope

OUTDATED = (426, "client_outdated")
REFUSED = (403, "account_key_required")
OK = (200, None)
A_DAY = "86400"


def setUpModule():
    global fixture
    fixture = Fixture()


def answer(response):
    code = response.json().get("error") if response.status != 200 else None
    return response.status, code


class AnOlderApp(unittest.TestCase):
    def test_each_declaration_by_each_sender(self):
        paired = Client.registered(fixture)
        waiting = Client.registered(fixture, paired.account_id, certified=False)
        this_build = str(fixture.labels["limits"]["oldestAppProtocol"])
        older = str(int(this_build) - 1)
        push = ("POST", "/v1/sync/push", lambda: {"mutations": [inline_mutation()]})
        ack = ("POST", "/v1/sync/ack", lambda: {"cursor": 0})
        pull = ("GET", "/v1/sync/pull?after=0", lambda: None)
        cases = [
            ("a build from before declarations pushes without a certificate", waiting, None,
             push, OUTDATED),
            ("a build from before declarations acknowledges without one", waiting, None, ack,
             OUTDATED),
            ("an older protocol pushes", paired, older, push, OUTDATED),
            ("an older protocol pulls", paired, older, pull, OUTDATED),
            ("an older protocol without a certificate pulls", waiting, older, pull, OUTDATED),
            ("a protocol that is no number", paired, "three", push, OUTDATED),
            ("a protocol with a leading zero", paired, "0" + this_build, push, OUTDATED),
            # Not refused for what it cannot be told apart by.
            ("a build from before declarations pulls", waiting, None, pull, OK),
            ("a certified app that declares none pushes", paired, None, push, OK),
            # This build's app as before.
            ("this build waiting to be paired pushes", waiting, this_build, push, REFUSED),
            ("this build waiting to be paired pulls", waiting, this_build, pull, OK),
            ("this build pushes", paired, this_build, push, OK),
            ("this build declaring a newer protocol pushes", paired, str(int(this_build) + 1),
             push, OK),
        ]
        for name, sender, protocol, (method, target, body), expected in cases:
            with self.subTest(name):
                record = body()
                response = sender.signed(method, target, record, protocol=protocol)
                self.assertEqual(answer(response), expected, response)
                if expected == OUTDATED:
                    self.assertEqual(response.headers.get("Retry-After"), A_DAY)
                    self.assertEqual(response.json(), {"error": "client_outdated"})
                if method == "POST" and target == "/v1/sync/push":
                    kept = {c["entityId"] for c in paired.call(
                        "GET", "/v1/sync/pull?after=0")["changes"]}
                    self.assertEqual(record["mutations"][0]["entityId"] in kept,
                                     expected == OK, "what was kept")

    def test_the_first_keys_of_a_new_account(self):
        this_build = str(fixture.labels["limits"]["oldestAppProtocol"])
        for name, protocol, expected in [
                ("a build from before declarations", None, OUTDATED),
                ("this build", this_build, OK)]:
            with self.subTest(name):
                signed_in = Client.registered(fixture, certified=False)
                locator = b64url(os.urandom(32))
                response = signed_in.signed("POST", "/v1/keys", {
                    "envelope": sample_envelope(signed_in.account_id, locator=locator),
                    "parentRevision": 0, "recoveryLocator": locator}, protocol=protocol)
                self.assertEqual(answer(response), expected, response)
                kept = signed_in.signed("GET", "/v1/keys").status
                self.assertEqual(kept, 200 if expected == OK else 404, "the keys kept")


if __name__ == "__main__":
    unittest.main()
