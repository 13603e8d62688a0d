"""The real sync server beyond the contract tests: bad input changes nothing, two server processes
on one database stay consistent, a restarted PostgreSQL is answered 503 with Retry-After, the
certificate is read again on SIGHUP, a newer schema is refused, and the default runs a private
cluster of its own. Runs on the fixture "syncserver" (KIVO_SYNC_SERVER_DIR)."""
import json
import os
import shutil
import signal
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
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from reference_client import (Client, Fixture, Service, b64url, inline_mutation, now_ms,  # noqa: E402
                              proof_signature, sample_envelope, uuid7)

MAX_SAFE = 2**53 - 1


def setUpModule():
    global fixture
    fixture = Fixture()


def answer(response):
    return response.status, response.json()


def durable_rows(account_id):
    """The account's rows but for what every verified request writes: its spent nonce and its
    device's last-seen time."""
    rows = fixture.rows(account_id)
    rows.pop("nonce")
    for device in rows["device"]:
        device.pop("last_seen")
    return rows


def other_server(ready, folder, name, data_dir=None, port=0):
    """One more server process of the fixture's, on its database; gives a Service for it."""
    served = server_fixture.start_server(fixture.folder, ready, name=name, port=port,
                                         data_dir=data_dir or os.path.join(folder, name))
    return Service(dict(ready, url=served["url"], port=served["port"],
                        caFile=served["caFile"] or ready["caFile"])), served


def stop_pid(pid):
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)


