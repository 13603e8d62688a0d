"""What tests make the service do: scripted answers are exactly as told, an expired session is
answered "session_expired", a held request waits for the test, and the control routes need the
control token."""
import http.client
import json
import threading
import time
import unittest

from reference_client import Client, Fixture, double_only, inline_mutation

PULL = "/v1/sync/pull?after=0"


def setUpModule():
    global fixture
    fixture = Fixture()


@double_only
class ScriptedAnswers(unittest.TestCase):
    def setUp(self):
        self.client = Client.registered(fixture)

    def script(self, answer, path="/v1/sync/pull", count=1):
        fixture.control("/test/script", {"path": path, "deviceId": self.client.device.id,
                                         "count": count, "answer": answer})

    def test_a_503_with_an_html_body_and_retry_after(self):
        self.script({"status": 503, "html": True, "retryAfter": "1.5"})
        response = self.client.signed("GET", PULL)
        self.assertEqual(response.status, 503)
        self.assertEqual(response.headers.get_all("Retry-After"), ["1.5"])
        self.assertTrue(response.headers["Content-Type"].startswith("text/html"))
        self.assertTrue(response.body.startswith(b"<!DOCTYPE html>"))
        self.assertEqual(self.client.signed("GET", PULL).status, 200, "scripted once only")

    def test_a_redirect_to_the_echo_route_is_not_a_request_there(self):
        echo = f"{fixture.url}/test/echo"
        self.script({"status": 302, "location": echo, "error": "moved"})
        mark = fixture.last_request_seq()
        response = self.client.signed("GET", PULL)
        self.assertEqual((response.status, response.headers["Location"], response.json()),
                         (302, echo, {"error": "moved"}))

        def paths():
            return [r["path"] for r in fixture.requests_since(mark)
                    if r["deviceId"] == self.client.device.id]
        self.assertIn(PULL, paths())
        self.assertNotIn("/test/echo", paths())
        # What a client that followed the redirect with its headers would have left in the list.
        followed = fixture.request("POST", "/test/echo", b"{}", [
            ("X-Kivo-Control-Token", fixture.ready["controlToken"]),
            ("Authorization", f"Bearer {self.client.credentials['accessToken']}")])
        self.assertEqual(followed.json(), {"ok": True})
        self.assertIn("/test/echo", paths())

    def test_a_body_of_5242880_bytes_with_and_without_content_length(self):
        for with_length in (True, False):
            with self.subTest(content_length=with_length):
                self.script({"status": 200, "size": 5_242_880, "contentLength": with_length,
                             "body": {"changes": [], "cursor": 0, "hasMore": False}})
                response = self.client.signed("GET", PULL)
                self.assertEqual(response.status, 200)
                self.assertEqual(len(response.body), 5_242_880)
                if with_length:
                    self.assertEqual(response.headers["Content-Length"], "5242880")
                else:
                    self.assertIsNone(response.headers["Content-Length"])
                    self.assertEqual(response.headers["Transfer-Encoding"], "chunked")
                self.assertEqual(response.json()["cursor"], 0)

    def test_session_expired_once(self):
        self.script({"status": 401, "error": "session_expired"})
        first = self.client.signed("GET", PULL)
        self.assertEqual((first.status, first.body), (401, b'{"error":"session_expired"}'))
        self.assertIsNone(first.headers["Retry-After"])
        self.assertEqual(self.client.signed("GET", PULL).status, 200)

    def test_a_script_for_one_device_leaves_the_others_alone(self):
        other = Client.registered(fixture, self.client.account_id)
        self.script({"status": 500, "error": "boom"}, count=2)
        self.assertEqual(other.signed("GET", PULL).status, 200)
        self.assertEqual(self.client.signed("GET", PULL).status, 500)
        self.assertEqual(self.client.signed("GET", PULL).status, 500)
        self.assertEqual(self.client.signed("GET", PULL).status, 200)


