"""The service: its settings, the authentication of signed requests, and the table that sends
each method and path to its handler."""
import hmac
import json

from . import auth, blobs, control, limits, routes, signing, wire

# Lifetimes of new sessions unless a test sets others for its account.
ACCESS_MS = 15 * 60 * 1000
REFRESH_MS = 30 * 24 * 60 * 60 * 1000


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # path and query exactly as received: line 3 of the signing string
        self.path, _, self.query = target.partition("?")
        self.headers = headers
        self.body = body

    def json(self):
        return wire.parse_object(self.body)


class Session:
    """Who sent a signed request: an account and one of its devices."""

    def __init__(self, account_id, device_id):
        self.account_id = account_id
        self.device_id = device_id


# method, path -> handler, and what the request must carry: "access", "refresh" or "code" (a
# bearer token of that kind and a device signature), None (neither) or "control" (the control
# token). Handlers take the service, the request and the session (None for the last two).
ROUTES = {
    ("POST", "/v1/auth/begin"): (auth.begin, None),
    ("POST", "/v1/auth/exchange"): (auth.exchange, "code"),
    ("POST", "/v1/auth/refresh"): (auth.refresh, "refresh"),
    ("POST", "/v1/auth/recovery/begin"): (auth.recovery_begin, None),
    ("POST", "/v1/auth/recovery/finish"): (auth.recovery_finish, None),
    ("POST", "/v1/auth/passkey-code"): (auth.passkey_code, "access"),
    ("GET", "/auth"): (auth.sign_in_page, None),
    ("POST", "/v1/sync/push"): (routes.push, "access"),
    ("GET", "/v1/sync/pull"): (routes.pull, "access"),
    ("POST", "/v1/sync/ack"): (routes.ack, "access"),
    ("GET", "/v1/keys"): (routes.fetch_keys, "access"),
    ("POST", "/v1/keys"): (routes.store_keys, "access"),
    ("GET", "/v1/devices"): (routes.devices, "access"),
    ("POST", "/v1/devices/name"): (routes.rename_device, "access"),
    ("POST", "/v1/devices/revoke"): (routes.revoke_device, "access"),
    ("GET", "/v1/passkeys"): (routes.passkeys, "access"),
    ("POST", "/v1/passkeys/remove"): (routes.remove_passkey, "access"),
    ("POST", "/v1/blobs/prepare"): (blobs.prepare, "access"),
    ("POST", "/v1/blobs/part"): (blobs.part, "access"),
    ("POST", "/v1/blobs/commit"): (blobs.commit, "access"),
    ("POST", "/v1/blobs/restart"): (blobs.restart, "access"),
    ("POST", "/v1/blobs/download"): (blobs.download, "access"),
    ("GET", "/v1/transfers/pending"): (routes.pending_transfers, "access"),
    ("POST", "/v1/transfers/start"): (routes.start_transfer, "access"),
    ("POST", "/v1/transfers/prepare"): (routes.prepare_transfer, "access"),
    ("POST", "/v1/transfers/challenge"): (routes.transfer_challenge, "access"),
    ("POST", "/v1/transfers/offer"): (routes.offer_transfer, "access"),
    ("POST", "/v1/transfers/receive"): (routes.receive_transfer, "access"),
    ("POST", "/v1/transfers/ack"): (routes.acknowledge_transfer, "access"),
}
ROUTES.update({key: (handler, "control") for key, handler in control.ROUTES.items()})
ROUTES[("POST", "/v1/devices/certificate")] = (routes.certify_device, "access")
# The routes that change what the service keeps or who may use the account: taken only from a
# device the account's key certified (403 "account_key_required"), its nonce spent all the same.
# The key bundle's store checks its own rule.
ACCOUNT_KEY_ROUTES = {
    ("POST", "/v1/sync/push"), ("POST", "/v1/sync/ack"), ("POST", "/v1/auth/passkey-code"),
    ("POST", "/v1/devices/name"), ("POST", "/v1/devices/revoke"), ("POST", "/v1/blobs/prepare"),
    ("POST", "/v1/blobs/part"), ("POST", "/v1/blobs/commit"), ("POST", "/v1/blobs/restart"),
    ("POST", "/v1/transfers/prepare"), ("POST", "/v1/transfers/offer"),
    ("POST", "/v1/passkeys/remove"),
}


