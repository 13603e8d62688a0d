"""A PostgreSQL stopped at once under requests in flight: every answer is 200 or 503 with
Retry-After, never 500, and the server serves again once the database is back. Runs on the
fixture "syncserver" (KIVO_SYNC_SERVER_DIR)."""
import os
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync_service"))
sys.path.insert(0, HERE)
os.environ.setdefault("KIVO_SYNC_TARGET", "server")

import server_fixture  # noqa: E402
from reference_client import Client, Fixture, inline_mutation  # noqa: E402


def setUpModule():
    global fixture
    fixture = Fixture()


class ImmediateStop(unittest.TestCase):
    def test_every_answer_while_the_database_goes_away_is_200_or_503_with_retry_after(self):
        ready = fixture.ready
        clients = [Client.registered(fixture) for _ in range(4)]
        log = os.path.join(ready["pgFolder"], "postgres.log")
        answers, lock = [], threading.Lock()

        def requests(client, count):
            for i in range(count):
                if i % 2:
                    response = client.signed("GET", "/v1/sync/pull?after=0")
                else:
                    response = client.signed("POST", "/v1/sync/push",
                                             {"mutations": [inline_mutation()]})
                with lock:
                    answers.append((response.status, response.headers.get("Retry-After"),
                                    response.body[:200]))

        def burst():
            threads = [threading.Thread(target=requests, args=(c, 5)) for c in clients]
            for thread in threads:
                thread.start()
            return threads

        # Requests in flight as the database goes, then requests on the connections the server
        # kept from before it went.
        for _ in range(8):
            threads = burst()
            try:
                server_fixture.pg(ready["pgUser"], "pg_ctl", "stop", "-D", ready["pgData"], "-m",
                                  "immediate", "-w", "-s")
            finally:
                for thread in threads:
                    thread.join()
                server_fixture.pg(ready["pgUser"], "pg_ctl", "start", "-D", ready["pgData"], "-l",
                                  log, "-w", "-s")
            for thread in burst():
                thread.join()
        self.assertEqual(len(answers), 320)
        wrong = [a for a in answers if not (a[0] == 200 or (a[0] == 503 and a[1]))]
        self.assertEqual(wrong, [])
        for client in clients:
            for _ in range(50):
                if client.signed("GET", "/v1/sync/pull?after=0").status == 200:
                    break
            else:
                self.fail("the server does not serve again once the database is back")


if __name__ == "__main__":
    unittest.main()
