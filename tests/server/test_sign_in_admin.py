"""The real server's recovery with the recovery key, its administration commands and where its
settings come from. Runs on the fixture "syncserver" (KIVO_SYNC_SERVER_DIR)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync_service"))
os.environ.setdefault("KIVO_SYNC_TARGET", "server")

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from reference_client import Client, Fixture, b64url, sample_envelope, sha256  # noqa: E402

USAGE = 64
NOT_FOUND = 2


def setUpModule():
    global fixture, checked_database
    fixture = Fixture()
    # The database that check-database reads is one of this file's own: other tests of the
    # fixture leave the shared one as no server would, on purpose (a revoked device that still
    # holds its tokens), and would make its answer depend on what ran before.
    psql("DROP DATABASE IF EXISTS admin_checks")
    psql("CREATE DATABASE admin_checks")
    checked_database = fixture.ready["database"].replace("dbname=kivosync", "dbname=admin_checks")
    made = server("create-installation", "--database", checked_database)
    assert made.returncode == 0, made.stdout + made.stderr


def tearDownModule():
    psql("DROP DATABASE IF EXISTS admin_checks")


def psql(sql):
    socket = fixture.ready["database"].split()[0].split("=", 1)[1]
    subprocess.run([os.path.join(fixture.ready["pgBin"], "psql"), "-X", "-q", "-v",
                    "ON_ERROR_STOP=1", "-d", f"host={socket} dbname=postgres user=kivosync",
                    "-c", sql], check=True, capture_output=True, text=True, timeout=60)


def server(*arguments, env=None):
    """The server binary with a clean environment of its settings."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("KIVONOTES_SYNC_")}
    environment.update(env or {})
    return subprocess.run([fixture.ready["server"], *arguments], capture_output=True, text=True,
                          timeout=120, env=environment)


def admin(*arguments, env=None):
    return server(*arguments, "--database", fixture.ready["database"], env=env)


class Recovery(unittest.TestCase):
    def setUp(self):
        self.recovery_key = Ed25519PrivateKey.generate()
        # What the device derives from the recovery key alone; the server finds the account by it.
        self.locator = b64url(os.urandom(32))
        self.owner = Client.registered(fixture)
        self.owner.call("POST", "/v1/keys", {
            "envelope": sample_envelope(self.owner.account_id, self.recovery_key,
                                        locator=self.locator),
            "parentRevision": 0, "recoveryLocator": self.locator})

    def challenge(self, client):
        fixture.recoveries_forgotten()
        response = client.unsigned("/v1/auth/recovery/begin", {"device": client.device.record(),
                                                               "recoveryLocator": self.locator})
        self.assertEqual(response.status, 200, response)
        return response.json()

    def proof(self, client, challenge, key=None):
        message = challenge["message"].encode()
        return {"flowId": challenge["flowId"],
                "signature": b64url((key or self.recovery_key).sign(message)),
                "deviceSignature": b64url(client.device.signing_key.sign(message))}

    def test_a_device_of_the_account_recovers_with_the_recovery_key(self):
        device = Client.registered(fixture, self.owner.account_id)
        challenge = self.challenge(device)
        record = device.device.record()
        # The envelope only after the proof.
        self.assertEqual(list(challenge), ["flowId", "accountId", "challenge", "message"])
        self.assertEqual(challenge["accountId"], self.owner.account_id)
        self.assertEqual(challenge["message"], "\n".join([
            fixture.labels["recovery"], self.owner.account_id, challenge["flowId"],
            challenge["challenge"], record["deviceId"], record["signingKey"],
            record["transferKey"], sha256(b"AA")]))
        response = device.unsigned("/v1/auth/recovery/finish", self.proof(device, challenge))
        self.assertEqual(response.status, 200, response)
        grant = response.json()
        self.assertEqual((grant["accountId"], grant["deviceId"]),
                         (self.owner.account_id, device.device.id))
        self.assertEqual(grant["envelope"]["accountId"], self.owner.account_id)
        self.assertEqual(grant["revision"], 1)
        code = grant["code"]
        exchanged = device.signed("POST", "/v1/auth/exchange", {"code": code}, token=code)
        self.assertEqual(exchanged.status, 200, exchanged)
        self.assertEqual(exchanged.json()["accountId"], self.owner.account_id)
        again = device.signed("POST", "/v1/auth/exchange", {"code": code}, token=code)
        self.assertEqual((again.status, again.json()), (401, {"error": "invalid_token"}))

    def test_a_proof_by_another_key_is_refused_and_spends_the_flow(self):
        device = Client.registered(fixture, self.owner.account_id)
        challenge = self.challenge(device)
        wrong = device.unsigned("/v1/auth/recovery/finish",
                                self.proof(device, challenge, Ed25519PrivateKey.generate()))
        self.assertEqual((wrong.status, wrong.json()), (401, {"error": "invalid_signature"}))
        right = device.unsigned("/v1/auth/recovery/finish", self.proof(device, challenge))
        self.assertEqual((right.status, right.json()), (404, {"error": "flow_not_found"}))


