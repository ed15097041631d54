#!/usr/bin/env python3
"""Development management server for tolv-agent: answers the agent's three reports on 127.0.0.1,
prints one readable line per report, and keeps every request in memory so the black-box tests and
benchmarks can drive the real agent through it. Python standard library only."""

import argparse
import datetime
import hashlib
import hmac
import http.server
import json
import os
import socket
import sys
import threading
import time
from dataclasses import dataclass, field

HEARTBEAT_PATH = "/api/v1/agent/heartbeat"
CURRENT_PATH = "/api/v1/agent/current"
CERTS_PATH = "/api/v1/agent/certs"
REPORT_PATHS = (HEARTBEAT_PATH, CURRENT_PATH, CERTS_PATH)

EMPTY_CERT_ANSWER = {"certs": [], "remove_certs": [], "post_issue_script": "",
                     "updates_available": False}


@dataclass
class Answer:
    """What the server sends back. drop=True closes the connection without any answer, which the
    agent sees as a failed exchange, the same as a server that went away mid-request."""
    status: int = 200
    body: bytes = b""
    reason: str | None = None  # None: the standard phrase for the status
    drop: bool = False

    @staticmethod
    def json(value, status=200):
        return Answer(status=status, body=json.dumps(value).encode())


@dataclass
class Request:
    path: str
    headers: dict  # lower-case name -> value
    body: bytes
    received: float  # time.monotonic()
    status: int = 0  # the status answered, 0 when the connection was dropped
    payload: object = field(default=None)  # the decoded JSON body, None when it is not JSON


def human_rate(bytes_per_sec):
    for unit, size in (("MB/s", 1e6), ("KB/s", 1e3)):
        if bytes_per_sec >= size:
            return f"{bytes_per_sec / size:.1f} {unit}"
    return f"{bytes_per_sec:.0f} B/s"


def human_duration(seconds):
    days, rest = divmod(int(seconds), 86400)
    hours, rest = divmod(rest, 3600)
    minutes = rest // 60
    return f"{days}d {hours}h {minutes}m" if days else f"{hours}h {minutes}m"


def describe_heartbeat(p):
    m = p.get("metrics") or {}
    disks = []
    for d in m.get("disks") or []:
        smart = d.get("smart") or {}
        if smart.get("available"):
            verdict = f"SMART {smart.get('health') or 'Unknown'}"
        else:
            verdict = f"SMART n/a ({smart.get('unavailable_reason', '')})"
        disks.append(f"{d.get('name')}: {d.get('usage_percent', 0):.0f}% used, {verdict}")
    nets = [f"{n.get('interface_name')}: rx {human_rate(n.get('rx_bytes_per_sec', 0))} "
            f"tx {human_rate(n.get('tx_bytes_per_sec', 0))}" for n in m.get("networks") or []]
    return (f"heartbeat #{p.get('heartbeat_seq')} host={p.get('hostname')} "
            f"cpu={m.get('cpu_usage_percent', 0):.1f}% mem={m.get('memory_usage_percent', 0):.1f}% "
            f"load={m.get('load1', 0):.2f} disks=[{', '.join(disks)}] nets=[{'; '.join(nets)}]")


def describe_current(p):
    units = p.get("systemd_units") or []
    failed = sum(1 for u in units if u.get("active_state") == "failed")
    boots = [e for e in p.get("boot_history") or [] if e.get("event_type") == "reboot"]
    logins = p.get("login_history") or []
    latest_boot = boots[0].get("started_at") if boots else "none"
    if logins:
        who = logins[0]
        where = who.get("remote_host") or who.get("tty")
        latest_login = f"{who.get('user')}@{where} {who.get('started_at')}"
    else:
        latest_login = "none"
    return (f"current host={p.get('hostname')} boot={p.get('boot_time')} "
            f"uptime={human_duration(p.get('uptime_seconds', 0))} "
            f"units={len(units)} ({failed} failed) "
            f"latest boot={latest_boot} latest login={latest_login}")


def local_certs(certs_dir):
    """name -> (fullchain bytes, privkey bytes, mtime) for every complete certificate folder."""
    found = {}
    if not certs_dir:
        return found
    for name in sorted(os.listdir(certs_dir)):
        chain = os.path.join(certs_dir, name, "fullchain.pem")
        key = os.path.join(certs_dir, name, "privkey.pem")
        if os.path.isfile(chain) and os.path.isfile(key):
            with open(chain, "rb") as c, open(key, "rb") as k:
                found[name] = (c.read(), k.read(), os.path.getmtime(chain))
    return found


def cert_answer(payload, certs_dir, script):
    """Sends every certificate whose chain fingerprint differs from what the agent holds."""
    if not certs_dir:
        return dict(EMPTY_CERT_ANSWER)
    known = {c.get("name"): c.get("fingerprint") for c in (payload or {}).get("known_certs") or []}
    certs = []
    for name, (chain, key, mtime) in local_certs(certs_dir).items():
        fingerprint = hashlib.sha256(chain).hexdigest()
        if known.get(name) != fingerprint:
            updated = datetime.datetime.fromtimestamp(mtime, datetime.timezone.utc)
            certs.append({"name": name, "fullchain_pem": chain.decode(), "privkey_pem": key.decode(),
                          "fingerprint": fingerprint,
                          "updated_at": updated.strftime("%Y-%m-%dT%H:%M:%SZ")})
    return {"certs": certs, "remove_certs": [], "post_issue_script": script, "updates_available": True}