class BadInput(unittest.TestCase):
    """Each bad request gets its error record and changes no row."""

    def test_every_bad_request_gets_its_error_and_changes_nothing(self):
        client = Client.registered(fixture)
        made = inline_mutation()
        client.call("POST", "/v1/sync/push", {"mutations": [made]})
        def raw(body):
            return dict(body=body)
        cases = [
            ("malformed JSON", "POST", "/v1/sync/push", raw(b'{"mutations": ['), 400,
             "invalid_json"),
            ("a repeated key", "POST", "/v1/sync/push",
             raw(b'{"mutations": [], "mutations": []}'), 400, "invalid_json"),
            ("a list, not an object", "POST", "/v1/sync/ack", raw(b"[1]"), 400, "invalid_json"),
            ("mutations as text", "POST", "/v1/sync/push", {"record": {"mutations": "x"}}, 400,
             "invalid_batch"),
            ("a revision as text", "POST", "/v1/sync/push",
             {"record": {"mutations": [dict(inline_mutation(), parentRevision="0")]}}, 400,
             "invalid_mutation"),
            ("a revision of 2^53 - 1", "POST", "/v1/sync/push",
             {"record": {"mutations": [inline_mutation(made["entityId"], MAX_SAFE)]}}, 400,
             "invalid_mutation"),
            ("a cursor of 2^53", "POST", "/v1/sync/ack", {"record": {"cursor": 2**53}}, 400,
             "invalid_cursor"),
            ("a cursor past the account's", "POST", "/v1/sync/ack", {"record": {"cursor": 2}},
             400, "invalid_cursor"),
            ("an envelope of another account", "POST", "/v1/keys",
             {"record": {"envelope": sample_envelope("another"), "parentRevision": 0}}, 400,
             "invalid_envelope"),
            ("a key revision of 2^53 - 1", "POST", "/v1/keys",
             {"record": {"envelope": sample_envelope(client.account_id),
                         "parentRevision": MAX_SAFE}}, 400, "invalid_revision"),
            ("a body over 1 MiB", "POST", "/v1/sync/push",
             raw(b'{"mutations": ["' + b"x" * 1_048_576 + b'"]}'), 413, "payload_too_large"),
            ("an unknown route", "POST", "/v1/sync/pushed", {"record": {}}, 404, "not_found"),
            ("a known route with another method", "GET", "/v1/sync/push", {}, 405,
             "method_not_allowed"),
            ("a GET with a body", "GET", "/v1/sync/pull?after=0", raw(b"{}"), 400,
             "unexpected_body"),
            ("a signature over another body", "POST", "/v1/sync/push",
             {"record": {"mutations": [inline_mutation()]},
              "sign_body": b'{"mutations": []}'}, 401, "invalid_signature"),
            ("a transfer of no one", "POST", "/v1/transfers/challenge",
             {"record": {"transferId": uuid7()}}, 404, "transfer_not_found"),
        ]
        for name, method, target, options, status, code in cases:
            with self.subTest(name):
                options = dict(options)
                record = options.pop("record", None)
                before = durable_rows(client.account_id)
                response = client.signed(method, target, record, **options)
                self.assertEqual(answer(response), (status, {"error": code}))
                self.assertEqual(durable_rows(client.account_id), before)
        self.assertEqual(client.call("GET", "/v1/sync/pull?after=0")["cursor"], 1)

    def test_the_wrong_media_type_and_a_chunked_body(self):
        client = Client.registered(fixture)
        body = json.dumps({"cursor": 0}).encode()
        for name, extra, status, code in [
                ("text/plain", [("Content-Type", "text/plain")], 415, "unsupported_media_type"),
                ("chunked", [("Content-Type", "application/json"),
                             ("Transfer-Encoding", "chunked")], 411, "length_required")]:
            with self.subTest(name):
                token = client.credentials["accessToken"]
                headers = [("Authorization", f"Bearer {token}")] + extra
                if name == "chunked":
                    body_sent = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
                    headers.append(("Content-Length", str(len(body_sent))))
                    headers = [h for h in headers if h[0] != "Content-Length"]
                    response = fixture.request("POST", "/v1/sync/ack", body_sent, headers)
                else:
                    response = fixture.request("POST", "/v1/sync/ack", body, headers)
                self.assertEqual(answer(response), (status, {"error": code}))

    def test_expired_and_revoked_sessions(self):
        client = Client.registered(fixture)
        other = Client.registered(fixture, client.account_id)
        fixture.expire(client.account_id, client.device.id)
        before = durable_rows(client.account_id)
        push = {"mutations": [inline_mutation()]}
        self.assertEqual(answer(client.signed("POST", "/v1/sync/push", push)),
                         (401, {"error": "session_expired"}))
        self.assertEqual(durable_rows(client.account_id), before)
        account_key = Ed25519PrivateKey.generate()
        other.call("POST", "/v1/keys", {"envelope": sample_envelope(
            client.account_id, account_key=account_key), "parentRevision": 0})
        other.call("POST", "/v1/devices/revoke", {
            "deviceId": client.device.id, "signature": proof_signature(
                account_key, "revocation",
                {"accountId": client.account_id, "deviceId": client.device.id})})
        before = durable_rows(client.account_id)
        refresh = client.credentials["refreshToken"]
        self.assertEqual(answer(client.signed("POST", "/v1/auth/refresh",
                                              {"refreshToken": refresh}, token=refresh)),
                         (401, {"error": "invalid_token"}), "revoking ends the device's tokens")
        self.assertEqual(durable_rows(client.account_id), before)

    def test_a_refresh_token_spent_at_once_leaves_one_session(self):
        # The token and its one repeat within the grace are answered, the second ending the pair
        # answered before it (the rows are locked in turn), the rest refused: however many
        # arrive at once, one pair stays good.
        client = Client.registered(fixture)
        refresh = client.credentials["refreshToken"]
        answers = []

        def renew():
            answers.append(client.signed("POST", "/v1/auth/refresh", {"refreshToken": refresh},
                                         token=refresh))
        threads = [threading.Thread(target=renew) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(response.status for response in answers), [200] * 2 + [401] * 4)
        pulls = [client.signed("GET", "/v1/sync/pull?after=0",
                               token=response.json()["accessToken"]).status
                 for response in answers if response.status == 200]
        self.assertEqual(sorted(pulls), [200, 401])

    def test_a_sequence_at_2_to_the_53_is_exhausted_and_changes_nothing(self):
        client = Client.registered(fixture)
        fixture.set_sequence(client.account_id, MAX_SAFE)
        before = durable_rows(client.account_id)
        push = {"mutations": [inline_mutation()]}
        nonce = uuid7()
        response = client.signed("POST", "/v1/sync/push", push, nonce=nonce)
        self.assertEqual(answer(response), (500, {"error": "sequence_exhausted"}))
        self.assertEqual(durable_rows(client.account_id), before)
        # The refusal undid the push's own part alone: its nonce stays spent.
        again = client.signed("POST", "/v1/sync/push", push, nonce=nonce)
        self.assertEqual(answer(again), (409, {"error": "replayed_request"}))


