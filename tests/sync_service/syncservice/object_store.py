"""The object store behind the service: s3rver on 127.0.0.1, one bucket named by its whole host
name. Clients get presigned version-2 URLs on that host without a port; they reach it through a
connect-to entry, and so does the service, which connects to 127.0.0.1 and names the host in SNI
and Host itself."""
import base64
import hashlib
import hmac
import http.client
import socket
import ssl
import urllib.parse
from xml.etree import ElementTree

OBJECT_HOST = "blobs.objects.kivo.test"
HOST_SUFFIX = ".objects.kivo.test"
# How long a presigned URL handed to a client stays valid.
PRESIGN_SECONDS = 900
PART_SIZE = 8_388_608
SERVICE_AGENT = "kivo-test-sync-service"


class ObjectStoreError(Exception):
    pass


class ObjectStore:
    def __init__(self, port, access_key_id, secret_access_key, ca_file):
        self.port = port
        self.access_key_id = access_key_id
        self.secret = secret_access_key.encode("utf-8")
        self.context = ssl.create_default_context(cafile=ca_file)

    def presign(self, method, key, expires, content_type="", subresources=()):
        """The URL of one request signed in the query (signature version 2). `subresources` are
        (name, value) pairs that belong to the signed resource, such as a part's number and
        upload id."""
        resource = f"/{OBJECT_HOST}/{key}"
        query = sorted(f"{name}={value}" if value else name for name, value in subresources)
        if query:
            resource += "?" + "&".join(query)
        string_to_sign = f"{method}\n\n{content_type}\n{expires}\n{resource}"
        signature = base64.b64encode(
            hmac.new(self.secret, string_to_sign.encode("utf-8"), hashlib.sha1).digest())
        params = list(subresources) + [("AWSAccessKeyId", self.access_key_id),
                                       ("Expires", str(expires)),
                                       ("Signature", signature.decode("ascii"))]
        return f"https://{OBJECT_HOST}/{key}?" + "&".join(
            f"{name}={urllib.parse.quote(value, safe='')}" if value else name
            for name, value in params)

    def request(self, method, url, body=b"", headers=(), sink=None):
        """Sends one request for a URL on the bucket host; gives status, headers and body. With
        `sink`, a successful answer's body is handed to it in pieces instead."""
        parts = urllib.parse.urlsplit(url)
        if parts.hostname != OBJECT_HOST or parts.port is not None:
            raise ObjectStoreError(f"not an object store URL: {parts.hostname}")
        target = parts.path + ("?" + parts.query if parts.query else "")
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        connection = http.client.HTTPSConnection(OBJECT_HOST, timeout=60, context=self.context)
        connection.sock = self.context.wrap_socket(sock, server_hostname=OBJECT_HOST)
        try:
            connection.putrequest(method, target)
            # The store's request log leaves the service's own requests out by this name.
            connection.putheader("User-Agent", SERVICE_AGENT)
            for name, value in headers:
                connection.putheader(name, value)
            if method in ("PUT", "POST"):
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body if method in ("PUT", "POST") else None)
            response = connection.getresponse()
            if sink is None or response.status != 200:
                return response.status, response.getheaders(), response.read()
            while piece := response.read(1 << 20):
                sink(piece)
            return response.status, response.getheaders(), b""
        finally:
            connection.close()

    def _signed(self, method, key, expires, body=b"", content_type="", subresources=()):
        headers = [("Content-Type", content_type)] if content_type else []
        return self.request(method, self.presign(method, key, expires, content_type,
                                                 subresources), body, headers)

    def get(self, key, expires):
        """The object's bytes, or None when there is none."""
        status, _, body = self._signed("GET", key, expires)
        if status == 404:
            return None
        if status != 200:
            raise ObjectStoreError(f"GET {key}: {status}")
        return body

    def digests(self, key, expires):
        """(size, SHA-256, MD5 of each part) of the object read once, or None when there is
        none; a part is PART_SIZE bytes, the last one the remainder."""
        whole, parts, state = hashlib.sha256(), [], {"size": 0, "part": hashlib.md5()}

        def take(piece):
            while piece:
                room = PART_SIZE - state["size"] % PART_SIZE
                chunk, piece = piece[:room], piece[room:]
                whole.update(chunk)
                state["part"].update(chunk)
                state["size"] += len(chunk)
                if state["size"] % PART_SIZE == 0:
                    parts.append(state["part"].hexdigest())
                    state["part"] = hashlib.md5()

        status, _, _ = self.request("GET", self.presign("GET", key, expires), sink=take)
        if status == 404:
            return None
        if status != 200:
            raise ObjectStoreError(f"GET {key}: {status}")
        if state["size"] % PART_SIZE:
            parts.append(state["part"].hexdigest())
        return state["size"], whole.hexdigest(), parts

    def put(self, key, data, expires):
        status, _, _ = self._signed("PUT", key, expires, data, "application/octet-stream")
        if status != 200:
            raise ObjectStoreError(f"PUT {key}: {status}")

    def delete(self, key, expires):
        status, _, _ = self._signed("DELETE", key, expires)
        if status not in (200, 204, 404):
            raise ObjectStoreError(f"DELETE {key}: {status}")

    def create_multipart(self, key, expires):
        """Starts a multipart upload of `key`; gives its upload id."""
        status, _, body = self._signed("POST", key, expires, b"", "application/octet-stream",
                                       [("uploads", "")])
        if status != 200:
            raise ObjectStoreError(f"starting an upload of {key}: {status}")
        upload_id = _find(ElementTree.fromstring(body), "UploadId")
        if not upload_id:
            raise ObjectStoreError(f"starting an upload of {key}: no upload id")
        return upload_id

    def complete_multipart(self, key, upload_id, parts, expires):
        """Joins the uploaded parts, given as (number, etag) pairs in order. Gives whether the
        store accepted them."""
        root = ElementTree.Element("CompleteMultipartUpload")
        for number, etag in parts:
            part = ElementTree.SubElement(root, "Part")
            ElementTree.SubElement(part, "PartNumber").text = str(number)
            ElementTree.SubElement(part, "ETag").text = etag
        status, _, _ = self._signed("POST", key, expires, ElementTree.tostring(root),
                                    "application/xml", [("uploadId", upload_id)])
        return status == 200


def _find(root, tag):
    for element in root.iter():
        if element.tag == tag or element.tag.endswith("}" + tag):
            return element.text
    return None


def part_count(size):
    return (size + PART_SIZE - 1) // PART_SIZE
