"""A server whose answers are scripted to the byte, on 127.0.0.1 only, for the tests of the
exchange itself; the development server (tools/dev_server.py) is the one that answers as a
management server does.

Every request is recorded as received (method, path, headers in order, body, client port) and
answered from a per-path script; answers are written by hand so a test can send any status line,
interim answers, gzip bodies, delays, redirects, or bytes of its own followed by a hang-up.
"""

import gzip
import http.server
import ssl
import sys
import threading


class Response:
    """One scripted answer. reason=None sends a status line without a phrase; drop=True reads the
    request and closes the connection without answering; raw is sent as it is instead of an answer
    built from the rest, and then the connection is closed."""

    def __init__(self, status=200, reason="OK", body=b"", headers=None,
                 gzip_body=False, delay=0.0, location=None, interim=(), drop=False, raw=None):
        self.status = status
        self.reason = reason
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list((headers or {}).items())
        self.gzip_body = gzip_body
        self.delay = delay
        self.interim = interim  # e.g. ("103 Early Hints",) sent before the answer
        self.drop = drop
        self.raw = raw
        if location is not None:
            self.headers.append(("Location", location))


class Request:
    def __init__(self, method, path, headers, body, client_port):
        self.method = method
        self.path = path
        self.headers = headers  # [(name, value)] in the order received
        self.body = body
        self.client_port = client_port

    def header(self, name):
        """The value of the first header called name (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key.lower() for key, _ in self.headers]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                chunk = self.rfile.read(size + 2)[:size]
                if size == 0:
                    break
                body += chunk
            return body
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        wire = self.server.wire
        body = self._read_body()
        wire._record(Request(self.command, self.path, list(self.headers.items()), body,
                             self.client_address[1]))
        answer = wire._next_answer(self.path)
        if answer.drop:
            self.close_connection = True
            return
        if answer.delay and wire._stopping.wait(answer.delay):
            self.close_connection = True
            return
        if answer.raw is not None:
            self.wfile.write(answer.raw)
            self.wfile.flush()
            self.close_connection = True
            return
        out = b"".join(b"HTTP/1.1 " + line.encode() + b"\r\n\r\n" for line in answer.interim)
        payload = gzip.compress(answer.body, 1) if answer.gzip_body else answer.body
        status_line = str(answer.status)
        if answer.reason is not None:
            status_line += " " + answer.reason
        out += b"HTTP/1.1 " + status_line.encode() + b"\r\n"
        headers = list(answer.headers)
        if answer.gzip_body:
            headers.append(("Content-Encoding", "gzip"))
        headers.append(("Content-Length", str(len(payload))))
        for key, value in headers:
            out += f"{key}: {value}\r\n".encode()
        out += b"\r\n" + payload
        self.wfile.write(out)
        self.wfile.flush()

    do_POST = do_GET = do_PUT = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # The agent hanging up on an answer it refuses is not worth a traceback.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class WireServer:
    """Listens from start() to stop() (or as a context manager); url is http://127.0.0.1:PORT (a
    free port unless one is given), or https with tls=(certificate file, key file). No key is
    checked: key is only there for agent_harness.Agent to send."""

    key = "wire-server-key"

    def __init__(self, tls=None, port=0):
        self._lock = threading.Lock()
        self._scripts = {}
        self._stopping = threading.Event()
        self.requests = []
        self._server = _Server(("127.0.0.1", port), _Handler)
        self._server.wire = self
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            self.url = f"https://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def script(self, path, *responses):
        """Answers for path, used in order; the last one repeats."""
        with self._lock:
            self._scripts[path] = list(responses)

    def _next_answer(self, path):
        with self._lock:
            queue = self._scripts.get(path)
            if not queue:
                return Response(404, "Not Found")
            return queue.pop(0) if len(queue) > 1 else queue[0]

    def _record(self, request):
        with self._lock:
            self.requests.append(request)

    def recorded(self):
        with self._lock:
            return list(self.requests)
