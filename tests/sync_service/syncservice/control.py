"""The control routes under /test/, for tests only: every one needs the control token of the
ready file in "X-Kivo-Control-Token", and none is reachable under /v1/."""
import os

from . import blobs, faults, limits, routes, wire
from .wire import ServiceError, field


def _account(tx, account_id):
    if not isinstance(account_id, str) or tx.account(account_id) is None:
        raise ServiceError(404, "account_not_found")


def _lifetime(body, key, default):
    value = field(body, key, "integer", optional=True)
    return default if value is None else value


def create_account(service, request, session):
    """A new account, before any sign-in: {accountId?, accessMs?, refreshMs?, envelope?} gives
    {accountId}. With an envelope the account starts with key bundle revision 1."""
    body = request.json()
    account_id = field(body, "accountId", "string", optional=True) or wire.uuid7()
    if not wire.is_identifier(account_id):
        raise ServiceError(400, "invalid_request")
    envelope = body.get("envelope")
    if envelope is not None:
        envelope = routes.envelope_record(envelope, account_id)
    with service.store.transaction() as tx:
        if tx.account(account_id) is not None:
            raise ServiceError(409, "account_exists")
        tx.create_account(account_id, wire.now_ms(), _lifetime(body, "accessMs", service.access_ms),
                          _lifetime(body, "refreshMs", service.refresh_ms))
        if envelope is not None:
            tx.store_key_bundle(account_id, envelope, 1)
        locator = field(body, "recoveryLocator", "string", optional=True)
        if locator is not None:
            tx.set_recovery_locator(account_id, locator)
    return {"accountId": account_id}


def register_device(service, request, session):
    """A device registered with a session, as if it had signed in: {accountId, deviceId,
    signingKey, transferKey, encryptedName?, certified?, signsFirst?} gives its
    `SyncCredentials`. It is certified, as the account's keys would leave it, unless
    `certified` is false (a device that only signed in); `signsFirst` stands for a device that
    held a session when the server was upgraded, on an account whose envelope is unsigned."""
    body = request.json()
    device = routes.device_record(dict(body, encryptedName=body.get("encryptedName", "AA")))
    now = wire.now_ms()
    with service.store.transaction() as tx:
        _account(tx, body.get("accountId"))
        known = tx.device(body["accountId"], device["deviceId"])
        if known is None and tx.device_count(body["accountId"]) >= limits.MAX_DEVICES:
            raise ServiceError(409, "too_many_devices")
        if not tx.put_device(body["accountId"], device, now):
            raise ServiceError(409, "device_exists")
        if field(body, "certified", "boolean", optional=True) is not False:
            tx.certify_device(body["accountId"], device["deviceId"], '{"test":"registered"}')
        if field(body, "signsFirst", "boolean", optional=True):
            tx.set_signs_first(body["accountId"], device["deviceId"])
        return tx.issue_session(body["accountId"], device["deviceId"], now)


def set_lifetimes(service, request, session):
    """{accountId, accessMs, refreshMs}: the lifetimes of the account's next tokens."""
    body = request.json()
    access, refresh = field(body, "accessMs", "integer"), field(body, "refreshMs", "integer")
    with service.store.transaction() as tx:
        _account(tx, body.get("accountId"))
        tx.set_lifetimes(body["accountId"], access, refresh)
    return {"ok": True}


def sign_in_as(service, request, session):
    """{deviceId, accountId}: logins and recoveries this device begins name this account, in
    place of the passkey a person would use."""
    body = request.json()
    device_id = field(body, "deviceId", "string")
    if not wire.is_identifier(device_id):
        raise ServiceError(400, "invalid_request")
    with service.store.transaction() as tx:
        _account(tx, body.get("accountId"))
        tx.set_passkey(device_id, body["accountId"])
    return {"ok": True}


def add_passkey(service, request, session):
    """{accountId, madeOn?, codeDevice?, lastUsed?, signedIn?}: a passkey of the account as the
    real service's ceremony would leave it, made on one device (by another's code), and the
    devices that signed in with it; gives {passkeyId}."""
    body = request.json()
    passkey_id = wire.b64url(os.urandom(16))
    with service.store.transaction() as tx:
        _account(tx, body.get("accountId"))
        tx.add_passkey(body["accountId"], passkey_id, wire.now_ms(),
                       field(body, "lastUsed", "integer", optional=True),
                       field(body, "madeOn", "string", optional=True),
                       field(body, "codeDevice", "string", optional=True))
        for device_id in body.get("signedIn", []):
            tx.set_device_passkey(body["accountId"], device_id, passkey_id)
    return {"passkeyId": passkey_id}


def expire(service, request, session):
    """{accountId, deviceId}: the device's access tokens expire now, so that its next request
    is answered 401 "session_expired"."""
    body = request.json()
    with service.store.transaction() as tx:
        if not tx.expire_access(body.get("accountId"), body.get("deviceId"), wire.now_ms()):
            raise ServiceError(404, "device_not_found")
    return {"ok": True}


