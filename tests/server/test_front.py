"""The server's network front, spoken to byte by byte: heads it refuses, requests sent ahead,
idle and slow connections, the caps per address, a full work pool, the certificate read again
on SIGHUP under open connections. Each test runs server processes of its own on the database of
the fixture "syncserver" (KIVO_SYNC_SERVER_DIR)."""
import json
import os
import pwd
import resource
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync_service"))
sys.path.insert(0, HERE)
os.environ.setdefault("KIVO_SYNC_TARGET", "server")

import server_fixture  # noqa: E402
from reference_client import Client, Fixture  # noqa: E402
from test_server import presented_fingerprint, served_certificates  # noqa: E402


def setUpModule():
    global fixture
    fixture = Fixture()


class Server:
    """One server process on the fixture's database, with options of the test's."""

    def __init__(self, test, *options, descriptors=None):
        """`descriptors`: the limits (soft, hard) on what the process may open."""
        self.folder = tempfile.mkdtemp(prefix="front-", dir=fixture.folder)
        test.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        data = os.path.join(self.folder, "data")
        command = server_fixture.server_command(dict(fixture.ready, serverDataDir=data))

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, descriptors)
        self.process = subprocess.Popen(command + list(options), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT,
                                        preexec_fn=limit if descriptors else None)
        test.addCleanup(self.end)
        ready = os.path.join(data, "server.json")
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                output = self.process.stdout.read().decode(errors="replace")
                raise AssertionError(f"the server did not start: {output}")
            time.sleep(0.05)
        with open(ready) as f:
            self.served = json.load(f)
        self.port = self.served["port"]
        self.context = ssl.create_default_context(cafile=self.served["caFile"])

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self.process.stdout.closed:
            self.output = self.process.stdout.read().decode(errors="replace")
            self.process.stdout.close()

    def tls(self, source="127.0.0.1", timeout=10):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                       source_address=(source, 0))
        return self.context.wrap_socket(raw, server_hostname="localhost")


def until(condition, give_up=60):
    """Whether `condition()` came to hold, asked again until `give_up` seconds passed: a limit far
    past any deadline of the server's, that only a server which never does it reaches."""
    deadline = time.monotonic() + give_up
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# A connection cut sooner than this after it was opened was not cut for waiting (10 s at the
# earliest): it was closed as it came.
BEFORE_ANY_WAITING_DEADLINE = 9.5


