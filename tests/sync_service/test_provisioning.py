"""The first account of an installation needs its setup code; later ones do not. Runs on a
service of its own, so that no other test's account comes first.

Needs KIVO_NODE and KIVO_SYNC_LABELS (set by CTest)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from reference_client import Client, Fixture

HERE = os.path.dirname(os.path.abspath(__file__))


def setUpModule():
    global fixture, parent
    parent = tempfile.mkdtemp(prefix="kivo-sync-provisioning-")
    folder = os.path.join(parent, "service")
    subprocess.run([sys.executable, os.path.join(HERE, "fixture.py"), "start", folder,
                    os.environ["KIVO_NODE"], os.environ["KIVO_SYNC_LABELS"]], check=True,
                   timeout=90, stdout=subprocess.DEVNULL)
    fixture = Fixture(folder)


def tearDownModule():
    subprocess.run([sys.executable, os.path.join(HERE, "fixture.py"), "stop", fixture.folder],
                   check=True, timeout=60)
    shutil.rmtree(parent, ignore_errors=True)


def begin(client, kind, token=None):
    record = {"kind": kind, "device": client.device.record()}
    if token is not None:
        record["provisioningToken"] = token
    return client.unsigned("/v1/auth/begin", record)


def register(client, token=None):
    response = begin(client, "register", token)
    assert response.status == 200, response
    flow = response.json()
    location = fixture.request("GET", f"/auth?flow={flow['flowId']}&auto=1").headers["Location"]
    code = location.rpartition("code=")[2]
    client.credentials = client.call("POST", "/v1/auth/exchange", {"code": code}, token=code)


def device_count():
    with fixture.database() as db:
        return db.execute("SELECT count(*) FROM device").fetchone()[0]


class SetupCode(unittest.TestCase):
    def test_only_the_first_account_needs_the_setup_code(self):
        first = Client(fixture)
        cases = [("no setup code", None), ("another setup code", "A" * 43)]
        for name, token in cases:
            with self.subTest(name):
                refused = begin(first, "register", token)
                self.assertEqual((refused.status, refused.json()),
                                 (403, {"error": "provisioning_required"}))
        unknown = begin(first, "login")
        self.assertEqual((unknown.status, unknown.json()), (404, {"error": "account_not_found"}))
        self.assertEqual(device_count(), 0)

        register(first, fixture.ready["provisioningToken"])
        self.assertEqual(device_count(), 1)
        second = Client(fixture)
        register(second)
        self.assertNotEqual(second.account_id, first.account_id)
        self.assertEqual(device_count(), 2)


if __name__ == "__main__":
    unittest.main()
