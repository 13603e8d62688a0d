"""The signed routes of the sync protocol: push, pull and acknowledge, the key bundle, the
devices of an account and device transfers. Each handler checks what it is sent the way the
client's own checks read, so that a client's mistake shows up as a refusal."""
import re

from . import limits, signing, wire
from .wire import ServiceError, field

MAX_PUSH_BYTES = 1_048_576
MAX_PAGE = 500
# A client refuses an answer above 4 MiB: a page ends before its changes would reach that, the
# room for its cursor kept, but always holds at least one.
MAX_PAGE_BYTES = 4_194_304 - 1024
MAX_INLINE_CIPHERTEXT = 262_144
MAX_BLOB_REFS = 1000
MAX_DEVICE_NAME_BYTES = 4096
ENTITY_TYPES = ("note", "attachment", "tagPreference", "setting", "externalRef", "keyBundle")
ENVELOPE_ALGORITHM = "HKDF-SHA256+AES-256-GCM+Ed25519"
CHALLENGE_KEYS = ("version", "accountId", "transferId", "expiresAt", "senderPublicKey",
                  "recipientPublicKey")


def _decoded_length(text):
    data = wire.b64url_decode(text)
    return None if data is None else len(data)


# Push, pull, acknowledge.

def mutation_record(value):
    """A pushed mutation checked by the wire rules, with its nine keys in their order; 400
    "invalid_mutation" at the first rule broken."""
    def check(ok):
        if not ok:
            raise ServiceError(400, "invalid_mutation")

    check(isinstance(value, dict))
    m = {key: field(value, key, kind, "invalid_mutation") for key, kind in (
        ("mutationId", "string"), ("entityType", "string"), ("entityId", "string"),
        ("parentRevision", "integer"), ("tombstone", "boolean"), ("payloadFormat", "integer"))}
    m["ciphertext"] = field(value, "ciphertext", "string", "invalid_mutation", optional=True)
    m["payloadRef"] = field(value, "payloadRef", "string", "invalid_mutation", optional=True)
    m["blobRefs"] = field(value, "blobRefs", "array", "invalid_mutation")
    check(wire.is_identifier(m["mutationId"]) and wire.is_identifier(m["entityId"]))
    check(m["entityType"] in ENTITY_TYPES)
    check(0 <= m["parentRevision"] <= wire.MAX_SAFE_INTEGER - 1)
    check(m["payloadFormat"] == 1)
    refs = m["blobRefs"]
    check(len(refs) <= MAX_BLOB_REFS and all(wire.is_hash(r) for r in refs))
    check(len(set(refs)) == len(refs))
    if m["ciphertext"] is not None:
        length = _decoded_length(m["ciphertext"])
        check(length is not None and length <= MAX_INLINE_CIPHERTEXT)
    if m["payloadRef"] is not None:
        check(wire.is_hash(m["payloadRef"]) and m["payloadRef"] in refs)
    if m["tombstone"]:
        # The ciphertext is the deletion's proof, sealed by a holder of the account's keys.
        check(not refs and m["ciphertext"] is not None and m["payloadRef"] is None)
    else:
        check((m["ciphertext"] is None) != (m["payloadRef"] is None))
    return m


def _result(mutation_id, status, entity=None, current=None):
    result = {"mutationId": mutation_id, "status": status}
    if entity is not None:
        result["entity"] = entity
    if current is not None:
        result["current"] = current
    return result


def _apply(tx, account_id, mutation, now):
    """The verdict on one mutation: the same mutation again is accepted again with the entity it
    made; a reused id with other content, a blob not committed, or a parent that is not the
    current revision is refused with the current entity."""
    text = wire.dump(mutation)
    digest = wire.sha256_hex(text)
    current = tx.entity(account_id, mutation["entityType"], mutation["entityId"])
    earlier = tx.mutation(account_id, mutation["mutationId"])
    if earlier is not None:
        if earlier[0] == digest:
            return _result(mutation["mutationId"], "accepted", earlier[1], current)
        return _result(mutation["mutationId"], "mutation_reused", current=current)
    for blob_hash in mutation["blobRefs"]:
        blob = tx.blob(account_id, blob_hash)
        if blob is None or not blob["committed"]:
            return _result(mutation["mutationId"], "missing_blob", current=current)
    if mutation["parentRevision"] != (current["revision"] if current else 0):
        return _result(mutation["mutationId"], "conflict", current=current)
    sequence = tx.next_sequence(account_id)
    if sequence > wire.MAX_SAFE_INTEGER:
        raise ServiceError(500, "sequence_exhausted")
    entity = tx.put_entity(account_id, mutation, text.decode("utf-8"),
                           mutation["parentRevision"] + 1, sequence, now)
    tx.record_mutation(account_id, mutation["mutationId"], digest, entity)
    return _result(mutation["mutationId"], "accepted", entity, entity)