class TwoProcesses(unittest.TestCase):
    """Two server processes on one database: devices whose requests alternate between them
    converge, and concurrent pushes number the account's changes without gaps or repeats."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="second-", dir=fixture.folder)
        cls.second, cls.served = other_server(fixture.ready, cls.folder, "second")

    @classmethod
    def tearDownClass(cls):
        stop_pid(cls.served["pid"])
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_two_devices_alternating_between_the_servers_converge(self):
        a = Client.registered(fixture)
        b = Client(self.second, device=None)
        b.credentials = fixture.register_device(b.device.record(), a.account_id)
        entity = uuid7()
        revision, cursors = 0, {"a": 0, "b": 0}
        for step in range(20):
            client, name = (a, "a") if step % 2 == 0 else (b, "b")
            page = client.call("GET", f"/v1/sync/pull?after={cursors[name]}")
            for change in page["changes"]:
                revision = max(revision, change["revision"])
            cursors[name] = page["cursor"]
            mutation = inline_mutation(entity, revision, payload=f"step {step}".encode())
            result = client.call("POST", "/v1/sync/push", {"mutations": [mutation]})["results"][0]
            self.assertEqual(result["status"], "accepted", (step, result))
            revision = result["entity"]["revision"]
            client.call("POST", "/v1/sync/ack", {"cursor": result["entity"]["sequence"]})
        final = [c.call("GET", "/v1/sync/pull?after=0")["changes"] for c in (a, b)]
        self.assertEqual(final[0], final[1])
        self.assertEqual((final[0][0]["revision"], final[0][0]["sequence"]), (20, 20))

    def test_concurrent_pushes_on_both_servers_number_every_change_once(self):
        a = Client.registered(fixture)
        b = Client(self.second)
        b.credentials = fixture.register_device(b.device.record(), a.account_id)
        shared = uuid7()
        accepted, verdicts, lock = [], [], threading.Lock()

        def pushes(client, count):
            for i in range(count):
                batch = [inline_mutation(), inline_mutation(shared, 0)]
                results = client.call("POST", "/v1/sync/push", {"mutations": batch})["results"]
                with lock:
                    verdicts.append(results[1]["status"])
                    accepted.extend(r["entity"]["sequence"] for r in results
                                    if r["status"] == "accepted")
        threads = [threading.Thread(target=pushes, args=(c, 15)) for c in (a, b, a, b)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(verdicts.count("accepted"), 1, "one parent revision, one winner")
        self.assertEqual(sorted(accepted), list(range(1, len(accepted) + 1)))
        cursor, seen = 0, []
        while True:
            page = b.call("GET", f"/v1/sync/pull?after={cursor}")
            seen += [c["sequence"] for c in page["changes"]]
            cursor = page["cursor"]
            if not page["hasMore"]:
                break
        self.assertEqual(seen, sorted(set(seen)))
        self.assertEqual(seen[-1], len(accepted))


class DatabaseRestart(unittest.TestCase):
    def test_a_stopped_database_is_answered_503_with_retry_after_until_it_is_back(self):
        client = Client.registered(fixture)
        ready = fixture.ready
        server_fixture.pg(ready["pgUser"], "pg_ctl", "stop", "-D", ready["pgData"], "-m", "fast",
                          "-w", "-s")
        try:
            response = client.signed("POST", "/v1/sync/push", {"mutations": [inline_mutation()]})
            self.assertEqual(answer(response), (503, {"error": "service_unavailable"}))
            self.assertEqual(response.headers["Retry-After"], "1")
        finally:
            server_fixture.pg(ready["pgUser"], "pg_ctl", "start", "-D", ready["pgData"], "-l",
                              os.path.join(ready["pgFolder"], "postgres.log"), "-w", "-s")
        self.assertEqual(client.signed("GET", "/v1/sync/pull?after=0").status, 200)


def certificate_files(folder, name):
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files; gives the paths."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, name)])
    import datetime
    import ipaddress
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(hours=1))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.SubjectAlternativeName(
                       [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
                   .sign(key, hashes.SHA256()))
    cert = os.path.join(folder, name + ".pem")
    with open(cert, "wb") as f:
        f.write(certificate.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, name + "-key.pem"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert, os.path.join(folder, name + "-key.pem")


def served_certificates(folder):
    """Two certificates with their keys, the first copied to where the server is told to read
    them; gives (cert, key, first_cert, second_cert, second_key)."""
    first_cert, first_key = certificate_files(folder, "first")
    second_cert, second_key = certificate_files(folder, "second")
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server-key.pem")
    shutil.copy(first_cert, cert)
    shutil.copy(first_key, key)
    return cert, key, first_cert, second_cert, second_key


def presented_fingerprint(port):
    """The SHA-256 of the certificate a new connection to the port is shown."""
    import socket
    import ssl
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        with context.wrap_socket(sock) as tls:
            der = tls.getpeercert(binary_form=True)
    return x509.load_der_x509_certificate(der).fingerprint(hashes.SHA256())


class Certificates(unittest.TestCase):
    def test_sighup_reads_the_certificate_again_for_new_connections(self):
        folder = tempfile.mkdtemp(prefix="tls-", dir=fixture.folder)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        cert, key, first_cert, second_cert, second_key = served_certificates(folder)
        data = os.path.join(folder, "data")
        command = server_fixture.server_command(dict(fixture.ready, serverDataDir=data)) + [
            "--certificate", cert, "--key", key]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait()))
        ready_file = os.path.join(data, "server.json")
        deadline = time.monotonic() + 30
        while not os.path.exists(ready_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(ready_file) as f:
            served = json.load(f)
        self.assertIsNone(served["caFile"])
        first = x509.load_pem_x509_certificate(open(first_cert, "rb").read())
        second = x509.load_pem_x509_certificate(open(second_cert, "rb").read())
        self.assertEqual(presented_fingerprint(served["port"]), first.fingerprint(hashes.SHA256()))
        self.assertEqual(served["fingerprint"].replace(":", "").lower(),
                         first.fingerprint(hashes.SHA256()).hex())
        shutil.copy(second_cert, cert)
        shutil.copy(second_key, key)
        process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while (presented_fingerprint(served["port"]) != second.fingerprint(hashes.SHA256())
               and time.monotonic() < deadline):
            time.sleep(0.05)
        self.assertEqual(presented_fingerprint(served["port"]),
                         second.fingerprint(hashes.SHA256()))
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=20), 0)


def psql(sql, database="postgres"):
    ready = fixture.ready
    socket = ready["database"].split()[0].split("=", 1)[1]
    subprocess.run([os.path.join(ready["pgBin"], "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                    "-d", f"host={socket} dbname={database} user=kivosync", "-c", sql],
                   check=True, capture_output=True, timeout=60)


class Schema(unittest.TestCase):
    def test_a_schema_newer_than_the_server_is_refused(self):
        psql("CREATE DATABASE schema_test")
        self.addCleanup(psql, "DROP DATABASE schema_test")
        database = fixture.ready["database"].replace("dbname=kivosync", "dbname=schema_test")
        folder = server_fixture.give_to_server_user(
            tempfile.mkdtemp(prefix="schema-", dir=fixture.folder))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        command = [fixture.ready["server"], "run", "--data-dir", folder, "--listen",
                   "127.0.0.1:0", "--database", database]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(folder, "server.json")) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=20), 0)
        psql("INSERT INTO kivo_schema_migration VALUES (999, 'from a later server', 0)",
             "schema_test")
        refused = subprocess.run(command, capture_output=True, text=True, timeout=60)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("schema is version 999, newer than this server's", refused.stderr)


class Program(unittest.TestCase):
    def test_help_and_a_command_line_it_cannot_use(self):
        server = fixture.ready["server"]
        # A configuration of the test's own, empty: a bare command line would otherwise take
        # the system's, where the server's package is installed.
        folder = tempfile.mkdtemp(prefix="program-", dir=fixture.folder)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        config = os.path.join(folder, "server.conf")
        open(config, "w").close()
        environment = {k: v for k, v in os.environ.items() if not k.startswith("KIVONOTES_SYNC_")}
        shown = subprocess.run([server, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(shown.returncode, 0)
        self.assertIn("the sync server of Kivo Notes", shown.stdout)
        self.assertIn("--data-dir", shown.stdout)
        blobs = ["run", "--data-dir", os.path.join(folder, "data")]
        for arguments in (["serve"], ["run"], blobs + ["--port", "1"],
                          blobs + ["--blobs", "tape"], blobs + ["--blobs", "s3"],
                          blobs + ["--blobs", "s3", "--s3-endpoint", "https://s3.test:9000",
                                   "--s3-bucket", "b"],
                          blobs + ["--s3-connect-to", "127.0.0.1"],
                          blobs + ["--s3-signature", "v3"], blobs + ["--blob-host", "Bad_Host"],
                          blobs + ["--account-quota-bytes", "0"]):
            with self.subTest(arguments):
                refused = subprocess.run([server, *arguments, "--config", config],
                                         capture_output=True, text=True, timeout=30,
                                         env=environment)
                self.assertEqual(refused.returncode, 64)
                self.assertTrue(refused.stderr.startswith("kivonotes-sync-server: "))

    def test_without_a_database_it_runs_a_private_cluster_and_stops_it(self):
        data = server_fixture.private_data_dir(self, "kivo-sync-server-embedded-")
        folder = os.path.dirname(data)
        process = subprocess.Popen([fixture.ready["server"], "run", "--data-dir", data,
                                    "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait()))
        ready_file = os.path.join(data, "server.json")
        deadline = time.monotonic() + 90
        while not os.path.exists(ready_file) and time.monotonic() < deadline:
            if process.poll() is not None:
                self.fail(f"the server exited: {process.stdout.read()}")
            time.sleep(0.1)
        with open(ready_file) as f:
            served = json.load(f)
        self.assertTrue(served["privateDatabase"])
        service = Service(dict(fixture.ready, url=served["url"], port=served["port"],
                               caFile=served["caFile"]))
        self.assertEqual(answer(service.request("GET", "/v1/server"))[0], 200)
        pid_file = os.path.join(data, "postgres", "data", "postmaster.pid")
        self.assertTrue(os.path.exists(pid_file))
        process.send_signal(signal.SIGTERM)
        output, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, output)
        self.assertIn(served["url"], output)
        # The address it gives first is the one to type into the Sync tab: the one its sign-in
        # pages are on, which devices compare with the host they talk to.
        self.assertIn(f"Kivo Notes sync server on {served['publicUrl']} ", output)
        self.assertIn(f"sign-in page: {served['publicUrl']}/auth", output)
        self.assertIn(served["fingerprint"], output)
        self.assertIn(served["caFile"], output)
        self.assertFalse(os.path.exists(pid_file), "the private cluster is stopped")
        # The setup code's command as it works here: started as root, the server runs as the
        # folder's owner, and so must the command.
        user = server_fixture.cluster_user()
        self.assertIn("  registration: the first account only, with the setup code", output)
        self.assertIn("  no account yet: `" + (f"runuser -u {user} -- " if user else "")
                      + os.path.realpath(fixture.ready["server"]) + f" setup-code --data-dir "
                      f"{os.path.abspath(data)}` shows the setup code", output)

        # The hints of the administration commands name the data folder they were given. As
        # root they run as the folder's owner, as a root command on it is refused.
        def admin(*arguments):
            return subprocess.run(server_fixture.as_cluster_user(
                server_fixture.cluster_user(), [fixture.ready["server"], *arguments]),
                capture_output=True, text=True, timeout=120)
        self.assertEqual(admin("setup-code", "--data-dir", data).returncode, 0)
        again = admin("setup-code", "--data-dir", data)
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn(f"kivonotes-sync-server setup-code --renew --data-dir {data} makes a new "
                      "one.\n", again.stderr)
        fresh = server_fixture.give_to_server_user(os.path.join(folder, "fresh"))
        made = admin("create-installation", "--data-dir", fresh)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stdout, f"Made the installation. kivonotes-sync-server setup-code "
                                      f"--data-dir {fresh} shows the setup code that creates its "
                                      "first account.\n")


if __name__ == "__main__":
    unittest.main()
