"""What tests tell the service to do besides its normal work, and what they read back: scripted
answers, held requests and the list of requests received. All of it lives in memory only: it is
the tests' view of the service, not the service's state."""
import hashlib
import itertools
import threading
import time

from . import wire

# Headers whose values are secrets: the list of requests shows a digest in their place.
_SECRET_HEADERS = {"authorization", "x-kivo-control-token"}


def _now_ms():
    """The computer's monotonic clock (CLOCK_MONOTONIC) in milliseconds, the clock a client on
    this computer times its own steps with."""
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000.0


class RequestLog:
    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []
        self._numbers = itertools.count(1)

    def record(self, method, target, headers, body, device_id, client_port):
        shown = []
        for name, value in headers.items():
            if name.lower() in _SECRET_HEADERS:
                scheme, _, secret = value.rpartition(" ")
                value = (scheme + " " if scheme else "") + "sha256=" + wire.sha256_hex(
                    secret.encode("utf-8"))
            shown.append([name, value])
        entry = {"seq": next(self._numbers), "method": method, "path": target, "headers": shown,
                 "bodySha256": hashlib.sha256(body).hexdigest(), "bodySize": len(body),
                 "deviceId": device_id, "clientPort": client_port, "status": None,
                 "receivedAt": _now_ms(), "answeredAt": None}
        with self._lock:
            self._entries.append(entry)
        return entry

    def answered(self, entry, status):
        with self._lock:
            entry["status"] = status
            entry["answeredAt"] = _now_ms()

    def after(self, seq):
        with self._lock:
            return [dict(entry) for entry in self._entries if entry["seq"] > seq]


class Answer:
    """A scripted answer: status, optional `Failure` code, Retry-After text, Location, a JSON
    body or an HTML page, padded to an exact size, sent with or without Content-Length."""

    def __init__(self, spec):
        self.status = wire.field(spec, "status", "integer", "invalid_script")
        if not 200 <= self.status <= 599:
            raise wire.ServiceError(400, "invalid_script")
        self.error = wire.field(spec, "error", "string", "invalid_script", optional=True)
        self.retry_after = wire.field(spec, "retryAfter", "string", "invalid_script",
                                      optional=True)
        self.location = wire.field(spec, "location", "string", "invalid_script", optional=True)
        html = wire.field(spec, "html", "boolean", "invalid_script", optional=True)
        body = wire.field(spec, "body", "object", "invalid_script", optional=True)
        size = wire.field(spec, "size", "integer", "invalid_script", optional=True)
        length = wire.field(spec, "contentLength", "boolean", "invalid_script", optional=True)
        self.content_length = length is not False
        for text in (self.retry_after, self.location):
            if text is not None and any(c in text for c in "\r\n"):
                raise wire.ServiceError(400, "invalid_script")
        if html:
            self.content_type = "text/html; charset=utf-8"
            self.body = _page(self.status, size)
        else:
            self.content_type = "application/json"
            if body is None:
                body = {"error": self.error} if self.error is not None else {}
            self.body = _padded(body, size)

    def headers(self):
        headers = [("Content-Type", self.content_type)]
        if self.retry_after is not None:
            headers.append(("Retry-After", self.retry_after))
        if self.location is not None:
            headers.append(("Location", self.location))
        return headers


def _page(status, size):
    head = f"<!DOCTYPE html>\n<html><head><title>{status}</title></head><body><p>"
    tail = "</p></body></html>\n"
    filler = "Error " + str(status)
    if size is not None:
        if size < len(head) + len(tail):
            raise wire.ServiceError(400, "invalid_script")
        filler = (filler + " " * size)[:size - len(head) - len(tail)]
    return (head + filler + tail).encode("ascii")


def _padded(body, size):
    plain = wire.dump(body)
    if size is None or size == len(plain):
        return plain
    need = size - len(wire.dump(dict(body, pad="")))
    if need < 0:
        raise wire.ServiceError(400, "invalid_script")
    return wire.dump(dict(body, pad="x" * need))


class _Script:
    def __init__(self, path, device_id, count, answer):
        self.path, self.device_id, self.remaining, self.answer = path, device_id, count, answer


def _covers(pattern, path):
    """A hold's path names one path, or with a closing "/*" every path below that folder (a
    crash test counts the requests of a whole sync run)."""
    if pattern.endswith("/*"):
        return path.startswith(pattern[:-1])
    return pattern == path


class Hold:
    def __init__(self, hold_id, path, device_id, nth):
        self.id, self.path, self.device_id, self.nth = hold_id, path, device_id, nth
        self.seen = 0
        self.reached = threading.Event()
        self.released = threading.Event()
        self.action = None


class Faults:
    def __init__(self):
        self._lock = threading.Lock()
        self._scripts = []
        self._holds = {}
        self._ids = itertools.count(1)
        self.log = RequestLog()

    def script(self, path, device_id, count, answer):
        with self._lock:
            self._scripts.append(_Script(path, device_id, count, answer))

    def take_script(self, path, device_id):
        """The scripted answer for this request, if one is left for its path and device."""
        with self._lock:
            for script in self._scripts:
                if script.path == path and script.device_id in (None, device_id):
                    script.remaining -= 1
                    if script.remaining == 0:
                        self._scripts.remove(script)
                    return script.answer
        return None

    def hold(self, path, device_id, nth):
        with self._lock:
            hold = Hold(f"hold-{next(self._ids)}", path, device_id, nth)
            self._holds[hold.id] = hold
            return hold.id

    def reach_hold(self, path, device_id):
        """The hold that this request reaches (its path's nth matching request), or None."""
        with self._lock:
            for hold in self._holds.values():
                if hold.reached.is_set() or not _covers(hold.path, path):
                    continue
                if hold.device_id not in (None, device_id):
                    continue
                hold.seen += 1
                if hold.seen == hold.nth:
                    hold.reached.set()
                    return hold
        return None

    def find_hold(self, hold_id):
        with self._lock:
            hold = self._holds.get(hold_id)
        if hold is None:
            raise wire.ServiceError(404, "hold_not_found")
        return hold

    def release(self, hold_id, action):
        """Lets a held request go on ("finish") or closes its connection unanswered ("drop");
        a hold not reached yet is withdrawn."""
        with self._lock:
            hold = self._holds.pop(hold_id, None)
        if hold is None:
            raise wire.ServiceError(404, "hold_not_found")
        hold.action = action
        hold.released.set()

    def release_all(self):
        with self._lock:
            holds, self._holds = list(self._holds.values()), {}
        for hold in holds:
            hold.action = "drop"
            hold.released.set()