class Sessions(unittest.TestCase):
    def test_an_expired_access_token_until_the_refresh(self):
        client = Client.registered(fixture)
        fixture.expire(client.account_id, client.device.id)
        expired = client.signed("GET", PULL)
        self.assertEqual((expired.status, expired.json()), (401, {"error": "session_expired"}))
        refresh = client.credentials["refreshToken"]
        client.credentials.update(client.call("POST", "/v1/auth/refresh",
                                              {"refreshToken": refresh}, token=refresh))
        self.assertEqual(client.signed("GET", PULL).status, 200)

    def test_a_repeat_of_the_refresh_just_spent_renews_again_and_ends_the_lost_answer(self):
        client = Client.registered(fixture)
        spent = client.credentials["refreshToken"]

        def refresh(token):
            response = client.signed("POST", "/v1/auth/refresh", {"refreshToken": token},
                                     token=token)
            return response.status, response.json()

        status, lost = refresh(spent)  # the answer that never reached the device
        self.assertEqual(status, 200)
        status, tokens = refresh(spent)
        self.assertEqual(status, 200, "a lost answer must not sign the device out")
        # It renews once more, not again: a token taken from the device is not a session.
        self.assertEqual(refresh(spent), (401, {"error": "invalid_token"}))
        self.assertNotEqual(tokens["refreshToken"], lost["refreshToken"])
        # Only the pair of the last answer stays good.
        client.credentials.update(lost)
        expired = client.signed("GET", PULL)
        self.assertEqual((expired.status, expired.json()), (401, {"error": "session_expired"}))
        self.assertEqual(refresh(lost["refreshToken"]), (401, {"error": "invalid_token"}))
        client.credentials.update(tokens)
        self.assertEqual(client.signed("GET", PULL).status, 200)
        # Once the device renews with what it got, the token spent before is gone.
        client.credentials.update(client.call("POST", "/v1/auth/refresh",
                                              {"refreshToken": tokens["refreshToken"]},
                                              token=tokens["refreshToken"]))
        self.assertEqual(refresh(spent), (401, {"error": "invalid_token"}))
        self.assertEqual(client.signed("GET", PULL).status, 200)

    def test_a_refresh_token_spent_past_the_grace_renews_nothing(self):
        client = Client.registered(fixture)
        spent = client.credentials["refreshToken"]
        client.credentials.update(client.call("POST", "/v1/auth/refresh",
                                              {"refreshToken": spent}, token=spent))
        fixture.spent_long_ago(client.account_id, client.device.id)
        late = client.signed("POST", "/v1/auth/refresh", {"refreshToken": spent}, token=spent)
        self.assertEqual((late.status, late.json()), (401, {"error": "invalid_token"}))
        self.assertEqual(client.signed("GET", PULL).status, 200, "the session it had stays")

    @double_only
    def test_lifetimes_set_for_an_account(self):
        account = fixture.new_account(accessMs=1000, refreshMs=600_000)
        client = Client.registered(fixture, account)
        credentials = client.credentials
        self.assertEqual(credentials["refreshExpiresAt"] - credentials["accessExpiresAt"],
                         599_000)
        fixture.control("/test/lifetimes", {"accountId": account, "accessMs": 60_000,
                                            "refreshMs": 120_000})
        refresh = credentials["refreshToken"]
        tokens = client.call("POST", "/v1/auth/refresh", {"refreshToken": refresh},
                             token=refresh)
        self.assertEqual(tokens["refreshExpiresAt"] - tokens["accessExpiresAt"], 60_000)