def read_answers(connection, count, timeout=30):
    """The status of each of `count` answers on the connection, until it closes or goes quiet."""
    connection.settimeout(timeout)
    data, statuses = b"", []
    while len(statuses) < count:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end].decode("latin-1").split("\r\n")
            length = next((int(line.split(":", 1)[1]) for line in head[1:]
                           if line.lower().startswith("content-length:")), 0)
            if len(data) >= end + 4 + length:
                statuses.append(int(head[0].split(" ")[1]))
                data = data[end + 4 + length:]
                continue
        try:
            chunk = connection.recv(65536)
        except (socket.timeout, ssl.SSLError, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    return statuses


def read_until(connection, enough, timeout=30):
    """What the connection sends until `enough(data)`, it closes or it goes quiet."""
    connection.settimeout(timeout)
    data = b""
    while not enough(data):
        try:
            chunk = connection.recv(65536)
        except (socket.timeout, ssl.SSLError, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    return data


def answered(connections, give_up=60):
    """Those of the connections that have the head of an answer, once one has (none when none
    had within `give_up` seconds). Each is read as far as it has data, waiting for none: a TLS
    connection has data to read that are no answer (its session tickets)."""
    received = {connection: b"" for connection in connections}
    deadline = time.monotonic() + give_up
    while True:
        for connection in connections:
            connection.settimeout(0)
            try:
                received[connection] += connection.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                pass
            except (ssl.SSLError, ConnectionError):
                pass  # closed: what it sent before is kept
            finally:
                connection.settimeout(30)
        heads = [connection for connection in connections if b"\r\n\r\n" in received[connection]]
        if heads or time.monotonic() > deadline:
            return heads, received
        time.sleep(0.05)


def closed(connection, timeout):
    """Whether the server ends the connection within `timeout` seconds."""
    connection.settimeout(timeout)
    try:
        while connection.recv(65536):
            pass
        return True
    except socket.timeout:
        return False
    except (ssl.SSLError, ConnectionError):
        return True


HEALTH = b"GET /v1/server HTTP/1.1\r\nHost: localhost\r\n\r\n"


def health(server, source="127.0.0.1", timeout=5):
    with server.tls(source, timeout) as connection:
        connection.sendall(HEALTH)
        return read_answers(connection, 1, timeout)


class Conformance(unittest.TestCase):
    def test_each_ambiguous_or_oversized_head_is_refused_and_the_connection_closed(self):
        server = Server(self)
        push = "POST /v1/sync/push HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        cases = [
            ("two Content-Lengths that differ",
             (push + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}").encode(), 400),
            ("two Content-Lengths alike", (push + "Content-Length: 2\r\nContent-Length: 2\r\n"
                                           "\r\n{}").encode(), 400),
            ("whitespace before a colon", b"GET /v1/server HTTP/1.1\r\nHost : localhost\r\n\r\n",
             400),
            ("a folded field", b"GET /v1/server HTTP/1.1\r\nHost: localhost\r\nX-A: one\r\n"
                               b" two\r\n\r\n", 400),
            ("a NUL in a field", b"GET /v1/server HTTP/1.1\r\nHost: localhost\r\nX-A: a\0b\r\n"
                                 b"\r\n", 400),
            ("a bare LF", b"GET /v1/server HTTP/1.1\nHost: localhost\n\n", 400),
            ("no Host", b"GET /v1/server HTTP/1.1\r\n\r\n", 400),
            ("two Hosts", b"GET /v1/server HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("a Transfer-Encoding other than chunked",
             (push + "Transfer-Encoding: gzip\r\n\r\n").encode(), 400),
            ("a header line over 8 KiB",
             b"GET /v1/server HTTP/1.1\r\nHost: localhost\r\nX-A: " + b"a" * 9000 + b"\r\n\r\n",
             431),
            ("101 header fields", b"GET /v1/server HTTP/1.1\r\nHost: localhost\r\n" +
             b"".join(b"X-%d: a\r\n" % i for i in range(101)) + b"\r\n", 431),
            # A line that never ends is answered once the head's limit is passed, not read on.
            ("a header line that never ends",
             b"GET /v1/server HTTP/1.1\r\nHost: localhost\r\nX-A: " + b"a" * 200_000, 431),
            ("a body over its route's limit",
             (push + f"Content-Length: {1_048_577}\r\n\r\n").encode() + b"x" * 1_048_577, 413),
            ("a body far over any limit, not read",
             (push + f"Content-Length: {1 << 40}\r\n\r\n").encode() + b"x" * 65536, 413),
            # A chunked body is not read at all, however long it goes on.
            ("a chunked body", (push + "Transfer-Encoding: chunked\r\n\r\n").encode() +
             b"100000\r\n" + b"x" * 300_000, 411),
        ]
        for name, sent, status in cases:
            with self.subTest(name):
                with server.tls() as connection:
                    try:
                        connection.sendall(sent)
                    except (ConnectionError, ssl.SSLError):
                        pass  # refused before the rest was sent
                    self.assertEqual(read_answers(connection, 1), [status])
                    self.assertTrue(closed(connection, 30))
        # What was refused left the server serving.
        self.assertEqual(health(server), [200])

    def test_requests_sent_ahead_are_each_answered_in_order(self):
        server = Server(self)
        with server.tls() as connection:
            connection.sendall(HEALTH * 500 + b"GET /v1/nothing HTTP/1.1\r\nHost: localhost\r\n"
                               b"Connection: close\r\n\r\n")
            self.assertEqual(read_answers(connection, 502, timeout=30), [200] * 500 + [404])

    def test_a_head_request_is_answered_without_a_body(self):
        # A body after its head would be read as the start of the next request's answer.
        server = Server(self)
        with server.tls() as connection:
            connection.sendall(b"HEAD /v1/server HTTP/1.1\r\nHost: localhost\r\n\r\n" + HEALTH)
            data = read_until(connection, lambda data: data.count(b"\r\n\r\n") >= 2 and
                              data.rstrip().endswith(b"}"), 5)
        first, _, rest = data.partition(b"\r\n\r\n")
        self.assertEqual(first.split(b" ")[1], b"405", data)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 "), data)

    def test_the_benchmarks_echo_route_is_answered_only_when_asked_for(self):
        echo = (b"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                b"Content-Length: 2\r\n\r\n{}")
        for options, status in (((), 404), (("--benchmark-echo",), 200)):
            with self.subTest(options=options):
                server = Server(self, *options)
                with server.tls() as connection:
                    connection.sendall(echo)
                    self.assertEqual(read_answers(connection, 1), [status])


class Connections(unittest.TestCase):
    def test_idle_connections_do_not_keep_a_health_request_waiting(self):
        server = Server(self)
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for source in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
            for _ in range(100):
                idle.append(socket.create_connection(("127.0.0.1", server.port), timeout=10,
                                                     source_address=(source, 0)))
        for _ in range(3):
            self.assertEqual(health(server, timeout=30), [200])
        # Answered while every idle one still waits, not once their deadlines had cut them.
        watched = selectors.DefaultSelector()
        for connection in idle:
            watched.register(connection, selectors.EVENT_READ)
        self.assertEqual(watched.select(0), [], "idle connections were cut first")
        watched.close()

    def test_a_head_sent_slowly_is_cut_at_its_deadline(self):
        server = Server(self)
        with server.tls() as connection:
            connection.sendall(b"GET /v1/server HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
            started = time.monotonic()
            cut = False
            # One byte a second, as long as the server reads; its head deadline is 10 s.
            while not cut and time.monotonic() - started < 60:
                try:
                    connection.sendall(b"a")
                except (ConnectionError, ssl.SSLError, OSError):
                    cut = True
                    break
                cut = closed(connection, 1)
            self.assertTrue(cut, "read on past its deadline")
            self.assertGreater(time.monotonic() - started, 9.5, "cut before its deadline")

    def test_waiting_connections_opened_together_are_not_all_cut_together(self):
        # Each is cut past its deadline (10 s) at a moment of its own: clients cut in the same
        # instant would all come back at once, past what the listening queue holds.
        server = Server(self)

        def sending_nothing():
            return socket.create_connection(("127.0.0.1", server.port), timeout=30,
                                            source_address=("127.0.0.8", 0))

        def sending_a_head_slowly():
            connection = server.tls("127.0.0.9", timeout=30)
            connection.sendall(b"GET /v1/server HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
            return connection

        opened = []
        for name, open_one in [("sending nothing", sending_nothing),
                               ("sending a head slowly", sending_a_head_slowly)]:
            for _ in range(30):
                connection = open_one()
                self.addCleanup(connection.close)
                opened.append((name, time.monotonic(), connection))
        lasted = {name: [] for name, _, _ in opened}

        def wait(name, since, connection):
            if closed(connection, 60):
                lasted[name].append(time.monotonic() - since)

        waiting = [threading.Thread(target=wait, args=entry) for entry in opened]
        for thread in waiting:
            thread.start()
        for thread in waiting:
            thread.join()
        for name, times in lasted.items():
            with self.subTest(name):
                self.assertEqual(len(times), 30, "some were never cut")
                self.assertGreater(min(times), 9.5)
                self.assertGreater(max(times) - min(times), 1.0, sorted(times))

    def test_connections_past_what_it_can_hold_are_closed_at_once(self):
        # Closed as it comes, not left in the listening queue, where a client's next connection
        # would wait behind it (or be refused once the queue is full).
        # How many of `count` connections the server must close; 0: it holds them all.
        cases = [("the connection cap", ["--max-connections", "20"], None, 40, 20),
                 # Each connection is a descriptor: more than the process may open cannot all
                 # be held.
                 ("the descriptors the process may open", [], (256, 256), 300, 300 - 256),
                 # A soft limit is raised to the hard one, for the connections to fit.
                 ("a soft limit under the hard one", [], (256, 4096), 300, 0)]
        for name, options, descriptors, count, shed in cases:
            with self.subTest(name):
                server = Server(self, *options, descriptors=descriptors)
                held = []
                self.addCleanup(lambda: [s.close() for s in held])
                watched = selectors.DefaultSelector()
                for i in range(count):
                    held.append(socket.create_connection(
                        ("127.0.0.1", server.port), timeout=10,
                        source_address=(f"127.0.1.{i // 100 + 1}", 0)))
                    watched.register(held[-1], selectors.EVENT_READ, time.monotonic())
                # Those shed are cut before any could be cut for waiting; where none is shed,
                # a few seconds show that none is.
                give_up = time.monotonic() + (BEFORE_ANY_WAITING_DEADLINE if shed else 3)
                cut = 0
                while (cut < shed or not shed) and time.monotonic() < give_up:
                    for key, _ in watched.select(0.2):
                        watched.unregister(key.fileobj)
                        try:
                            ended = key.fileobj.recv(1) == b""
                        except ConnectionError:
                            ended = True
                        at_once = time.monotonic() < key.data + BEFORE_ANY_WAITING_DEADLINE
                        cut += ended and at_once
                watched.close()
                if shed:
                    self.assertGreaterEqual(cut, shed)
                else:
                    self.assertEqual(cut, 0)
                # The places come back as the held ones go.
                for connection in held:
                    connection.close()

                def served():
                    try:
                        return health(server) == [200]
                    except (ConnectionError, ssl.SSLError, OSError):
                        return False
                self.assertTrue(until(served), "no place came back")
                server.end()

    def test_connections_that_never_speak_make_room_for_one_that_does(self):
        # Near the cap, the connection that has waited longest without a TLS hello is closed:
        # connections that never speak cannot keep out a client that does.
        server = Server(self, "--max-connections", "40")
        first = time.monotonic()
        quiet = [socket.create_connection(("127.0.0.1", server.port), timeout=10,
                                          source_address=(f"127.0.2.{i // 20 + 1}", 0))
                 for i in range(40)]
        self.addCleanup(lambda: [s.close() for s in quiet])
        watched = selectors.DefaultSelector()
        for connection in quiet:
            watched.register(connection, selectors.EVENT_READ)
        # Cut to make room, not for waiting: before the first one's waiting deadline.
        give_up = first + BEFORE_ANY_WAITING_DEADLINE
        cut = 0
        while cut < 5 and time.monotonic() < give_up:
            for key, _ in watched.select(0.2):
                watched.unregister(key.fileobj)
                cut += time.monotonic() < give_up
        watched.close()
        self.assertGreaterEqual(cut, 5, "the oldest quiet ones are closed near the cap")
        for _ in range(3):
            self.assertEqual(health(server), [200])
        self.assertTrue(closed(quiet[0], max(0.1, give_up - time.monotonic())),
                        "the first to come is the first closed")

    def test_the_default_cap_fits_the_descriptors_and_one_asked_for_that_does_not_is_logged(self):
        for options, logged in (((), False), (("--max-connections", "20000"), True)):
            with self.subTest(options=options):
                server = Server(self, *options, descriptors=(1024, 1024))
                self.assertEqual(health(server), [200])
                server.end()
                self.assertEqual("fewer than --max-connections" in server.output, logged,
                                 server.output)

    def test_connections_from_one_address_are_capped_and_given_back(self):
        server = Server(self, "--connections-per-address", "3")
        held = [server.tls("127.0.0.6") for _ in range(3)]
        self.addCleanup(lambda: [s.close() for s in held])
        for connection in held:
            connection.sendall(HEALTH)
            self.assertEqual(read_answers(connection, 1), [200])
        with self.assertRaises((ConnectionError, ssl.SSLError, OSError)):
            with server.tls("127.0.0.6") as refused:
                refused.sendall(HEALTH)
                if not read_answers(refused, 1):
                    raise ConnectionError("closed")
        self.assertEqual(health(server, "127.0.0.7"), [200])
        held.pop().close()

        def given_back():
            try:
                return health(server, "127.0.0.6") == [200]
            except (ConnectionError, ssl.SSLError, OSError):
                return False
        self.assertTrue(until(given_back), "a closed connection's place was not given back")


class BodyBudget(unittest.TestCase):
    """Bodies are checked once whole: what they hold before their answers is one budget for
    the process, taken as their bytes come, never by the length they declare."""
    PUSH = (b"POST /v1/sync/push HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json"
            b"\r\nContent-Length: 1048576\r\n\r\n")

    def test_what_bodies_declare_holds_nothing_of_the_budget(self):
        server = Server(self, "--body-memory-bytes", str(8 << 20))
        # Twelve bodies of 1 MiB declared, 12 MiB, each begun: none is refused for its length.
        begun = []
        for _ in range(12):
            connection = server.tls()
            self.addCleanup(connection.close)
            connection.sendall(self.PUSH + b"x" * 100)
            begun.append(connection)
        for connection in begun:
            connection.sendall(b"x" * (1048576 - 100))
            statuses = read_answers(connection, 1)
            self.assertEqual(len(statuses), 1)
            self.assertNotEqual(statuses[0], 503)

    def test_bodies_past_the_budget_are_answered_503_and_their_room_comes_back(self):
        server = Server(self, "--body-memory-bytes", str(8 << 20))
        held = []
        for _ in range(10):
            connection = server.tls()
            self.addCleanup(connection.close)
            try:
                connection.sendall(self.PUSH + b"x" * (900 << 10))
            except (ConnectionError, ssl.SSLError):
                pass
            held.append(connection)
        # The first answer to come is a refusal, and the first body is still read on.
        heads, received = answered(held)
        self.assertTrue(heads, "ten bodies of 900 KiB are over 8 MiB")
        self.assertNotIn(held[0], heads, "the first is read on")
        self.assertTrue(received[heads[0]].startswith(b"HTTP/1.1 503 "), received[heads[0]])
        for connection in held:
            connection.close()

        def room_back():
            with server.tls() as connection:
                connection.sendall(self.PUSH + b"x" * 1048576)
                statuses = read_answers(connection, 1)
            return bool(statuses) and statuses[0] != 503
        self.assertTrue(until(room_back), "the budget did not come back")


class WorkPool(unittest.TestCase):
    def test_a_full_work_pool_answers_503_with_retry_after_at_once(self):
        client = Client.registered(fixture)
        server = Server(self, "--threads", "1", "--work-queue", "1")
        ready = fixture.ready
        socket_dir = ready["database"].split()[0].split("=", 1)[1]
        # The token table locked: a request that looks its token up waits for the lock.
        locker = subprocess.Popen(
            [os.path.join(ready["pgBin"], "psql"), "-X", "-q", "-A", "-t", "-d",
             f"host={socket_dir} dbname=kivosync user=kivosync"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (locker.poll() is None and locker.kill(), locker.wait()))
        locker.stdin.write("BEGIN;\nLOCK TABLE token IN ACCESS EXCLUSIVE MODE;\n"
                           "SELECT 'locked';\n")
        locker.stdin.flush()
        self.assertEqual(locker.stdout.readline().strip(), "locked")
        pull = (b"GET /v1/sync/pull?after=0 HTTP/1.1\r\nHost: localhost\r\n"
                b"Authorization: Bearer " + client.credentials["accessToken"].encode() +
                b"\r\n\r\n")
        def blocked():
            """Backends waiting for the lock: the request on the pool's one thread."""
            return subprocess.run(
                [os.path.join(ready["pgBin"], "psql"), "-X", "-q", "-A", "-t", "-d",
                 f"host={socket_dir} dbname=kivosync user=kivosync", "-c",
                 "SELECT count(*) FROM pg_locks WHERE NOT granted"],
                check=True, capture_output=True, text=True, timeout=30).stdout.strip()

        first = server.tls()
        self.addCleanup(first.close)
        first.sendall(pull)
        self.assertTrue(until(lambda: blocked() != "0"),
                        "the first request never reached the lock")
        # Two more: whichever comes second finds the queue's one place taken and is answered
        # at once, the other waits in the queue.
        later = [server.tls(), server.tls()]
        for connection in later:
            self.addCleanup(connection.close)
            connection.sendall(pull)
        # The other waits behind the lock the test holds: whatever comes first is the refusal.
        heads, received = answered(later)
        self.assertEqual(len(heads), 1, "one of the two is answered at once")
        refused = heads[0]
        answer = received[refused]
        head = answer.split(b"\r\n\r\n")[0].decode().lower().split("\r\n")
        self.assertTrue(head[0].startswith("http/1.1 503"), head)
        self.assertIn("retry-after: 1", head)
        locker.stdin.write("ROLLBACK;\n")
        locker.stdin.close()
        locker.wait(timeout=30)
        # Once the lock is gone the waiting ones are answered.
        for connection in [first] + [c for c in later if c is not refused]:
            self.assertEqual(len(read_answers(connection, 1, timeout=20)), 1)


class Certificates(unittest.TestCase):
    def test_sighup_serves_the_new_certificate_and_keeps_open_connections(self):
        folder = server_fixture.give_to_server_user(
            tempfile.mkdtemp(prefix="tls-", dir=fixture.folder))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        cert, key, _, second_cert, second_key = served_certificates(folder)
        server = Server(self, "--certificate", cert, "--key", key)
        before = presented_fingerprint(server.port)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        with context.wrap_socket(raw) as open_connection:
            open_connection.sendall(HEALTH)
            self.assertEqual(read_answers(open_connection, 1), [200])
            shutil.copy(second_cert, cert)
            shutil.copy(second_key, key)
            server.process.send_signal(signal.SIGHUP)
            self.assertTrue(until(lambda: presented_fingerprint(server.port) != before))
            open_connection.sendall(HEALTH)
            self.assertEqual(read_answers(open_connection, 1), [200])


class Answers(unittest.TestCase):
    def test_answers_are_not_cached_and_the_sign_in_page_asks_for_https_only(self):
        server = Server(self)
        with server.tls() as connection:
            connection.sendall(HEALTH + b"GET /auth HTTP/1.1\r\nHost: localhost\r\n"
                               b"Connection: close\r\n\r\n")
            connection.settimeout(10)
            data = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                data += chunk
        text = data.decode(errors="replace").lower()
        first, second = text.split("http/1.1 ", 2)[1:]
        self.assertIn("cache-control: no-store", first)
        self.assertNotIn("strict-transport-security", first)
        self.assertIn("strict-transport-security: max-age=31536000", second)

    def test_only_ecdhe_and_aead_suites_are_offered_in_tls_1_2(self):
        server = Server(self)
        for suite, taken in [("AES128-GCM-SHA256", False), ("ECDHE-RSA-AES128-SHA", False),
                             ("ECDHE-ECDSA-AES128-SHA", False),
                             ("ECDHE-ECDSA-AES128-GCM-SHA256", True)]:
            with self.subTest(suite):
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                context.maximum_version = ssl.TLSVersion.TLSv1_2
                context.set_ciphers(suite)
                raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                try:
                    with context.wrap_socket(raw):
                        agreed = True
                except ssl.SSLError:
                    agreed = False
                finally:
                    raw.close()
                self.assertEqual(agreed, taken)


class OwnCertificate(unittest.TestCase):
    def test_it_lasts_397_days_and_is_made_again_by_its_ca_near_its_end(self):
        import datetime
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        server = Server(self)
        tls_folder = os.path.join(server.folder, "data", "tls")
        with open(os.path.join(tls_folder, "server.pem"), "rb") as f:
            first = x509.load_pem_x509_certificate(f.read())
        self.assertLessEqual((first.not_valid_after - first.not_valid_before).days, 397)
        server.end()
        # The same certificate, but with 10 days left.
        with open(os.path.join(tls_folder, "ca.pem"), "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
        with open(os.path.join(tls_folder, "ca-key.pem"), "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), None)
        now = datetime.datetime.utcnow()
        builder = (x509.CertificateBuilder().subject_name(first.subject).issuer_name(ca.subject)
                   .public_key(first.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=387))
                   .not_valid_after(now + datetime.timedelta(days=10)))
        for extension in first.extensions:
            builder = builder.add_extension(extension.value, extension.critical)
        with open(os.path.join(tls_folder, "server.pem"), "wb") as f:
            f.write(builder.sign(ca_key, hashes.SHA256()).public_bytes(
                serialization.Encoding.PEM))
        restarted = subprocess.Popen(server_fixture.server_command(
            dict(fixture.ready, serverDataDir=os.path.join(server.folder, "data"))),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (restarted.poll() is None and restarted.kill(), restarted.wait()))
        ready = os.path.join(server.folder, "data", "server.json")
        deadline = time.monotonic() + 30
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(ready) as f:
            port = json.load(f)["port"]
        context = ssl.create_default_context(cafile=os.path.join(tls_folder, "ca.pem"))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as connection:
                renewed = x509.load_der_x509_certificate(connection.getpeercert(True))
        self.assertNotEqual(renewed.serial_number, first.serial_number)
        self.assertGreater((renewed.not_valid_after - now).days, 390)
        restarted.send_signal(signal.SIGTERM)
        restarted.wait(timeout=20)
        restarted.stdout.close()

    def test_a_secret_file_others_can_read_is_warned_of(self):
        folder = server_fixture.give_to_server_user(
            tempfile.mkdtemp(prefix="secret-", dir=fixture.folder))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        secret = os.path.join(folder, "database")
        with open(secret, "w") as f:
            f.write(fixture.ready["database"])
        for mode, warned in [(0o644, True), (0o600, False)]:
            with self.subTest(oct(mode)):
                os.chmod(secret, mode)
                if os.geteuid() == 0:
                    user = pwd.getpwnam(server_fixture.cluster_user())
                    os.chown(secret, user.pw_uid, user.pw_gid)
                data = server_fixture.give_to_server_user(os.path.join(folder, f"data{mode}"))
                process = subprocess.Popen(
                    [fixture.ready["server"], "run", "--data-dir", data, "--listen",
                     "127.0.0.1:0", "--database-file", secret],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 30
                while not os.path.exists(os.path.join(data, "server.json")) and \
                        time.monotonic() < deadline and process.poll() is None:
                    time.sleep(0.05)
                process.send_signal(signal.SIGTERM)
                _, errors = process.communicate(timeout=20)
                self.assertEqual(f"the secret file {secret} can be read by every user" in errors,
                                 warned, errors)


def owners(folder):
    """The owner of every file under the folder, by path."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            found[path] = os.lstat(path).st_uid
    return found


def process_uid(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Uid:"):
                return {int(value) for value in line.split()[1:]}


@unittest.skipUnless(os.geteuid() == 0, "started as root only")
class RootOnlyToBind(unittest.TestCase):
    def setUp(self):
        self.user = pwd.getpwnam(server_fixture.cluster_user())
        self.folder = tempfile.mkdtemp(prefix="root-", dir=fixture.folder)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def run_server(self, data, *options):
        return subprocess.run([fixture.ready["server"], "run", "--data-dir", data, "--listen",
                               "127.0.0.1:0", *options], capture_output=True, text=True,
                              timeout=60)

    def test_after_binding_it_runs_as_the_data_folders_owner(self):
        server = Server(self)
        self.assertEqual(process_uid(server.process.pid), {self.user.pw_uid})
        data = os.path.join(server.folder, "data")
        self.assertEqual({uid for uid in owners(data).values()}, {self.user.pw_uid})
        self.assertEqual(health(server), [200])

    def test_a_folder_of_roots_is_refused_and_left_as_it_was(self):
        data = os.path.join(self.folder, "data")
        os.makedirs(data)
        refused = self.run_server(data, "--database", fixture.ready["database"])
        self.assertEqual(refused.returncode, 1)
        self.assertIn(f"The data folder {data} belongs to root", refused.stderr)
        self.assertEqual(os.listdir(data), [])
        missing = self.run_server(os.path.join(self.folder, "none"))
        self.assertEqual(missing.returncode, 1)
        self.assertIn("does not exist", missing.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "none")))

    def test_root_on_the_folder_of_a_running_server_refuses_and_changes_no_owner(self):
        server = Server(self)
        data = os.path.join(server.folder, "data")
        before = owners(data)
        refused = self.run_server(data, "--database", fixture.ready["database"])
        self.assertEqual(refused.returncode, 1)
        self.assertIn(f"Another kivonotes-sync-server runs on the data folder {data} as "
                      f"{self.user.pw_name}", refused.stderr)
        command = subprocess.run([fixture.ready["server"], "accounts", "--data-dir", data],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(command.returncode, 1)
        self.assertIn(f"belongs to {self.user.pw_name}: run the command as "
                      f"{self.user.pw_name}", command.stderr)
        self.assertEqual(owners(data), before)
        self.assertEqual(health(server), [200])

    def test_a_dead_postmasters_leftovers_are_cleared_and_the_cluster_started(self):
        data = server_fixture.give_to_server_user(os.path.join(self.folder, "data"))
        first = subprocess.Popen([fixture.ready["server"], "run", "--data-dir", data, "--listen",
                                  "127.0.0.1:0"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (first.poll() is None and first.kill(), first.wait()))
        ready = os.path.join(data, "server.json")
        deadline = time.monotonic() + 90
        while not os.path.exists(ready) and time.monotonic() < deadline:
            self.assertIsNone(first.poll(), "the first server exited")
            time.sleep(0.1)
        pid_file = os.path.join(data, "postgres", "data", "postmaster.pid")
        with open(pid_file) as f:
            lines = f.read().split("\n")
        first.kill()
        first.wait()
        os.kill(int(lines[0]), signal.SIGKILL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and subprocess.run(
                ["pgrep", "-f", os.path.join(data, "postgres", "data")],
                capture_output=True).returncode == 0:
            time.sleep(0.1)
        # A pid file naming a zombie, as a killed postmaster nobody reaped leaves it.
        zombie = subprocess.Popen(["/bin/true"])
        time.sleep(0.5)
        self.addCleanup(zombie.wait)
        lines[0] = str(zombie.pid)
        with open(pid_file, "w") as f:
            f.write("\n".join(lines))
        os.remove(ready)
        second = Server.__new__(Server)
        second.process = subprocess.Popen(
            [fixture.ready["server"], "run", "--data-dir", data, "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(second.end)
        deadline = time.monotonic() + 90
        while not os.path.exists(ready):
            if second.process.poll() is not None or time.monotonic() > deadline:
                self.fail("the server did not start: " + second.process.stdout.read().decode())
            time.sleep(0.1)
        with open(ready) as f:
            second.port = json.load(f)["port"]
        second.context = ssl.create_default_context(
            cafile=os.path.join(data, "tls", "ca.pem"))
        self.assertEqual(health(second), [200])


if __name__ == "__main__":
    unittest.main()
