"""The object store behind the blob routes: presigned URLs that work only unchanged, commits that
check what arrived, and objects that can be tampered with for the client's checks."""
import os
import unittest
import urllib.parse

from reference_client import Client, Fixture, inline_mutation, sha256

PART_SIZE = 8_388_608
OCTETS = [("Content-Type", "application/octet-stream")]


def setUpModule():
    global fixture
    fixture = Fixture()


def changed_query_byte(url, name):
    """The URL with one byte of one query value changed."""
    parts = urllib.parse.urlsplit(url)
    items = []
    for item in parts.query.split("&"):
        key, _, value = item.partition("=")
        if key == name:
            value = ("B" if value[0] != "B" else "C") + value[1:]
        items.append(f"{key}={value}")
    return urllib.parse.urlunsplit(parts._replace(query="&".join(items)))


class ObjectStore(unittest.TestCase):
    def setUp(self):
        self.client = Client.registered(fixture)

    def prepare(self, data):
        return self.client.call("POST", "/v1/blobs/prepare",
                                {"hash": sha256(data), "size": len(data)})

    def put(self, url, data, headers=OCTETS):
        return fixture.object_request("PUT", url, data, headers).status

    def download(self, blob):
        signed = self.client.call("POST", "/v1/blobs/download", {"hash": blob})
        response = fixture.object_request("GET", signed["url"])
        self.assertEqual(response.status, 200)
        return response.body

    def test_a_presigned_put_works_only_as_signed(self):
        data = os.urandom(1000)
        url = self.prepare(data)["url"]
        cases = [
            ("a changed signature", changed_query_byte(url, "Signature"), OCTETS),
            ("a changed expiry", changed_query_byte(url, "Expires"), OCTETS),
            ("a changed access key", changed_query_byte(url, "AWSAccessKeyId"), OCTETS),
            ("another content type", url, [("Content-Type", "text/plain")]),
            ("no signature at all", url.partition("?")[0], OCTETS),
        ]
        for name, changed, headers in cases:
            with self.subTest(name):
                self.assertEqual(self.put(changed, data, headers), 403)
        self.assertEqual(self.put(url, data), 200)

    def test_after_the_commit_the_object_holds_what_was_sent(self):
        data = os.urandom(4096)
        blob = sha256(data)
        self.assertEqual(self.put(self.prepare(data)["url"], data), 200)
        self.client.call("POST", "/v1/blobs/commit", {"hash": blob})
        self.assertEqual(self.download(blob), data)

    def test_a_tampered_object_no_longer_has_its_hash(self):
        data = os.urandom(4096)
        blob = sha256(data)
        self.assertEqual(self.put(self.prepare(data)["url"], data), 200)
        self.client.call("POST", "/v1/blobs/commit", {"hash": blob})
        fixture.control("/test/tamper", {"accountId": self.client.account_id, "hash": blob})
        tampered = self.download(blob)
        self.assertEqual(len(tampered), len(data))
        self.assertNotEqual(sha256(tampered), blob)

    def test_a_commit_checks_what_arrived(self):
        data = os.urandom(2048)
        blob = sha256(data)
        url = self.prepare(data)["url"]
        early = self.client.signed("POST", "/v1/blobs/commit", {"hash": blob})
        self.assertEqual((early.status, early.json()), (409, {"error": "blob_not_uploaded"}))
        self.assertEqual(self.put(url, os.urandom(2048)), 200)
        wrong = self.client.signed("POST", "/v1/blobs/commit", {"hash": blob})
        self.assertEqual((wrong.status, wrong.json()), (409, {"error": "blob_mismatch"}))
        pushed = self.client.call("POST", "/v1/sync/push",
                                  {"mutations": [inline_mutation(blob_refs=[blob])]})
        self.assertEqual(pushed["results"][0]["status"], "missing_blob")
        self.assertEqual(self.client.signed("POST", "/v1/blobs/download",
                                            {"hash": blob}).status, 404)

    def test_parts_whose_etags_do_not_match_must_start_again(self):
        data = os.urandom(PART_SIZE + 10)
        blob = sha256(data)
        upload = self.prepare(data)["uploadId"]
        parts = []
        for number, piece in ((1, data[:PART_SIZE]), (2, data[PART_SIZE:])):
            signed = self.client.call("POST", "/v1/blobs/part",
                                      {"hash": blob, "partNumber": number})
            response = fixture.object_request("PUT", signed["url"], piece,
                                              list(signed["headers"].items()))
            parts.append({"partNumber": number, "etag": response.headers["ETag"]})
        cases = [
            ("a part left out", parts[:1]),
            ("parts out of order", parts[::-1]),
        ]
        for name, given in cases:
            with self.subTest(name):
                refused = self.client.signed("POST", "/v1/blobs/commit",
                                             {"hash": blob, "parts": given})
                self.assertEqual((refused.status, refused.json()),
                                 (409, {"error": "multipart_incomplete"}))
        wrong_etag = [parts[0], dict(parts[1], etag='"' + "0" * 32 + '"')]
        refused = self.client.signed("POST", "/v1/blobs/commit",
                                     {"hash": blob, "parts": wrong_etag})
        self.assertEqual((refused.status, refused.json()),
                         (409, {"error": "multipart_incomplete"}))
        self.assertEqual(self.client.call("POST", "/v1/blobs/restart",
                                          {"hash": blob, "uploadId": upload}),
                         {"hash": blob, "ready": False})
        self.assertNotEqual(self.prepare(data)["uploadId"], upload)


if __name__ == "__main__":
    unittest.main()