@double_only
class Holds(unittest.TestCase):
    def send_in_background(self, client, *request):
        outcome = {}

        def run():
            try:
                outcome["response"] = client.signed(*request)
            except (OSError, http.client.HTTPException) as error:
                outcome["error"] = error

        thread = threading.Thread(target=run)
        thread.start()
        return thread, outcome

    def hold(self, client, path, nth=1):
        return fixture.control("/test/hold", {"path": path, "nth": nth,
                                              "deviceId": client.device.id})["holdId"]

    def test_the_nth_request_waits_and_then_finishes(self):
        client = Client.registered(fixture)
        hold = self.hold(client, "/v1/sync/pull", nth=2)
        self.assertEqual(client.signed("GET", PULL).status, 200, "the first is not held")
        thread, outcome = self.send_in_background(client, "GET", PULL)
        self.assertEqual(fixture.control("/test/hold/wait", {"holdId": hold}), {"held": True})
        self.assertTrue(thread.is_alive())
        self.assertEqual(outcome, {})
        fixture.control("/test/hold/release", {"holdId": hold, "action": "finish"})
        thread.join(30)
        self.assertEqual(outcome["response"].status, 200)

    def test_a_dropped_request_is_not_handled(self):
        client = Client.registered(fixture)
        hold = self.hold(client, "/v1/sync/push")
        thread, outcome = self.send_in_background(client, "POST", "/v1/sync/push",
                                                  {"mutations": [inline_mutation()]})
        self.assertEqual(fixture.control("/test/hold/wait", {"holdId": hold}), {"held": True})
        fixture.control("/test/hold/release", {"holdId": hold, "action": "drop"})
        thread.join(30)
        self.assertIn("error", outcome)
        self.assertEqual(fixture.rows(client.account_id)["entity"], [])
        self.assertEqual(client.signed("GET", PULL).json()["changes"], [])

    def test_a_folder_hold_counts_the_requests_of_every_path_below_it(self):
        client = Client.registered(fixture)
        hold = self.hold(client, "/v1/sync/*", nth=3)
        self.assertEqual(client.signed("GET", PULL).status, 200)
        self.assertEqual(client.signed("GET", "/v1/keys").status, 404, "not below the folder")
        self.assertEqual(client.signed("POST", "/v1/sync/ack", {"cursor": 0}).status, 200)
        thread, outcome = self.send_in_background(client, "GET", PULL)
        self.assertEqual(fixture.control("/test/hold/wait", {"holdId": hold}), {"held": True})
        self.assertEqual(outcome, {})
        fixture.control("/test/hold/release", {"holdId": hold, "action": "finish"})
        thread.join(30)
        self.assertEqual(outcome["response"].status, 200)

    def test_the_request_list_times_reading_and_answering_on_the_monotonic_clock(self):
        client = Client.registered(fixture)
        mark = fixture.last_request_seq()
        hold = self.hold(client, "/v1/sync/pull")
        sent = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
        thread, outcome = self.send_in_background(client, "GET", PULL)
        fixture.control("/test/hold/wait", {"holdId": hold})
        held = [r for r in fixture.requests_since(mark) if r["deviceId"] == client.device.id][0]
        self.assertIsNone(held["answeredAt"], "not answered while held")
        released = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
        fixture.control("/test/hold/release", {"holdId": hold, "action": "finish"})
        thread.join(30)
        done = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
        self.assertEqual(outcome["response"].status, 200)
        entry = [r for r in fixture.requests_since(mark) if r["deviceId"] == client.device.id][0]
        self.assertLessEqual(sent, entry["receivedAt"])
        self.assertLessEqual(entry["receivedAt"], released)
        self.assertLessEqual(released, entry["answeredAt"])
        self.assertLessEqual(entry["answeredAt"], done)

    def test_waiting_for_a_hold_not_reached(self):
        client = Client.registered(fixture)
        hold = self.hold(client, "/v1/keys")
        self.assertEqual(fixture.control("/test/hold/wait", {"holdId": hold, "timeoutMs": 1}),
                         {"held": False})
        fixture.control("/test/hold/release", {"holdId": hold, "action": "finish"})
        self.assertEqual(client.signed("GET", "/v1/keys").status, 404, "the hold was withdrawn")


@double_only
class ControlToken(unittest.TestCase):
    def test_control_routes_need_the_token(self):
        body = json.dumps({}).encode()
        cases = [
            ("no token", []),
            ("another token", [("X-Kivo-Control-Token", "A" * 43)]),
        ]
        for name, headers in cases:
            with self.subTest(name):
                response = fixture.request("POST", "/test/accounts", body,
                                           headers + [("Content-Type", "application/json")])
                self.assertEqual((response.status, response.json()),
                                 (403, {"error": "control_token_required"}))
        under_v1 = fixture.request("POST", "/v1/test/accounts", body, [
            ("X-Kivo-Control-Token", fixture.ready["controlToken"]),
            ("Content-Type", "application/json")])
        self.assertEqual(under_v1.status, 404)

    def test_the_request_list_shows_no_secret(self):
        client = Client.registered(fixture)
        mark = fixture.last_request_seq()
        client.signed("GET", PULL)
        entry = [r for r in fixture.requests_since(mark) if r["deviceId"] == client.device.id][0]
        self.assertEqual(entry["method"], "GET")
        self.assertEqual(entry["status"], 200)
        text = json.dumps(entry)
        self.assertNotIn(client.credentials["accessToken"], text)
        self.assertIn("Bearer sha256=", text)


if __name__ == "__main__":
    unittest.main()