def describe_certs(payload, answer):
    known = (payload or {}).get("known_certs")
    held = "null" if known is None else ", ".join(
        f"{c.get('name')}:{(c.get('fingerprint') or '')[:12]}" for c in known)
    sent = ", ".join(c["name"] for c in answer.get("certs", []))
    script = " +post-issue script" if answer.get("certs") and answer.get("post_issue_script") else ""
    return f"certs known=[{held}] sent=[{sent}]{script}"


class DevServer:
    """The server, runnable in-process. hooks[path](request) may return an Answer to replace the
    default one (None keeps the default); every request lands in .requests."""

    def __init__(self, key, port=0, certs_dir=None, post_issue_script="", name_targets=True, log=None):
        self.key = key
        self.port = port
        self.certs_dir = certs_dir
        self.post_issue_script = post_issue_script
        self.name_targets = name_targets
        self.log = log
        self.hooks = {}
        self.requests = []
        self._changed = threading.Condition()
        self._httpd = None
        self._thread = None
        self._connections = set()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        """Listens on self.port (a free one when 0; the same one again after stop())."""
        server = self

        class Handler(BaseHandler):
            dev = server

        self._httpd = QuietServer(("127.0.0.1", self.port), Handler)
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Stops listening and cuts open keep-alive connections, so the agent really finds the
        server gone instead of being answered on an old connection."""
        if self._httpd is None:
            return
        self._httpd.shutdown()
        self._httpd.server_close()
        with self._changed:
            connections = list(self._connections)
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join()
        self._httpd = None

    def requests_on(self, path):
        with self._changed:
            return [r for r in self.requests if r.path == path]

    def wait_for(self, path, count, timeout):
        """The requests on path once there are count of them; fewer when timeout seconds pass."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = [r for r in self.requests if r.path == path]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self._changed.wait(left)

    def answer(self, request):
        given = request.headers.get("authorization", "").encode()
        if not hmac.compare_digest(given, f"Bearer {self.key}".encode()):
            self._print(f"rejected {request.path}: wrong or missing bearer key")
            return Answer.json({"error": "unauthorized"}, 401)
        hook = self.hooks.get(request.path)
        answer = hook(request) if hook else None
        if answer is not None:
            return answer
        if request.payload is None:
            self._print(f"{request.path}: body is not JSON")
            return Answer.json({"error": "body is not JSON"}, 400)
        if request.path == HEARTBEAT_PATH:
            self._print(describe_heartbeat(request.payload))
            return Answer.json(self.heartbeat_answer(request.payload))
        if request.path == CURRENT_PATH:
            self._print(describe_current(request.payload))
            return Answer(status=204)
        body = cert_answer(request.payload, self.certs_dir, self.post_issue_script)
        self._print(describe_certs(request.payload, body))
        return Answer.json(body)

    def heartbeat_answer(self, payload):
        if not self.name_targets:
            return {"status": "ok"}
        inventory = payload.get("inventory") or {}
        return {"status": "ok", "monitoring": {
            "disks": [d.get("name") for d in inventory.get("disks") or []],
            "interfaces": [i.get("name") for i in inventory.get("interfaces") or []]}}

    def _record(self, request):
        with self._changed:
            self.requests.append(request)
            self._changed.notify_all()

    def _print(self, line):
        if self.log:
            self.log(line)


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A connection the agent dropped, or one stop() cut, is not worth a traceback.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class BaseHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the agent expects
    dev: DevServer

    def setup(self):
        super().setup()
        with self.dev._changed:
            self.dev._connections.add(self.connection)

    def finish(self):
        with self.dev._changed:
            self.dev._connections.discard(self.connection)
        super().finish()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path not in REPORT_PATHS:
            self._send(Answer.json({"error": "not found"}, 404))
            return
        try:
            payload = json.loads(body)
        except ValueError:
            payload = None
        request = Request(self.path, {k.lower(): v for k, v in self.headers.items()}, body,
                          time.monotonic(), payload=payload)
        answer = self.dev.answer(request)
        request.status = 0 if answer.drop else answer.status
        self.dev._record(request)
        if answer.drop:
            self.close_connection = True
            return
        self._send(answer)

    def do_GET(self):
        self._send(Answer.json({"error": "POST only"}, 405))

    def _send(self, answer):
        self.send_response(answer.status, answer.reason)
        if answer.body or answer.status not in (204, 304):
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        self.wfile.write(answer.body)

    def log_message(self, format, *args):
        pass  # one line per report is printed by DevServer instead


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=8080, help="0 picks a free port and prints it")
    parser.add_argument("--key", required=True, help="the reporting key the agent must send")
    parser.add_argument("--certs-dir",
                        help="folder of name/fullchain.pem + name/privkey.pem to hand out")
    parser.add_argument("--post-issue-script", help="file whose text is sent as the post-issue script")
    parser.add_argument("--no-targets", action="store_true",
                        help="answer heartbeats without monitoring targets (no detailed measurement)")
    parser.add_argument("--port-file", help="write the port number to this file once listening")
    args = parser.parse_args()

    script = ""
    if args.post_issue_script:
        with open(args.post_issue_script) as f:
            script = f.read()

    def log(line):
        print(time.strftime("%Y/%m/%d %H:%M:%S") + " server: " + line, flush=True)

    server = DevServer(args.key, args.port, args.certs_dir, script, not args.no_targets, log).start()
    log(f"listening on {server.url}")
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{server.port}\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