def push(service, request, session):
    if len(request.body) > MAX_PUSH_BYTES:
        raise ServiceError(413, "payload_too_large")
    mutations = field(request.json(), "mutations", "array", "invalid_batch")
    if not 1 <= len(mutations) <= limits.MAX_MUTATIONS:
        raise ServiceError(400, "invalid_batch")
    mutations = [mutation_record(m) for m in mutations]
    if len({m["mutationId"] for m in mutations}) != len(mutations):
        raise ServiceError(400, "invalid_batch")
    now = wire.now_ms()
    with service.store.transaction() as tx:
        results = [_apply(tx, session.account_id, m, now) for m in mutations]
    return 200, [("Content-Type", "application/json")], _results_json(results)


def _results_json(results):
    """wire.dump({"results": results}), with each entity encoded once: an accepted mutation's
    result names the entity it made twice, as "entity" and as "current"."""
    texts = {}

    def once(value):
        if id(value) not in texts:
            texts[id(value)] = wire.dump(value)
        return texts[id(value)]

    items = [b"{" + b",".join(wire.dump(key) + b":" + (
        once(value) if key in ("entity", "current") else wire.dump(value))
        for key, value in result.items()) + b"}" for result in results]
    return b'{"results":[' + b",".join(items) + b"]}"


def _cursor(value):
    if value is None or not 0 <= value <= wire.MAX_SAFE_INTEGER:
        raise ServiceError(400, "invalid_cursor")
    return value


def pull(service, request, session):
    name, _, value = request.query.partition("=")
    after = _cursor(wire.parse_decimal(value) if name == "after" else None)
    with service.store.transaction() as tx:
        changes = tx.changes_after(session.account_id, after, MAX_PAGE + 1)
    page, size = [], 0
    for change in changes[:MAX_PAGE]:
        size += len(wire.dump(change)) + 1
        if page and size > MAX_PAGE_BYTES:
            break
        page.append(change)
    return {"changes": page, "cursor": page[-1]["sequence"] if page else after,
            "hasMore": len(changes) > len(page)}


def ack(service, request, session):
    cursor = _cursor(field(request.json(), "cursor", "integer", "invalid_cursor"))
    with service.store.transaction() as tx:
        if cursor > tx.account(session.account_id)["sequence"]:
            raise ServiceError(400, "invalid_cursor")
        tx.acknowledge(session.account_id, session.device_id, cursor)
    return {"ok": True}


# The key bundle.

def envelope_record(value, account_id):
    """An `AccountKeyEnvelope` of this account with its six keys in their order, its two
    signing members (both or neither) and, on a signed one, what binds it to its place (the
    revision it replaces, its locator's digest), or 400 "invalid_envelope"."""
    if not isinstance(value, dict):
        raise ServiceError(400, "invalid_envelope")
    envelope = {key: field(value, key, kind, "invalid_envelope") for key, kind in (
        ("version", "integer"), ("algorithm", "string"), ("accountId", "string"),
        ("wrappedMasterKey", "string"), ("wrappedVaultKey", "string"),
        ("recoveryPublicKey", "string"))}
    for key, kind in (("accountPublicKey", "string"), ("signature", "string"),
                      ("parentRevision", "integer"), ("recoveryLocatorDigest", "string")):
        member = field(value, key, kind, "invalid_envelope", optional=True)
        if member is not None:
            envelope[key] = member
    if (envelope["version"] != 1 or envelope["algorithm"] != ENVELOPE_ALGORITHM
            or envelope["accountId"] != account_id
            or _decoded_length(envelope["wrappedMasterKey"]) != 60
            or _decoded_length(envelope["wrappedVaultKey"]) != 60
            or _decoded_length(envelope["recoveryPublicKey"]) != 32
            or ("accountPublicKey" in envelope) != ("signature" in envelope)
            or "accountPublicKey" in envelope and (
                _decoded_length(envelope["accountPublicKey"]) != 32
                or _decoded_length(envelope["signature"]) != 64)
            or ("parentRevision" in envelope or "recoveryLocatorDigest" in envelope)
            and "signature" not in envelope
            or not 0 <= envelope.get("parentRevision", 0) <= wire.MAX_SAFE_INTEGER - 1
            or "recoveryLocatorDigest" in envelope
            and not re.fullmatch(r"[0-9a-f]{64}", envelope["recoveryLocatorDigest"])):
        raise ServiceError(400, "invalid_envelope")
    return envelope


