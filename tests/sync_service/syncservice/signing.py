"""Request signatures and the recovery proof.

The labels come from the file generated at build time from the client's own header, so that the
service verifies exactly what the client signs."""
import hashlib
import json

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from . import limits, wire

# The header in which a signed request declares its app's protocol.
PROTOCOL_HEADER = "X-Morvelin-Protocol"


def declared_protocol(headers):
    """The protocol the request's app declares: None when it declares none (a build from before
    declarations), 0 for a value that is no protocol number."""
    text = headers.get(PROTOCOL_HEADER)
    if text is None:
        return None
    value = wire.parse_decimal(text)
    return 0 if value is None or len(text) > 9 else value


def outdated_app():
    """The one answer to an app older than this service serves."""
    return wire.ServiceError(426, "client_outdated", retry_after=limits.OUTDATED_APP_RETRY_AFTER)


# How far a request's time may be from the service's clock.


class Labels:
    def __init__(self, request, recovery, account_proof):
        self.request = request
        self.recovery = recovery
        self.account_proof = account_proof

    @classmethod
    def load(cls, path):
        with open(path, encoding="ascii") as f:
            labels = json.load(f)
        return cls(labels["request"], labels["recovery"], labels["accountProof"])


def signing_string(label, method, target, time_text, nonce, bearer, body):
    """The seven lines a device signs: label, method, path with query as sent, time, nonce, and
    the SHA-256 of the bearer token and of the body."""
    return "\n".join([label, method, target, time_text, nonce,
                      hashlib.sha256(bearer.encode("utf-8")).hexdigest(),
                      hashlib.sha256(body).hexdigest()]).encode("utf-8")


def recovery_message(label, account_id, flow_id, challenge, device):
    """The eight lines both recovery signatures cover."""
    return "\n".join([label, account_id, flow_id, challenge, device["deviceId"],
                      device["signingKey"], device["transferKey"],
                      hashlib.sha256(device["encryptedName"].encode("utf-8")).hexdigest()])


def verifies(public_key_text, signature_text, message):
    """Whether an 86-character base64url Ed25519 signature over `message` verifies with a
    32-byte public key given in base64url."""
    key = wire.b64url_decode(public_key_text)
    signature = wire.b64url_decode(signature_text) if len(signature_text or "") == 86 else None
    if key is None or len(key) != 32 or signature is None or len(signature) != 64:
        return False
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(signature, message)
    except InvalidSignature:
        return False
    return True


class SignedHeaders:
    """The signature headers of one request, checked for form; `bearer` is the token."""

    def __init__(self, headers):
        authorization = headers.get("Authorization") or ""
        if not authorization.startswith("Bearer "):
            raise wire.ServiceError(401, "invalid_token")
        self.bearer = authorization[len("Bearer "):]
        decoded = wire.b64url_decode(self.bearer)
        if decoded is None or len(decoded) != 32:
            raise wire.ServiceError(401, "invalid_token")
        self.time_text = headers.get("X-Morvelin-Time") or ""
        self.nonce = headers.get("X-Morvelin-Nonce") or ""
        self.signature = headers.get("X-Morvelin-Signature") or ""

    def check(self, label, method, target, body, public_key, now):
        """Refuses with 401 "invalid_signature" unless there is a time, the nonce is a version 7
        UUID and the signature verifies, and with 401 "clock_skew" and the service's time when the
        time is outside the allowed skew. True when the signature verifies but the time is off.
        The caller refuses a nonce seen before."""
        time_ms = wire.parse_decimal(self.time_text)
        if time_ms is None or not wire.is_uuid7(self.nonce):
            raise wire.ServiceError(401, "invalid_signature")
        skewed = abs(now - time_ms) > limits.MAX_CLOCK_SKEW_MS
        message = signing_string(label, method, target, self.time_text, self.nonce, self.bearer,
                                 body)
        if not verifies(public_key, self.signature, message):
            if skewed:
                raise wire.ServiceError(401, "clock_skew", {"serverTime": now})
            raise wire.ServiceError(401, "invalid_signature")
        # Signed rightly at a time too far off: the caller spends the nonce before refusing it,
        # so that the same bytes are never served later.
        return skewed


# The records that decide who can read or recover an account, signed with the account's signing
# key (derived from the master key, which the service never sees).

def proof_text(label, kind, record):
    """The text the account key signs: the label, the record's kind, a newline and the record
    without its signature as the sync JSON encoder writes it (keys sorted, no spaces)."""
    members = {key: value for key, value in record.items() if key != "signature"}
    return (label + kind + "\n" + json.dumps(members, sort_keys=True, separators=(",", ":"),
                                             ensure_ascii=False)).encode("utf-8")


def envelope_key(envelope):
    key = envelope.get("accountPublicKey") if isinstance(envelope, dict) else None
    return key if isinstance(key, str) else None


def signed_by(label, envelope, public_key):
    signature = envelope.get("signature")
    return (envelope_key(envelope) == public_key and isinstance(signature, str)
            and verifies(public_key, signature, proof_text(label, "envelope", envelope)))


def may_replace(label, current, new):
    """Every envelope is signed; the first names the account's key, every later one carries the
    same; over one stored before envelopes were signed only the same keys, signed, are taken."""
    key = envelope_key(new)
    if key is None or not signed_by(label, new, key):
        return False
    if current is None:
        return True
    held = envelope_key(current)
    if held is not None:
        return held == key
    return all(current[k] == new[k] for k in ("wrappedMasterKey", "wrappedVaultKey",
                                              "recoveryPublicKey"))


def adoption_proven(label, current, new, signature):
    """Whether `signature` is that of the recovery key `current` (an envelope stored before
    envelopes were signed) names over `new`'s adoption text: the service cannot tell an account
    key derived from the master key from one made up, but whoever holds the recovery key holds
    the keys."""
    key = current.get("recoveryPublicKey")
    return (isinstance(key, str) and isinstance(signature, str)
            and verifies(key, signature, proof_text(label, "adoption", new)))


def place_fault(current, held_locator, new, parent):
    """Why an envelope signed by the account's key is not stored at `parent`: "stale_envelope"
    when it does not name that revision as the one it replaces (an older one sent again),
    "recovery_locator_mismatch" when it names a locator other than the held one under the same
    recovery key; None when it may be stored."""
    if new.get("parentRevision") != parent or isinstance(new.get("parentRevision"), bool):
        return "stale_envelope"
    locator = new.get("recoveryLocatorDigest")
    same_recovery_key = current is not None and current.get("recoveryPublicKey") == new[
        "recoveryPublicKey"]
    if same_recovery_key and locator is not None and held_locator is not None \
            and locator != held_locator:
        return "recovery_locator_mismatch"
    return None

