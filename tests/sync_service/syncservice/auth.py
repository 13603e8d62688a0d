"""Sessions: sign-in and registration flows with their sign-in page, the exchange of a one-time
code for credentials, recovery with the recovery key's signature, and token renewal.

The passkey ceremony belongs to the real service. Here the sign-in page hands out the code at
once, and the account that a login names (the passkey's, on the real service) is the one a test
assigned to the device (/test/sign-in-as). A recovery names its account by the recovery key's
locator, or for a key bundle stored without one by the device's assigned account."""
import hmac
import html
import json
import os
import urllib.parse

from . import limits, routes, signing, wire
from .wire import ServiceError, field



def _body(request):
    if len(request.body) > limits.MAX_AUTH_BODY:
        raise ServiceError(413, "payload_too_large")
    return request.json()


def begin(service, request, session):
    body = _body(request)
    kind = field(body, "kind", "string")
    device = routes.device_record(field(body, "device", "object", "invalid_device"))
    token = field(body, "provisioningToken", "string", optional=True)
    now = wire.now_ms()
    flow_id = wire.random_token()
    with service.store.transaction() as tx:
        if kind == "register":
            # The installation's setup code guards only the first account.
            if tx.account_count() == 0 and not (token is not None and hmac.compare_digest(
                    token.encode(), service.provisioning_token.encode())):
                raise ServiceError(403, "provisioning_required")
            account_id = wire.uuid7()
        elif kind == "login":
            account_id = tx.passkey_account(device["deviceId"])
            if account_id is None:
                raise ServiceError(404, "account_not_found")
        else:
            raise ServiceError(400, "invalid_request")
        tx.create_flow(flow_id, kind, account_id, device, now + limits.FLOW_MS)
    out = {"flowId": flow_id}
    # A sign-in's account is the passkey's, known only after the page.
    if kind == "register":
        out["accountId"] = account_id
    return {**out, "url": f"{service.base_url}/auth?flow={flow_id}",
            "expiresAt": now + limits.FLOW_MS}


def _page(status, title, text, link=None):
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             f"<title>{html.escape(title)}</title></head><body>",
             f"<h1>{html.escape(title)}</h1>", f"<p>{html.escape(text)}</p>"]
    if link is not None:
        quoted = html.escape(link, quote=True)
        parts += [f'<p><a id="continue" href="{quoted}">Continue</a></p>',
                  "<script>document.getElementById('continue').click();</script>"]
    parts.append("</body></html>\n")
    return status, [("Content-Type", "text/html; charset=utf-8"),
                    ("Cache-Control", "no-store")], "\n".join(parts).encode("utf-8")


def sign_in_page(service, request, session):
    """GET /auth?flow=<id>: a page with one link, "Continue", that hands the flow's one-time
    code back to the application; with "&auto=1", a 303 to that link for a client that runs no
    script. Each visit makes a new code in place of the last."""
    try:
        query = urllib.parse.parse_qs(request.query, keep_blank_values=True,
                                      strict_parsing=True)
    except ValueError:
        query = {}
    flow_ids, auto = query.get("flow", []), query.get("auto", [])
    if len(flow_ids) != 1 or set(query) - {"flow", "auto"} or auto not in ([], ["1"]):
        return _page(400, "Sign-in link not valid", "This sign-in link is not complete.")
    now = wire.now_ms()
    code = wire.random_token()
    with service.store.transaction() as tx:
        flow = tx.flow(flow_ids[0])
        if flow is None or flow["kind"] == "recovery":
            return _page(404, "Sign-in not found", "There is no sign-in with this link.")
        if flow["expires_at"] <= now:
            return _page(410, "Sign-in expired", "This sign-in has expired. Start it again.")
        tx.set_flow_code(flow["id"], code)
    link = f"morvelin://sync-auth?flow={flow['id']}&code={code}"
    if auto:
        return 303, [("Location", link), ("Content-Type", "text/plain; charset=utf-8"),
                     ("Cache-Control", "no-store")], b"See Other\n"
    return _page(200, "Kivo Notes sync sign-in",
                 "This is the local test service of Kivo Notes sync. The passkey ceremony "
                 "belongs to the real sync service and does not happen here: continue to hand "
                 "the sign-in back to Kivo Notes.", link)