def require_account_proof(service, tx, session, signature, text):
    """403 "account_key_required" unless `signature` is the account key's (the one its stored
    envelope names) over `text`: the device must hold the account's keys, not only a session."""
    bundle = tx.key_bundle(session.account_id)
    key = signing.envelope_key(bundle[0]) if bundle else None
    if key is None or not isinstance(signature, str) or not signing.verifies(key, signature, text):
        raise ServiceError(403, "account_key_required")


def fetch_keys(service, request, session):
    with service.store.transaction() as tx:
        bundle = tx.key_bundle(session.account_id)
    if bundle is None:
        raise ServiceError(404, "keys_not_initialized")
    return {"envelope": bundle[0], "revision": bundle[1]}


def store_keys(service, request, session):
    # A build from before declarations never holds a certificate: it is told to update before it
    # makes or replaces the account's keys.
    if signing.declared_protocol(request.headers) is None:
        with service.store.transaction() as tx:
            if not tx.certified(session.account_id, session.device_id):
                raise signing.outdated_app()
    body = request.json()
    envelope = envelope_record(field(body, "envelope", "object", "invalid_envelope"),
                               session.account_id)
    parent = field(body, "parentRevision", "integer", "invalid_revision")
    if not 0 <= parent <= wire.MAX_SAFE_INTEGER - 1:
        raise ServiceError(400, "invalid_revision")
    locator = field(body, "recoveryLocator", "string", optional=True)
    if locator is not None and _decoded_length(locator) != 32:
        raise ServiceError(400, "invalid_request")
    with service.store.transaction() as tx:
        bundle = tx.key_bundle(session.account_id)
        if parent != (bundle[1] if bundle else 0):
            raise ServiceError(409, "revision_conflict")
        # Over a stored envelope only a certified device stores; over one stored before
        # envelopes were signed, only a device that proves the recovery key it names signs
        # first.
        if bundle is not None:
            may = (tx.certified(session.account_id, session.device_id)
                   if signing.envelope_key(bundle[0]) is not None else signing.adoption_proven(
                       service.labels.account_proof, bundle[0], envelope,
                       body.get("recoverySignature")))
            if not may:
                raise ServiceError(403, "account_key_required")
        if not signing.may_replace(service.labels.account_proof, bundle[0] if bundle else None,
                                   envelope):
            raise ServiceError(403, "account_key_required")
        named = envelope.get("recoveryLocatorDigest")
        if locator is not None and named != wire.sha256_hex(locator.encode()):
            raise ServiceError(400, "recovery_locator_mismatch")
        # Signed for this very revision, and with the locator of its recovery key: an envelope
        # sent again, or another locator under it, is not taken.
        held = tx.recovery_locator_digest(session.account_id)
        fault = signing.place_fault(bundle[0] if bundle else None, held, envelope, parent)
        if fault is not None:
            raise ServiceError(409, fault)
        tx.store_key_bundle(session.account_id, envelope, parent + 1)
        if named is not None and named != held:
            if not tx.set_recovery_locator_digest(session.account_id, named):
                raise ServiceError(409, "recovery_locator_taken")
    return {"revision": parent + 1}


# Devices.

CERTIFICATE_KEYS = ("version", "accountId", "deviceId", "signingKey", "issuedAt")


def certify_device(service, request, session):
    """The device's certificate, signed with the account's key: verified once here against the
    key its stored envelope names, and kept. It must name this very device and its signing
    key."""
    body = request.json()
    certificate = field(body, "certificate", "object", "invalid_certificate")
    signature = field(body, "signature", "string", "invalid_certificate")
    with service.store.transaction() as tx:
        device = tx.device(session.account_id, session.device_id)
        if (set(CERTIFICATE_KEYS) - set(certificate) or certificate["version"] != 1
                or isinstance(certificate["issuedAt"], bool)
                or not isinstance(certificate["issuedAt"], int)
                or certificate["accountId"] != session.account_id
                or certificate["deviceId"] != session.device_id
                or certificate["signingKey"] != device["signing_key"]):
            raise ServiceError(400, "invalid_certificate")
        require_account_proof(service, tx, session, signature, signing.proof_text(
            service.labels.account_proof, "device", certificate))
        kept = dict(certificate, signature=signature)
        tx.certify_device(session.account_id, session.device_id, wire.dump(kept).decode())
    return {"ok": True}