def revoke(service, request, session):
    """{accountId, deviceId}: the account removes the device, as its owner does from another
    computer, so that its requests are refused from now on."""
    body = request.json()
    with service.store.transaction() as tx:
        if tx.device(body.get("accountId"), body.get("deviceId")) is None:
            raise ServiceError(404, "device_not_found")
        tx.revoke_device(body["accountId"], body["deviceId"], wire.now_ms())
    return {"ok": True}


def spent_long_ago(service, request, session):
    """{accountId, deviceId}: the device's spent refresh tokens count as spent an hour ago, past
    the grace in which a repeat still renews."""
    body = request.json()
    with service.store.transaction() as tx:
        tx.spent_long_ago(body.get("accountId"), body.get("deviceId"), 3_600_000)
    return {"ok": True}


def _path(body):
    path = field(body, "path", "string")
    if not path.startswith("/") or "?" in path:
        raise ServiceError(400, "invalid_request")
    return path


def script(service, request, session):
    """{path, count?, deviceId?, answer}: the next `count` requests of the path (only those of
    the device, if given) get `answer` instead of being handled (see faults.Answer)."""
    body = request.json()
    count = field(body, "count", "integer", optional=True) or 1
    if count < 1:
        raise ServiceError(400, "invalid_request")
    answer = faults.Answer(field(body, "answer", "object", "invalid_script"))
    service.faults.script(_path(body), field(body, "deviceId", "string", optional=True), count,
                          answer)
    return {"ok": True}


def hold(service, request, session):
    """{path, nth?, deviceId?}: the nth request of the path from now on (the next by default)
    waits, unhandled, until the hold is released; gives {holdId}."""
    body = request.json()
    nth = field(body, "nth", "integer", optional=True) or 1
    if nth < 1:
        raise ServiceError(400, "invalid_request")
    return {"holdId": service.faults.hold(_path(body), field(body, "deviceId", "string",
                                                               optional=True), nth)}


def wait_hold(service, request, session):
    """{holdId, timeoutMs?}: waits until the held request has arrived; gives {held}."""
    body = request.json()
    found = service.faults.find_hold(field(body, "holdId", "string"))
    timeout = field(body, "timeoutMs", "integer", optional=True) or 20_000
    return {"held": found.reached.wait(timeout / 1000)}


def release_hold(service, request, session):
    """{holdId, action}: "finish" handles the held request, "drop" closes its connection
    without an answer, "lose" handles it and then closes its connection without the answer."""
    body = request.json()
    action = field(body, "action", "string")
    if action not in ("finish", "drop", "lose"):
        raise ServiceError(400, "invalid_request")
    service.faults.release(field(body, "holdId", "string"), action)
    return {"ok": True}


def tamper(service, request, session):
    """{accountId, hash}: the stored object of a committed blob gets other bytes (its first byte
    changed), written through the object store, while the service still holds it as that
    hash."""
    body = request.json()
    blob_hash = field(body, "hash", "string")
    with service.store.transaction() as tx:
        _account(tx, body.get("accountId"))
        blob = tx.blob(body["accountId"], blob_hash)
    if blob is None or not blob["committed"]:
        raise ServiceError(404, "blob_not_found")
    key, (seconds, _) = f"{body['accountId']}/{blob_hash}", blobs.expiry()
    data = bytearray(service.objects.get(key, seconds))
    data[0] ^= 0xFF
    service.objects.put(key, bytes(data), seconds)
    return {"ok": True}


def requests(service, request, session):
    """GET /test/requests?after=<seq>: the requests received since, each {seq, method, path,
    headers, bodySha256, bodySize, deviceId, clientPort, status, receivedAt, answeredAt}, with
    secrets shown as their digest."""
    name, _, value = request.query.partition("=")
    after = wire.parse_decimal(value) if name == "after" else (0 if not request.query else None)
    if after is None:
        raise ServiceError(400, "invalid_request")
    return {"requests": service.faults.log.after(after)}


def echo(service, request, session):
    """The bare request: a POST answered {"ok":true} with no other work."""
    return {"ok": True}


ROUTES = {
    ("POST", "/test/accounts"): create_account,
    ("POST", "/test/devices"): register_device,
    ("POST", "/test/lifetimes"): set_lifetimes,
    ("POST", "/test/sign-in-as"): sign_in_as,
    ("POST", "/test/passkeys"): add_passkey,
    ("POST", "/test/expire"): expire,
    ("POST", "/test/revoke"): revoke,
    ("POST", "/test/spent-long-ago"): spent_long_ago,
    ("POST", "/test/script"): script,
    ("POST", "/test/hold"): hold,
    ("POST", "/test/hold/wait"): wait_hold,
    ("POST", "/test/hold/release"): release_hold,
    ("POST", "/test/tamper"): tamper,
    ("GET", "/test/requests"): requests,
    ("POST", "/test/echo"): echo,
}