def exchange(service, request, session):
    """The one-time code, signed by the device of its flow, becomes that device's session."""
    code = field(_body(request), "code", "string")
    if code != request.headers.get("Authorization", "")[len("Bearer "):]:
        raise ServiceError(400, "invalid_request")
    now = wire.now_ms()
    with service.store.transaction() as tx:
        flow = tx.flow_by_code(code)
        if flow is None:
            raise ServiceError(401, "invalid_token")
        device, account_id = json.loads(flow["device"]), flow["account_id"]
        if flow["kind"] == "register" and tx.account(account_id) is None:
            tx.create_account(account_id, now, service.access_ms, service.refresh_ms)
        if tx.account(account_id) is None:
            raise ServiceError(404, "account_not_found")
        known = tx.device(account_id, device["deviceId"])
        if known is not None and known["revoked_at"] is not None:
            raise ServiceError(403, "device_revoked")
        if known is None and tx.device_count(account_id) >= limits.MAX_DEVICES:
            raise ServiceError(409, "too_many_devices")
        # A device the account knows signs in again only with its own key: anyone else who
        # read its id would end its sessions.
        if not tx.put_device(account_id, device, now):
            raise ServiceError(409, "device_exists")
        tx.delete_flow(flow["id"])
        return tx.issue_session(account_id, device["deviceId"], now)


def passkey_code(service, request, session):
    """A code for another computer's passkey. The passkey ceremony belongs to the real service:
    here the code is only made, of the same form, and kept nowhere."""
    alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
    letters = "".join(alphabet[b % 32] for b in os.urandom(12))
    return {"code": "-".join(letters[i:i + 4] for i in range(0, 12, 4)),
            "expiresAt": wire.now_ms() + 300_000}


def refresh(service, request, session):
    token = field(_body(request), "refreshToken", "string")
    if token != request.headers.get("Authorization", "")[len("Bearer "):]:
        raise ServiceError(400, "invalid_request")
    with service.store.transaction() as tx:
        return tx.renew_session(session.account_id, session.device_id, token, wire.now_ms(),
                                limits.REFRESH_GRACE_MS)


def recovery_begin(service, request, session):
    body = _body(request)
    device = routes.device_record(field(body, "device", "object", "invalid_device"))
    locator = field(body, "recoveryLocator", "string")
    if routes._decoded_length(locator) != 32:
        raise ServiceError(400, "invalid_request")
    now = wire.now_ms()
    flow_id, challenge = wire.random_token(), wire.random_token()
    with service.store.transaction() as tx:
        account_id = (tx.recovery_account(locator)
                      or tx.passkey_account(device["deviceId"]))
        if account_id is None:
            raise ServiceError(404, "account_not_found")
        bundle = tx.key_bundle(account_id)
        if bundle is None:
            raise ServiceError(409, "key_bundle_not_found")
        message = signing.recovery_message(service.labels.recovery, account_id, flow_id,
                                           challenge, device)
        tx.create_flow(flow_id, "recovery", account_id, device, now + limits.FLOW_MS, challenge,
                       message)
    return {"flowId": flow_id, "accountId": account_id, "challenge": challenge,
            "message": message}


def recovery_finish(service, request, session):
    """Both signatures over the recovery message: the recovery key's (the envelope's public key)
    and the device's. A flow whose proof fails is spent."""
    body = _body(request)
    flow_id = field(body, "flowId", "string")
    signature = field(body, "signature", "string")
    device_signature = field(body, "deviceSignature", "string")
    now = wire.now_ms()
    code = wire.random_token()
    with service.store.transaction() as tx:
        flow = tx.flow(flow_id)
        if flow is None or flow["kind"] != "recovery" or flow["code_digest"] is not None:
            raise ServiceError(404, "flow_not_found")
        if flow["expires_at"] <= now:
            raise ServiceError(410, "flow_expired")
        envelope, revision = tx.key_bundle(flow["account_id"])
        device = json.loads(flow["device"])
        message = flow["message"].encode("utf-8")
        proven = (signing.verifies(envelope["recoveryPublicKey"], signature, message)
                  and signing.verifies(device["signingKey"], device_signature, message))
        if proven:
            tx.set_flow_code(flow_id, code)
        else:
            tx.delete_flow(flow_id)
    if not proven:
        raise ServiceError(401, "invalid_signature")
    # The envelope only to the device that proved the key.
    return {"code": code, "accountId": flow["account_id"], "deviceId": device["deviceId"],
            "envelope": envelope, "revision": revision}