def device_record(value):
    """The `Device` record of a begin or recovery request, or 400 "invalid_device"."""
    if not isinstance(value, dict):
        raise ServiceError(400, "invalid_device")
    device = {key: field(value, key, "string", "invalid_device") for key in (
        "deviceId", "signingKey", "transferKey", "encryptedName")}
    name = _decoded_length(device["encryptedName"])
    if (not wire.is_identifier(device["deviceId"]) or _decoded_length(device["signingKey"]) != 32
            or _decoded_length(device["transferKey"]) != 32 or name is None
            or name > MAX_DEVICE_NAME_BYTES):
        raise ServiceError(400, "invalid_device")
    return device


def device_info(row):
    info = {"id": row["id"], "encryptedName": row["encrypted_name"],
            "createdAt": row["created_at"], "lastSeen": row["last_seen"]}
    if row["revoked_at"] is not None:
        info["revokedAt"] = row["revoked_at"]
    return info


def devices(service, request, session):
    with service.store.transaction() as tx:
        return {"devices": [device_info(row) for row in tx.devices(session.account_id)]}


def rename_device(service, request, session):
    name = field(request.json(), "encryptedName", "string", "invalid_name")
    length = _decoded_length(name)
    if length is None or length > MAX_DEVICE_NAME_BYTES:
        raise ServiceError(400, "invalid_name")
    with service.store.transaction() as tx:
        tx.rename_device(session.account_id, session.device_id, name)
    return {"ok": True}


def revoke_device(service, request, session):
    body = request.json()
    device_id = field(body, "deviceId", "string")
    signature = field(body, "signature", "string", optional=True)
    with service.store.transaction() as tx:
        require_account_proof(service, tx, session, signature, signing.proof_text(
            service.labels.account_proof, "revocation",
            {"accountId": session.account_id, "deviceId": device_id}))
        if not wire.is_identifier(device_id) or tx.device(session.account_id, device_id) is None:
            raise ServiceError(404, "device_not_found")
        tx.revoke_device(session.account_id, device_id, wire.now_ms())
    return {"ok": True}


# WebAuthn's longest credential id.
MAX_PASSKEY_ID_BYTES = 1023


def passkeys(service, request, session):
    """The account's passkeys, and the one this device signed in with."""
    with service.store.transaction() as tx:
        listed = []
        for row in tx.passkeys(session.account_id):
            entry = {"id": row["id"], "createdAt": row["created_at"]}
            for key, column in (("lastUsed", "last_used"), ("madeOn", "made_on"),
                                ("codeDevice", "code_device")):
                if row[column] is not None:
                    entry[key] = row[column]
            listed.append(entry)
        out = {"passkeys": listed}
        own = tx.device_passkey(session.account_id, session.device_id)
        if own is not None:
            out["signedInWith"] = own
        return out


def remove_passkey(service, request, session):
    passkey_id = field(request.json(), "passkeyId", "string")
    length = _decoded_length(passkey_id)
    if not length or length > MAX_PASSKEY_ID_BYTES:
        raise ServiceError(400, "invalid_request")
    with service.store.transaction() as tx:
        if not tx.remove_passkey(session.account_id, passkey_id):
            raise ServiceError(404, "passkey_not_found")
    return {"ok": True}


# Device transfers: the receiving device starts one and polls; the sending device prepares a
# challenge and offers the sealed package.

def _transfer_id(body):
    transfer_id = field(body, "transferId", "string")
    if not wire.is_identifier(transfer_id):
        raise ServiceError(404, "transfer_not_found")
    return transfer_id


def _open_transfer(tx, session, transfer_id, now, receiver=None):
    """A transfer of the session's account that is not finished. receiver True: it must be the
    session device's own; False: it must be another device's."""
    transfer = tx.transfer(session.account_id, transfer_id)
    if transfer is None or transfer["finished"]:
        raise ServiceError(404, "transfer_not_found")
    if receiver is not None and (transfer["device_id"] == session.device_id) != receiver:
        raise ServiceError(404, "transfer_not_found")
    if transfer["expires_at"] <= now:
        raise ServiceError(410, "transfer_expired")
    return transfer


def _transfer_record(value, keys, code):
    if not isinstance(value, dict):
        raise ServiceError(400, code)
    return {key: field(value, key, "integer" if key in ("version", "expiresAt") else "string",
                       code) for key in keys}


