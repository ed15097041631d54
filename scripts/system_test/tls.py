"""A test certificate authority made at run time, and the development server behind TLS with a
certificate from it, so that only a root told to trust that authority can talk to it."""

import os
import ssl
import sys

from .common import run  # first: it puts tools/ on the path
from dev_server import DevServer  # noqa: E402


def make_test_ca(folder):
    """(ca.pem, server.pem, server.key) in folder: a CA and a certificate from it for 127.0.0.1."""
    os.makedirs(folder, exist_ok=True)
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key, csr = (os.path.join(folder, n) for n in ("server.pem", "server.key", "server.csr"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-subj", "/CN=tolv system test CA", "-days", "2",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-keyout", ca_key, "-out", ca], capture_output=True)
    run(["openssl", "req", "-new", *ec, "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", key, "-out", csr], capture_output=True)
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
         "-copy_extensions", "copy", "-out", cert], capture_output=True)
    return ca, cert, key


class TlsDevServer(DevServer):
    """The development server on https://127.0.0.1:PORT. A handshake the client broke off (as a
    client does that does not trust the certificate) lands in .refused with the reason."""

    def __init__(self, cert, key, *args, **kw):
        super().__init__(*args, **kw)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.refused = []

    @property
    def url(self):
        return f"https://127.0.0.1:{self.port}"

    def start(self):
        super().start()
        httpd = self._httpd
        # The handshake happens on the handler's first read, in its own thread, not in accept().
        httpd.socket = self.context.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
        plain_error = httpd.handle_error

        def handle_error(request, client_address):
            error = sys.exc_info()[1]
            if isinstance(error, ssl.SSLError):
                with self._changed:
                    self.refused.append(error.reason or str(error))
                    self._changed.notify_all()
            else:
                plain_error(request, client_address)
        httpd.handle_error = handle_error
        return self
