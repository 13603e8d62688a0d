"""The wire rules the service shares with its clients: identifiers, hashes, base64url, numbers,
version 7 UUIDs, and the JSON it reads and writes."""
import base64
import hashlib
import json
import os
import re
import time

MAX_SAFE_INTEGER = 2**53 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

_IDENTIFIER = re.compile(r"[A-Za-z0-9_-]{1,128}")
_HASH = re.compile(r"[0-9a-f]{64}")
_UUID7 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
_DECIMAL = re.compile(r"0|[1-9][0-9]*")


class ServiceError(Exception):
    """An answer other than success: the status and the code of the `Failure` body
    ({"error": code}), with the members of `extra` after it ("serverTime" of "clock_skew"), and
    a Retry-After in seconds where the client should come back."""

    def __init__(self, status, code, extra=None, retry_after=None):
        super().__init__(f"{status} {code}")
        self.status = status
        self.code = code
        self.extra = extra or {}
        self.retry_after = retry_after


def now_ms():
    return time.time_ns() // 1_000_000


def is_identifier(text):
    return isinstance(text, str) and _IDENTIFIER.fullmatch(text) is not None


def is_hash(text):
    return isinstance(text, str) and _HASH.fullmatch(text) is not None


def is_uuid7(text):
    return isinstance(text, str) and _UUID7.fullmatch(text) is not None


def parse_decimal(text):
    """The value of canonical decimal digits (no sign, no leading zeros), or None."""
    if not isinstance(text, str) or _DECIMAL.fullmatch(text) is None:
        return None
    return int(text)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    """The bytes of canonical unpadded base64url text, or None for anything else."""
    if not isinstance(text, str) or not text or not text.isascii():
        return None
    try:
        data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except ValueError:
        return None
    return data if b64url(data) == text else None


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def random_token():
    """A 32-byte random token in its wire form."""
    return b64url(os.urandom(32))


def uuid7():
    """A new version 7 UUID in lower case: 48 bits of milliseconds, then random bits."""
    value = (now_ms() & (2**48 - 1)) << 80 | int.from_bytes(os.urandom(10), "big")
    value = (value & ~(0xF << 76)) | (0x7 << 76)
    value = (value & ~(0x3 << 62)) | (0x2 << 62)
    text = f"{value:032x}"
    return f"{text[:8]}-{text[8:12]}-{text[12:16]}-{text[16:20]}-{text[20:]}"


def _no_duplicate_keys(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise ValueError(f"duplicate key {key!r}")
        obj[key] = value
    return obj


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_object(body):
    """A request body that must be one JSON object (no repeated key, no NaN)."""
    try:
        value = json.loads(body.decode("utf-8"), object_pairs_hook=_no_duplicate_keys,
                           parse_constant=_no_constant)
    except (UnicodeDecodeError, ValueError):
        raise ServiceError(400, "invalid_json")
    if not isinstance(value, dict):
        raise ServiceError(400, "invalid_json")
    return value


def json_value(text):
    """A JSON text the service wrote itself."""
    return json.loads(text)


def dump(value):
    """Compact JSON in the key order of the given dictionaries."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


_MISSING = object()


def field(obj, key, kind, code="invalid_request", optional=False):
    """obj[key] checked against a JSON type ("string", "integer", "boolean", "object", "array");
    a missing or mistyped member fails with 400 and `code`. An optional member may be absent or
    null and then gives None."""
    value = obj.get(key, _MISSING)
    if value is _MISSING or value is None:
        if optional:
            return None
        raise ServiceError(400, code)
    ok = {
        "string": lambda v: isinstance(v, str),
        "integer": lambda v: isinstance(v, int) and not isinstance(v, bool)
        and INT64_MIN <= v <= INT64_MAX,
        "boolean": lambda v: isinstance(v, bool),
        "object": lambda v: isinstance(v, dict),
        "array": lambda v: isinstance(v, list),
    }[kind](value)
    if not ok:
        raise ServiceError(400, code)
    return value