def _check_for_transfer(record, transfer, code):
    if (record["version"] != 1 or record["accountId"] != transfer["account_id"]
            or record["recipientPublicKey"] != transfer["public_key"]
            or _decoded_length(record["senderPublicKey"]) != 32):
        raise ServiceError(400, code)


def start_transfer(service, request, session):
    public_key = field(request.json(), "publicKey", "string", "invalid_key")
    if _decoded_length(public_key) != 32:
        raise ServiceError(400, "invalid_key")
    now = wire.now_ms()
    transfer_id, expires_at = wire.uuid7(), now + limits.TRANSFER_MS
    with service.store.transaction() as tx:
        open_now = tx.open_transfers(session.account_id, now)
        own = [row for row in open_now if row["device_id"] == session.device_id]
        if (len(open_now) >= limits.MAX_OPEN_TRANSFERS
                or len(own) >= limits.MAX_OPEN_TRANSFERS_PER_DEVICE):
            raise ServiceError(409, "too_many_transfers")
        tx.create_transfer(transfer_id, session.account_id, session.device_id, public_key,
                           expires_at)
    return {"transferId": transfer_id, "accountId": session.account_id, "publicKey": public_key,
            "expiresAt": expires_at}


def pending_transfers(service, request, session):
    with service.store.transaction() as tx:
        rows = tx.open_transfers(session.account_id, wire.now_ms())
    return {"transfers": [{"transferId": row["id"], "accountId": row["account_id"],
                           "publicKey": row["public_key"], "expiresAt": row["expires_at"],
                           "deviceId": row["device_id"]}
                          for row in rows if row["device_id"] != session.device_id]}


def prepare_transfer(service, request, session):
    body = request.json()
    challenge = _transfer_record(field(body, "challenge", "object", "invalid_challenge"),
                                 CHALLENGE_KEYS, "invalid_challenge")
    with service.store.transaction() as tx:
        transfer = _open_transfer(tx, session, challenge["transferId"], wire.now_ms(),
                                  receiver=False)
        _check_for_transfer(challenge, transfer, "invalid_challenge")
        require_account_proof(service, tx, session, field(body, "signature", "string",
                                                          optional=True),
                              signing.proof_text(service.labels.account_proof,
                                                 "transfer-challenge", challenge))
        if challenge["expiresAt"] != transfer["expires_at"]:
            raise ServiceError(400, "invalid_challenge")
        tx.set_transfer(session.account_id, transfer["id"], "challenge", challenge)
    return {"ok": True}


def _relayed(service, request, session, column):
    """What the sending device left for the receiving one, its challenge or its package; 404
    "transfer_not_ready" until it has."""
    with service.store.transaction() as tx:
        transfer = _open_transfer(tx, session, _transfer_id(request.json()), wire.now_ms(),
                                  receiver=True)
    if transfer[column] is None:
        raise ServiceError(404, "transfer_not_ready")
    return {column: wire.json_value(transfer[column])}


def transfer_challenge(service, request, session):
    return _relayed(service, request, session, "challenge")


def offer_transfer(service, request, session):
    body = request.json()
    package = _transfer_record(field(body, "package", "object", "invalid_package"),
                               CHALLENGE_KEYS + ("wrappedMasterKey",), "invalid_package")
    with service.store.transaction() as tx:
        transfer = _open_transfer(tx, session, package["transferId"], wire.now_ms(),
                                  receiver=False)
        _check_for_transfer(package, transfer, "invalid_package")
        require_account_proof(service, tx, session, field(body, "signature", "string",
                                                          optional=True),
                              signing.proof_text(service.labels.account_proof,
                                                 "transfer-package", package))
        prepared = transfer["challenge"] and wire.json_value(transfer["challenge"])
        if (package["expiresAt"] > transfer["expires_at"]
                or _decoded_length(package["wrappedMasterKey"]) != 60
                or prepared and any(package[key] != prepared[key] for key in CHALLENGE_KEYS)):
            raise ServiceError(400, "invalid_package")
        tx.set_transfer(session.account_id, transfer["id"], "package", package)
    return {"ok": True}


def receive_transfer(service, request, session):
    return _relayed(service, request, session, "package")


def acknowledge_transfer(service, request, session):
    """The receiving device ends its own transfer; another device's is not its to end."""
    transfer_id = _transfer_id(request.json())
    with service.store.transaction() as tx:
        transfer = tx.transfer(session.account_id, transfer_id)
        if transfer is None or transfer["device_id"] != session.device_id:
            raise ServiceError(404, "transfer_not_found")
        tx.finish_transfer(session.account_id, transfer_id)
    return {"ok": True}
