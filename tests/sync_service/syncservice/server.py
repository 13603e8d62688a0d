"""HTTP over TLS on 127.0.0.1: reads each request, lets the test controls (holds, scripted
answers) act first, hands it to the service and writes the answer."""
import http.server
import socket
import sys

from . import limits, wire
from .service import Request
from .wire import ServiceError

# Largest body read from a request; the routes have smaller limits of their own.
MAX_CONTROL_BODY = 64 * 1024 * 1024
# An oversized body up to this size is read and dropped, so that the client sees the answer.
MAX_DRAINED_BODY = 16 * 1024 * 1024


def _watched(path):
    """Whether a path is one the tests observe and script: the service's, and the echo route."""
    return path.startswith("/v1/") or path == "/auth" or path == "/test/echo"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KivoSyncTest/1"
    sys_version = ""
    timeout = 120
    # An answer goes out as its head and then its body: with Nagle's algorithm the body would
    # wait for the client's delayed acknowledgement of the head, about 40 ms an answer.
    disable_nagle_algorithm = True

    def setup(self):
        self.request.settimeout(self.timeout)
        self.request.do_handshake()
        super().setup()

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    def log_request(self, code="-", size="-"):
        # The path only: queries carry cursors and flow ids, and nothing else is needed here.
        self.log_message("%s %s %s", self.command, self.path.partition("?")[0], code)

    def _read_body(self, path):
        if self.headers.get("Transfer-Encoding"):
            raise ServiceError(411, "length_required")
        text = self.headers.get("Content-Length")
        length = 0 if text is None else wire.parse_decimal(text)
        if length is None:
            raise ServiceError(400, "invalid_request")
        limit = MAX_CONTROL_BODY if path.startswith("/test/") else limits.MAX_SERVICE_BODY
        if length > limit:
            if length <= MAX_DRAINED_BODY:
                self.rfile.read(length)
            else:
                self.close_connection = True
            raise ServiceError(413, "payload_too_large")
        return self.rfile.read(length)

    def _handle(self):
        service = self.server.service
        path = self.path.partition("?")[0]
        try:
            body = self._read_body(path)
        except ServiceError as error:
            self._send(error.status, [("Content-Type", "application/json")],
                       wire.dump({"error": error.code}))
            return
        request = Request(self.command, self.path, self.headers, body)
        if not _watched(path):
            self._send(*service.dispatch(request))
            return
        device_id = service.device_of(request)
        entry = service.faults.log.record(self.command, self.path, self.headers, body, device_id,
                                          self.client_address[1])
        hold = service.faults.reach_hold(path, device_id)
        if hold is not None:
            hold.released.wait()
            if hold.action == "drop":
                self._drop()
                return
        answer = service.faults.take_script(path, device_id)
        if answer is not None:
            service.faults.log.answered(entry, answer.status)
            self._send(answer.status, answer.headers(), answer.body,
                       chunked=not answer.content_length)
        else:
            status, headers, answer_body = service.dispatch(request)
            # Recorded first: a client that has its answer finds it in the list.
            service.faults.log.answered(entry, status)
            if hold is not None and hold.action == "lose":
                self._drop()
                return
            self._send(status, headers, answer_body)

    def _send(self, status, headers, body, chunked=False):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        # The answer to a HEAD is its head alone.
        if self.command == "HEAD":
            return
        if not chunked:
            self.wfile.write(body)
            return
        for start in range(0, len(body), 65536):
            piece = body[start:start + 65536]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def _drop(self):
        """Ends the connection without an answer, as a server that went away would."""
        self.close_connection = True
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, service_factory, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context
        self.service = service_factory(self.server_address[1])

    def get_request(self):
        # The handshake happens in the request's own thread (Handler.setup), so that a client
        # that stalls in it does not stop the others.
        sock, address = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        kind, value, _ = sys.exc_info()
        if not isinstance(value, (ConnectionError, TimeoutError, OSError)):
            super().handle_error(request, client_address)
