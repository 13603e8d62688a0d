"""The blob routes: presigned uploads (one PUT, or parts of 8 MiB) and downloads on the object
store, and the commit that checks what arrived before a mutation may refer to it.

A blob is the object "<account>/<hash>". The object store is reached outside the database lock:
hashing a large object must not stall the other tests' requests."""
import time

from . import wire
from .object_store import PART_SIZE, PRESIGN_SECONDS, part_count
from .wire import ServiceError, field

MAX_BLOB_BYTES = 263_192_576
MAX_ETAG_BYTES = 1024
OCTET_STREAM = "application/octet-stream"


def _key(session, blob_hash):
    return f"{session.account_id}/{blob_hash}"


def expiry():
    """The expiry of a URL handed out now: whole seconds for the object store, milliseconds on
    the wire."""
    seconds = int(time.time()) + PRESIGN_SECONDS
    return seconds, seconds * 1000


def _hash(body):
    blob_hash = field(body, "hash", "string", "invalid_hash")
    if not wire.is_hash(blob_hash):
        raise ServiceError(400, "invalid_hash")
    return blob_hash


def _blob(service, session, blob_hash):
    with service.store.transaction() as tx:
        blob = tx.blob(session.account_id, blob_hash)
    if blob is None:
        raise ServiceError(404, "blob_not_found")
    return blob


def prepare(service, request, session):
    body = request.json()
    blob_hash = _hash(body)
    size = field(body, "size", "integer", "invalid_size")
    if not 1 <= size <= MAX_BLOB_BYTES:
        raise ServiceError(400, "invalid_size")
    with service.store.transaction() as tx:
        blob = tx.blob(session.account_id, blob_hash)
    if blob is not None and blob["committed"]:
        return {"hash": blob_hash, "ready": True}
    seconds, expires_at = expiry()
    key = _key(session, blob_hash)
    if size <= PART_SIZE:
        with service.store.transaction() as tx:
            tx.put_blob(session.account_id, blob_hash, size, None)
        return {"hash": blob_hash, "ready": False, "mode": "single",
                "url": service.objects.presign("PUT", key, seconds, OCTET_STREAM),
                "headers": {"Content-Type": OCTET_STREAM, "Content-Length": str(size)},
                "expiresAt": expires_at}
    # An upload already under way goes on where the client left it.
    if blob is not None and blob["upload_id"] and blob["size"] == size:
        upload_id = blob["upload_id"]
    else:
        upload_id = service.objects.create_multipart(key, seconds)
        with service.store.transaction() as tx:
            tx.put_blob(session.account_id, blob_hash, size, upload_id)
    return {"hash": blob_hash, "ready": False, "mode": "multipart", "uploadId": upload_id,
            "partSize": PART_SIZE, "partCount": part_count(size)}


def part(service, request, session):
    body = request.json()
    blob_hash = _hash(body)
    number = field(body, "partNumber", "integer", "invalid_part")
    blob = _blob(service, session, blob_hash)
    if blob["committed"] or not blob["upload_id"]:
        raise ServiceError(404, "upload_not_found")
    if not 1 <= number <= part_count(blob["size"]):
        raise ServiceError(400, "invalid_part")
    length = min(PART_SIZE, blob["size"] - (number - 1) * PART_SIZE)
    seconds, expires_at = expiry()
    url = service.objects.presign("PUT", _key(session, blob_hash), seconds, OCTET_STREAM,
                                  [("partNumber", str(number)), ("uploadId", blob["upload_id"])])
    return {"url": url, "headers": {"Content-Type": OCTET_STREAM, "Content-Length": str(length)},
            "expiresAt": expires_at, "partNumber": number}


def _parts(value, count):
    """The (number, etag) list of a multipart commit: parts 1 to count in order."""
    if not isinstance(value, list) or len(value) != count:
        raise ServiceError(409, "multipart_incomplete")
    parts = []
    for number, entry in enumerate(value, 1):
        if not isinstance(entry, dict):
            raise ServiceError(400, "invalid_parts")
        given = field(entry, "partNumber", "integer", "invalid_parts")
        etag = field(entry, "etag", "string", "invalid_parts")
        if given != number:
            raise ServiceError(409, "multipart_incomplete")
        if not 1 <= len(etag.encode("utf-8")) <= MAX_ETAG_BYTES:
            raise ServiceError(400, "invalid_parts")
        parts.append((number, etag))
    return parts


def commit(service, request, session):
    """Checks the uploaded object (size, SHA-256, and for parts the ETag of each) before the
    blob counts as stored. An object that does not match is removed; a multipart upload that
    failed so must be started anew, which the client does after "multipart_incomplete"."""
    body = request.json()
    blob_hash = _hash(body)
    given = body.get("parts")
    blob = _blob(service, session, blob_hash)
    if blob["committed"]:
        return {"hash": blob_hash, "ready": True}
    key, (seconds, _) = _key(session, blob_hash), expiry()
    upload_id = blob["upload_id"]
    if upload_id is None:
        if given is not None:
            raise ServiceError(400, "invalid_parts")
        parts = None
    else:
        parts = _parts(given, part_count(blob["size"]))
        if not service.objects.complete_multipart(key, upload_id, parts, seconds):
            raise ServiceError(409, "multipart_incomplete")
    found = service.objects.digests(key, seconds)
    if found is None:
        raise ServiceError(409, "blob_not_uploaded")
    size, sha256, part_md5s = found
    parts_match = parts is None or [etag.strip('"') for _, etag in parts] == part_md5s
    if size != blob["size"] or sha256 != blob_hash or not parts_match:
        service.objects.delete(key, seconds)
        if upload_id is not None:
            with service.store.transaction() as tx:
                tx.set_upload(session.account_id, blob_hash, None)
        raise ServiceError(409, "multipart_incomplete" if upload_id and not parts_match
                           else "blob_mismatch")
    with service.store.transaction() as tx:
        tx.commit_blob(session.account_id, blob_hash)
    return {"hash": blob_hash, "ready": True}


def restart(service, request, session):
    """Drops a multipart upload that the object store no longer takes; the next prepare starts
    a new one."""
    body = request.json()
    blob_hash = _hash(body)
    upload_id = field(body, "uploadId", "string")
    blob = _blob(service, session, blob_hash)
    if blob["committed"]:
        return {"hash": blob_hash, "ready": True}
    if blob["upload_id"] == upload_id:
        with service.store.transaction() as tx:
            tx.set_upload(session.account_id, blob_hash, None)
    return {"hash": blob_hash, "ready": False}


def download(service, request, session):
    blob_hash = _hash(request.json())
    blob = _blob(service, session, blob_hash)
    if not blob["committed"]:
        raise ServiceError(404, "blob_not_found")
    seconds, expires_at = expiry()
    return {"url": service.objects.presign("GET", _key(session, blob_hash), seconds),
            "headers": {}, "expiresAt": expires_at, "size": blob["size"], "hash": blob_hash}