class Service:
    def __init__(self, store, labels, object_store, faults, base_url, control_token,
                 provisioning_token):
        self.store = store
        self.labels = labels
        self.objects = object_store
        self.faults = faults
        self.base_url = base_url
        self.control_token = control_token
        self.provisioning_token = provisioning_token
        self.access_ms = ACCESS_MS
        self.refresh_ms = REFRESH_MS

    def dispatch(self, request):
        """The answer to one request: (status, headers, body bytes)."""
        route = ROUTES.get((request.method, request.path))
        try:
            if route is None:
                allowed = list(dict.fromkeys(
                    method for method, path in ROUTES if path == request.path))
                if not allowed:
                    raise wire.ServiceError(404, "not_found")
                # A path served with other methods only (HEAD and OPTIONS among them): the
                # answer names them.
                return 405, [("Content-Type", "application/json"),
                             ("Allow", ", ".join(allowed))], wire.dump(
                                 {"error": "method_not_allowed"})
            handler, needs = route
            if needs == "control":
                given = request.headers.get("X-Kivo-Control-Token") or ""
                if not hmac.compare_digest(given.encode(), self.control_token.encode()):
                    raise wire.ServiceError(403, "control_token_required")
            if request.method == "GET" and request.body:
                raise wire.ServiceError(400, "unexpected_body")
            if request.method == "POST" and request.path != "/test/echo":
                media_type = (request.headers.get("Content-Type") or "").split(";")[0].strip()
                if media_type != "application/json":
                    raise wire.ServiceError(415, "unsupported_media_type")
            signed = needs not in (None, "control")
            declared = signing.declared_protocol(request.headers)
            if signed and declared is not None and declared < limits.OLDEST_APP_PROTOCOL:
                raise signing.outdated_app()
            session = self.authenticate(request, needs) if signed else None
            if (request.method, request.path) in ACCOUNT_KEY_ROUTES:
                with self.store.transaction() as tx:
                    if not tx.certified(session.account_id, session.device_id):
                        # An app that declares no protocol is of a build from before
                        # certificates, which never presents one: it is told to update.
                        if declared is None:
                            raise signing.outdated_app()
                        raise wire.ServiceError(403, "account_key_required")
            answer = handler(self, request, session)
        except wire.ServiceError as error:
            headers = [("Content-Type", "application/json")]
            if error.retry_after is not None:
                headers.append(("Retry-After", str(error.retry_after)))
            return error.status, headers, wire.dump({"error": error.code, **error.extra})
        if isinstance(answer, tuple):
            return answer
        return 200, [("Content-Type", "application/json")], wire.dump(answer)

    def authenticate(self, request, kind):
        """Checks a signed request: a bearer token of `kind`, and a signature of the device the
        token belongs to over this very request, at a time within the allowed skew, with a nonce
        never seen before. A request refused here changes nothing; an accepted one spends its
        nonce even when the token then turns out to be expired."""
        signed = signing.SignedHeaders(request.headers)
        now = wire.now_ms()
        with self.store.transaction() as tx:
            if kind == "code":
                flow = tx.flow_by_code(signed.bearer)
                if flow is None:
                    raise wire.ServiceError(401, "invalid_token")
                device = json.loads(flow["device"])
                account_id, device_id = flow["account_id"], device["deviceId"]
                public_key, expired = device["signingKey"], flow["expires_at"] <= now
                revoked = False
            else:
                token = tx.token(signed.bearer)
                if token is None or token["kind"] != kind or (
                        token["spent_at"] is not None
                        and now - token["spent_at"] > limits.REFRESH_GRACE_MS):
                    raise wire.ServiceError(401, "invalid_token")
                account_id, device_id = token["account_id"], token["device_id"]
                device = tx.device(account_id, device_id)
                public_key, expired = device["signing_key"], token["expires_at"] <= now
                revoked = device["revoked_at"] is not None
            skewed = signed.check(self.labels.request, request.method, request.target,
                                  request.body, public_key, now)
            if tx.nonce_seen(signed.nonce):
                # A repeat of a request rightly signed: no sign-in lost, a code of its own.
                raise wire.ServiceError(409, "replayed_request")
            tx.record_nonce(account_id, device_id, signed.nonce, now)
            if not expired and not revoked and kind != "code" and not skewed:
                tx.touch_device(account_id, device_id, now)
        if skewed:
            raise wire.ServiceError(401, "clock_skew", {"serverTime": now})
        if revoked:
            raise wire.ServiceError(401, "device_revoked")
        if expired:
            raise wire.ServiceError(401, {"access": "session_expired", "refresh": "refresh_expired",
                                          "code": "flow_expired"}[kind])
        return Session(account_id, device_id)

    def device_of(self, request):
        """The device a request comes from as far as it tells without being checked, for the
        list of requests and for scripts and holds meant for one device: the owner of its bearer
        token, or the device record in its body."""
        authorization = request.headers.get("Authorization") or ""
        with self.store.transaction() as tx:
            if authorization.startswith("Bearer "):
                bearer = authorization[len("Bearer "):]
                token = tx.token(bearer)
                if token is not None:
                    return token["device_id"]
                flow = tx.flow_by_code(bearer)
                if flow is not None:
                    return json.loads(flow["device"])["deviceId"]
            try:
                body = wire.parse_object(request.body) if request.body else {}
            except wire.ServiceError:
                return None
            device = body.get("device")
            if isinstance(device, dict) and wire.is_identifier(device.get("deviceId")):
                return device["deviceId"]
            flow = tx.flow(body["flowId"]) if isinstance(body.get("flowId"), str) else None
            return None if flow is None else json.loads(flow["device"])["deviceId"]