class AdminCommands(unittest.TestCase):
    def test_devices_revoke_and_delete_an_account(self):
        owner = Client.registered(fixture)
        other = Client.registered(fixture, owner.account_id)
        listed = admin("devices", owner.account_id)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(owner.device.id, listed.stdout)
        self.assertIn(other.device.id, listed.stdout)

        revoked = admin("revoke-device", owner.account_id, other.device.id)
        self.assertEqual(revoked.returncode, 0, revoked.stderr)
        answer = other.signed("GET", "/v1/devices")
        self.assertEqual((answer.status, answer.json()), (401, {"error": "invalid_token"}))
        self.assertRegex(admin("devices", owner.account_id).stdout,
                         other.device.id + r" .*\d{4}-\d\d-\d\dT\S+Z\n")

        refused = server("delete-account", owner.account_id, "--database",
                         fixture.ready["database"])
        self.assertEqual(refused.returncode, USAGE)
        self.assertIn("--yes", refused.stderr)
        deleted = admin("delete-account", owner.account_id, "--yes")
        self.assertEqual(deleted.returncode, 0, deleted.stderr)
        self.assertTrue(all(not rows for rows in fixture.rows(owner.account_id).values()))
        self.assertNotIn(owner.account_id, admin("accounts").stdout)

    def test_missing_accounts_and_devices_and_bad_command_lines(self):
        owner = Client.registered(fixture)
        for arguments, status, said in [
            (("devices", "0190a7a4-0000-7000-8000-000000000000"), NOT_FOUND, "no account"),
            (("revoke-device", owner.account_id, "no-such-device"), NOT_FOUND, "has no device"),
            (("devices",), USAGE, "an id is missing"),
            (("devices", "nonsense"), USAGE, '"nonsense" is no account id'),
            (("revoke-device", owner.account_id, "no/device"), USAGE, "is no device id"),
            (("accounts", "--listen", "127.0.0.1:1"), USAGE, "Unknown option"),
            (("setup-code", "extra"), USAGE, "Unexpected argument"),
            (("passkeys", "0190a7a4-0000-7000-8000-000000000000"), NOT_FOUND, "no account"),
            (("passkeys", owner.account_id, "--remove", "bm8tc3VjaA"), NOT_FOUND,
             "has no passkey"),
            (("devices", owner.account_id, "--remove", "bm8tc3VjaA"), USAGE, "Unknown option"),
            # The account named by --account as by its position, and only once.
            (("passkeys", "--account", "0190a7a4-0000-7000-8000-000000000000"), NOT_FOUND,
             "no account"),
            (("passkeys", "--account", owner.account_id, "--remove", "bm8tc3VjaA"), NOT_FOUND,
             "has no passkey"),
            (("passkeys", "--account", owner.account_id, owner.account_id), USAGE,
             "Unexpected argument"),
            (("passkeys", owner.account_id, "--account", owner.account_id), USAGE,
             "give it once"),
            (("devices", "--account", owner.account_id), USAGE, "Unknown option"),
        ]:
            with self.subTest(arguments=arguments):
                result = admin(*arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr)
        without = server("passkeys", owner.account_id, "--remove")
        self.assertEqual(without.returncode, USAGE)
        self.assertIn("--remove needs the id of a passkey", without.stderr)
        nameless = server("passkeys", "--account")
        self.assertEqual(nameless.returncode, USAGE)
        self.assertIn("--account needs the id of an account", nameless.stderr)

    def test_check_database_finds_it_sound(self):
        result = server("check-database", "--database", checked_database)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("The database is sound.", result.stdout)

    def test_every_command_has_its_help_and_the_program_lists_them(self):
        program = server("--help").stdout
        for command in ["run", "create-installation", "setup-code", "accounts", "devices",
                        "revoke-device", "passkeys", "delete-account", "check-database"]:
            with self.subTest(command=command):
                self.assertIn(f"  {command} ", program)
                own = server(command, "--help")
                self.assertEqual(own.returncode, 0)
                self.assertTrue(own.stdout.startswith(f"Usage: kivonotes-sync-server {command}"))


class Settings(unittest.TestCase):
    def test_the_command_line_wins_over_the_environment_and_that_over_the_file(self):
        folder = tempfile.mkdtemp(prefix="settings-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        config = os.path.join(folder, "server.conf")
        with open(config, "w") as f:
            f.write("# a comment\ndatabase = host=/nonexistent dbname=nothing\n")
        secret = os.path.join(folder, "database")
        with open(secret, "w") as f:
            f.write(checked_database + "\n")
        real = {"KIVONOTES_SYNC_DATABASE": checked_database}
        bogus = {"KIVONOTES_SYNC_DATABASE": "host=/nonexistent dbname=nothing"}
        for arguments, env, status in [
            (("--config", config), {}, 1),
            (("--config", config), real, 0),
            (("--config", config, "--database", checked_database), bogus, 0),
            (("--config", config, "--database-file", secret), {}, 0),
            ((), {**real, "KIVONOTES_SYNC_CONFIG": config}, 0),
        ]:
            with self.subTest(arguments=arguments, env=env):
                result = server("check-database", *arguments, env=env)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)

        with open(config, "w") as f:
            f.write("listen = 127.0.0.1:1\ncolour = blue\n")
        result = server("accounts", "--config", config)
        self.assertEqual(result.returncode, USAGE)
        self.assertIn(f"{config}:2: Unknown setting \"colour\"", result.stderr)
        # A configuration of its own, empty, so that only the environment speaks.
        empty = os.path.join(folder, "empty.conf")
        open(empty, "w").close()
        result = server("accounts", "--config", empty, env={"KIVONOTES_SYNC_THREADS": "many",
                                                            **real})
        self.assertEqual(result.returncode, USAGE)
        self.assertIn("KIVONOTES_SYNC_THREADS", result.stderr)


if __name__ == "__main__":
    unittest.main()
