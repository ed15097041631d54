"""postReport on the wire, driven through tests/tools/post_report_probe.

The probe reads its settings from the environment like the agent, makes one
or more exchanges and prints "ok ..." or "error: ..." per exchange.
"""

import ctypes
import ctypes.util
import gzip
import json
import os
import shutil
import socket
import tempfile
import time
import unittest
from pathlib import Path

from agent_harness import (BUILD_DIR, CERTS_PATH, CURRENT_PATH, EMULATOR, EVENT_WAIT, HEARTBEAT_PATH, SANITIZED,
                           Agent, agent_env, make_tls_certificate, memory_kib, namespace_prefix, namespace_problem,
                           run_once, wait_until)
from wire_server import Response, WireServer

PROBE = str(BUILD_DIR / "post_report_probe")
HEARTBEAT, CURRENT, CERTS = HEARTBEAT_PATH, CURRENT_PATH, CERTS_PATH
PATHS = {"heartbeat": HEARTBEAT, "current": CURRENT, "certs": CERTS}
KEY = "k3y-0f-this-host"


def libcurl_user_agent():
    """The first word of curl_version() of the libcurl on this host, such as "libcurl/7.88.1"."""
    libcurl = ctypes.CDLL(ctypes.util.find_library("curl") or "libcurl.so.4")
    libcurl.curl_version.restype = ctypes.c_char_p
    return libcurl.curl_version().decode().split()[0]


PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                   "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy")


def run_probe(url, kind="heartbeat", *args, key=KEY, env=None, prefix=None):
    return run_once([kind, *args], agent_env(TOLV_URL=url, REPORTING_KEY=key, **(env or {})), prefix,
                    binary=PROBE)


class ProbeTest(unittest.TestCase):
    def setUp(self):
        self.server = WireServer().start()
        self.addCleanup(self.server.stop)

    def probe(self, kind="heartbeat", *args, **kwargs):
        return run_probe(self.server.url, kind, *args, **kwargs)

    def probe_lines(self, kind="heartbeat", *args, **kwargs):
        return self.probe(kind, *args, **kwargs).stdout.splitlines()


class RequestTest(ProbeTest):
    def test_request_carries_exactly_the_agent_headers_and_body(self):
        for kind in ("heartbeat", "certs", "current"):
            with self.subTest(kind=kind):
                self.server.requests.clear()
                self.server.script(PATHS[kind], Response(200, "OK", "{}"))
                # 20000 known certificates make a body above 1 MiB, where
                # libcurl would ask for "Expect: 100-continue" by default.
                result = self.probe(kind, 1, 1, 20000)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                [request] = self.server.recorded()
                self.assertEqual(request.method, "POST")
                self.assertEqual(request.path, PATHS[kind])
                self.assertEqual(request.header("Content-Type"), "application/json")
                self.assertEqual(request.header("Authorization"), "Bearer " + KEY)
                self.assertEqual(request.header("Content-Length"), str(len(request.body)))
                self.assertEqual(request.header("Accept-Encoding"), "gzip")
                self.assertEqual(request.header("User-Agent"), libcurl_user_agent())
                names = request.header_names()
                for absent in ("accept", "expect", "transfer-encoding"):
                    self.assertNotIn(absent, names)
                self.assertEqual(len(names), len(set(names)), names)
                self.assertEqual(sorted(names), ["accept-encoding", "authorization", "content-length",
                                                 "content-type", "host", "user-agent"])
                json.loads(request.body)
                if kind == "certs":
                    self.assertGreater(len(request.body), 1 << 20)

    def test_trailing_slashes_and_base_path(self):
        cases = [("", HEARTBEAT), ("/", HEARTBEAT), ("///", HEARTBEAT),
                 ("/base//", "/base" + HEARTBEAT), ("/base?x=1", "/base?x=1" + HEARTBEAT)]
        for suffix, want in cases:
            with self.subTest(suffix=suffix):
                self.server.requests.clear()
                run_probe(self.server.url + suffix)
                self.assertEqual([r.path for r in self.server.recorded()], [want])

    def test_proxy_variables_are_ignored(self):
        dead = "http://127.0.0.1:9"
        self.server.script(HEARTBEAT, Response(200, "OK", '{"status":"direct"}'))
        env = {name: dead for name in PROXY_VARIABLES if "no_" not in name.lower()}
        lines = self.probe_lines(env=env)
        self.assertEqual(lines, ["ok status=direct disks=null interfaces=null"])

    def test_key_with_control_character_sends_nothing(self):
        for key in ("line\nfeed", "carriage\rreturn", "bell\x07", "del\x7f"):
            with self.subTest(key=key):
                result = self.probe(key=key)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout,
                                 f'error: Post "{self.server.url}{HEARTBEAT}": '
                                 'invalid header field value for "Authorization"\n')
        self.assertEqual(self.server.recorded(), [])

    def test_key_with_tab_is_sent_unchanged(self):
        self.server.script(HEARTBEAT, Response(200, "OK", "{}"))
        self.probe(key="a\tb")
        self.assertEqual(self.server.recorded()[0].header("Authorization"), "Bearer a\tb")


class AnswerTest(ProbeTest):
    def test_status_decides_success(self):
        cases = [
            (Response(200, "OK", '{"status":"fine"}'), "ok status=fine disks=null interfaces=null"),
            (Response(299, "Odd But Fine", "{}"), "ok status= disks=null interfaces=null"),
            (Response(300, "Multiple Choices", "{}"), "error: unexpected status 300 Multiple Choices"),
            (Response(404, "Not Found", '{"status":"x"}'), "error: unexpected status 404 Not Found"),
            (Response(503, "Service  Unavailable", ""), "error: unexpected status 503 Service  Unavailable"),
            (Response(404, None), "error: unexpected status 404"),
            (Response(500, "Internal Server Error", interim=("103 Early Hints",)),
             "error: unexpected status 500 Internal Server Error"),
            (Response(200, "OK", '{"status":"late"}', interim=("100 Continue",)),
             "ok status=late disks=null interfaces=null"),
        ]
        for answer, want in cases:
            with self.subTest(status=answer.status, reason=answer.reason):
                self.server.script(HEARTBEAT, answer)
                self.assertEqual(self.probe_lines(), [want])

    def test_answers_fill_the_records(self):
        self.server.script(HEARTBEAT, Response(200, "OK", json.dumps(
            {"status": "ok", "monitoring": {"disks": ["sda", "nvme0n1"], "interfaces": []}})))
        self.server.script(CERTS, Response(200, "OK", json.dumps(
            {"certs": [{"name": "a.example"}, {"name": "b.example"}], "remove_certs": ["old"],
             "updates_available": True})))
        self.assertEqual(self.probe_lines(), ["ok status=ok disks=[sda,nvme0n1] interfaces=[]"])
        self.assertEqual(self.probe_lines("certs"),
                         ["ok certs=[a.example,b.example] remove=[old] updates=true"])

    def test_current_state_answer_is_not_read(self):
        for answer in (Response(204, "No Content"), Response(200, "OK", "not json at all")):
            with self.subTest(status=answer.status):
                self.server.script(CURRENT, answer)
                self.assertEqual(self.probe_lines("current"), ["ok"])

    def test_empty_answer_fails_to_decode_where_one_is_expected(self):
        for kind in ("heartbeat", "certs"):
            with self.subTest(kind=kind):
                self.server.script(PATHS[kind], Response(204, "No Content"))
                [line] = self.probe_lines(kind)
                self.assertTrue(line.startswith("error: "), line)
                self.assertNotIn("unexpected status", line)
                self.assertNotIn("Post ", line)

    def test_answer_cut_short_fails_only_where_its_body_is_read(self):
        # The answer promises more body than it sends, then the server hangs up.
        cases = [
            ("current", "200 OK", "ok"),
            ("current", "503 Service Unavailable", "error: unexpected status 503 Service Unavailable"),
            ("heartbeat", "404 Not Found", "error: unexpected status 404 Not Found"),
            ("heartbeat", "200 OK", None),
        ]
        for kind, status, want in cases:
            with self.subTest(kind=kind, status=status):
                head = f"HTTP/1.1 {status}\r\nContent-Length: 1000\r\n\r\n".encode()
                self.server.script(PATHS[kind], Response(raw=head + b'{"status":'))
                url = self.server.url
                lines = self.probe_lines(kind)
                if want is not None:
                    self.assertEqual(lines, [want])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(f'error: Post "{url}{HEARTBEAT}": '), lines)

    def test_text_after_the_json_value_is_ignored(self):
        self.server.script(HEARTBEAT, Response(200, "OK", '{"status":"first"} {"status":"second"} junk'))
        self.assertEqual(self.probe_lines(), ["ok status=first disks=null interfaces=null"])

    def test_gzip_answer_is_decompressed(self):
        self.server.script(HEARTBEAT, Response(200, "OK", '{"status":"zipped"}', gzip_body=True))
        self.assertEqual(self.probe_lines(), ["ok status=zipped disks=null interfaces=null"])

    def test_answer_limits_fit_each_exchange(self):
        def padded(size):
            return b"{" + b" " * (size - 2) + b"}"
        mib = 1 << 20
        cases = [("heartbeat", padded(mib), "ok status= disks=null interfaces=null"),
                 ("heartbeat", padded(mib + 1), "answer body larger than 1 MiB"),
                 ("certs", padded(64 * mib), "ok certs=null remove=null updates=false"),
                 ("certs", padded(64 * mib + 1), "answer body larger than 64 MiB"),
                 ("current", padded(64 * mib), "ok")]  # never read, so never too large
        for kind, body, want in cases:
            with self.subTest(kind=kind, size=len(body)):
                self.server.script(PATHS[kind], Response(200, "OK", body))
                [line] = self.probe_lines(kind)
                if want.startswith("ok"):
                    self.assertEqual(line, want)
                else:
                    self.assertEqual(line, f'error: Post "{self.server.url}{PATHS[kind]}": {want}')

    def test_server_that_never_answers_times_out(self):
        self.server.script(HEARTBEAT, Response(delay=60))
        started = time.monotonic()
        [line] = self.probe_lines()
        elapsed = time.monotonic() - started
        self.assertTrue(line.startswith(f'error: Post "{self.server.url}{HEARTBEAT}": '), line)
        self.assertIn("timed out", line)
        self.assertGreaterEqual(elapsed, 9.5)


class RedirectTest(ProbeTest):
    def test_307_and_308_repeat_the_post(self):
        for status in (307, 308):
            with self.subTest(status=status):
                self.server.requests.clear()
                self.server.script(HEARTBEAT, Response(status, "Moved", location="/elsewhere"))
                self.server.script("/elsewhere", Response(200, "OK", '{"status":"moved"}'))
                self.assertEqual(self.probe_lines(), ["ok status=moved disks=null interfaces=null"])
                first, second = self.server.recorded()
                self.assertEqual((second.method, second.path), ("POST", "/elsewhere"))
                self.assertEqual(second.body, first.body)
                self.assertEqual(second.header("Authorization"), "Bearer " + KEY)
                self.assertEqual(second.header("Content-Length"), str(len(first.body)))

    def test_301_302_303_turn_into_get_without_body(self):
        for status in (301, 302, 303):
            with self.subTest(status=status):
                self.server.requests.clear()
                self.server.script(HEARTBEAT, Response(status, "Found", location="/elsewhere"))
                self.server.script("/elsewhere", Response(200, "OK", '{"status":"got"}'))
                self.assertEqual(self.probe_lines(), ["ok status=got disks=null interfaces=null"])
                second = self.server.recorded()[1]
                self.assertEqual((second.method, second.body), ("GET", b""))
                self.assertIn(second.header("Content-Length"), (None, "0"))

    def test_other_3xx_with_location_is_not_followed(self):
        for status, reason in ((300, "Multiple Choices"), (305, "Use Proxy"), (399, "Odd")):
            with self.subTest(status=status):
                self.server.requests.clear()
                self.server.script(HEARTBEAT, Response(status, reason, location="/elsewhere"))
                self.assertEqual(self.probe_lines(), [f"error: unexpected status {status} {reason}"])
                self.assertEqual([r.path for r in self.server.recorded()], [HEARTBEAT])

    def test_redirect_to_another_host_loses_authorization(self):
        self.assertIn("127.0.0.1", {a[4][0] for a in socket.getaddrinfo("localhost", None)})
        other = f"http://localhost:{self.server.port}/elsewhere"
        self.server.script(HEARTBEAT, Response(307, "Temporary Redirect", location=other))
        self.server.script("/elsewhere", Response(200, "OK", "{}"))
        self.assertEqual(self.probe(key=KEY).returncode, 0)
        first, second = self.server.recorded()
        self.assertEqual(first.header("Authorization"), "Bearer " + KEY)
        self.assertEqual(second.header("Host"), f"localhost:{self.server.port}")
        self.assertIsNone(second.header("Authorization"))
        self.assertEqual(second.body, first.body)

    def test_at_most_ten_requests(self):
        for redirects, want_ok in ((9, True), (10, False)):
            with self.subTest(redirects=redirects):
                self.server.requests.clear()
                self.server.script(HEARTBEAT, Response(307, "Again", location="/hop/1"))
                for hop in range(1, redirects):
                    self.server.script(f"/hop/{hop}", Response(307, "Again", location=f"/hop/{hop + 1}"))
                self.server.script(f"/hop/{redirects}", Response(200, "OK", "{}"))
                [line] = self.probe_lines()
                self.assertEqual(line.startswith("ok"), want_ok, line)
                self.assertEqual(len(self.server.recorded()), 10)
                if not want_ok:
                    self.assertTrue(line.startswith(f'error: Post "{self.server.url}{HEARTBEAT}": '), line)


class ConnectionTest(ProbeTest):
    def test_each_thread_keeps_its_connection(self):
        self.server.script(HEARTBEAT, Response(200, "OK", "{}"))
        result = self.probe("heartbeat", 3, 3)
        self.assertEqual(result.returncode, 0, result.stdout)
        ports = [r.client_port for r in self.server.recorded()]
        self.assertEqual(len(ports), 9)
        self.assertEqual(sorted(ports.count(p) for p in set(ports)), [3, 3, 3])

    def test_post_after_a_redirect_to_get_is_a_post_again(self):
        self.server.script(HEARTBEAT, Response(302, "Found", location="/elsewhere"),
                           Response(200, "OK", "{}"))
        self.server.script("/elsewhere", Response(200, "OK", "{}"))
        self.assertEqual(self.probe("heartbeat", 2).returncode, 0)
        self.assertEqual([(r.method, r.path) for r in self.server.recorded()],
                         [("POST", HEARTBEAT), ("GET", "/elsewhere"), ("POST", HEARTBEAT)])
        self.assertTrue(self.server.recorded()[2].body)


class TlsTest(unittest.TestCase):
    """An https server with a certificate of its own; trusted only inside a
    private mount namespace whose /etc/ssl/certs holds just that certificate."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl command not found")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_tls_certificate(cls.tmp.name)
        cls.trust = os.path.join(cls.tmp.name, "certs")
        os.mkdir(cls.trust)
        shutil.copy(cls.cert, os.path.join(cls.trust, "ca-certificates.crt"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.tls = WireServer(tls=(self.cert, self.key)).start()
        self.addCleanup(self.tls.stop)

    def trusted_probe(self):
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        return run_probe(self.tls.url, prefix=namespace_prefix(binds=[(self.trust, "/etc/ssl/certs")]))

    def test_untrusted_certificate_is_refused(self):
        self.tls.script(HEARTBEAT, Response(200, "OK", "{}"))
        [line] = run_probe(self.tls.url).stdout.splitlines()
        self.assertTrue(line.startswith(f'error: Post "{self.tls.url}{HEARTBEAT}": '), line)
        self.assertIn("certificate", line)
        self.assertEqual(self.tls.recorded(), [])

    def test_https_redirects_stay_on_https(self):
        with WireServer() as plain:
            self.tls.script(HEARTBEAT, Response(307, "Temporary Redirect",
                                                location=plain.url + "/plain"))
            self.tls.script("/secure", Response(200, "OK", '{"status":"secure"}'))
            self.tls.script("/to-secure", Response(307, "Temporary Redirect", location="/secure"))
            [line] = self.trusted_probe().stdout.splitlines()
            self.assertTrue(line.startswith(f'error: Post "{self.tls.url}{HEARTBEAT}": '), line)
            self.assertEqual(plain.recorded(), [])

            self.tls.script(HEARTBEAT, Response(307, "Temporary Redirect", location="/to-secure"))
            self.assertEqual(self.trusted_probe().stdout,
                             "ok status=secure disks=null interfaces=null\n")


class AgentExchangeTest(unittest.TestCase):
    """The real agent against the fake server, its tools replaced by an (almost) empty PATH."""

    def setUp(self):
        self.server = WireServer().start()
        self.addCleanup(self.server.stop)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        (self.bin / "bash").symlink_to(shutil.which("bash"))  # for the post-issue script only
        for path in (HEARTBEAT, CURRENT, CERTS):
            self.server.script(path, Response(200, "OK", "{}"))

    def agent(self, prefix=None, **env):
        env.setdefault("CERT_SYNC_INTERVAL_SECONDS", "1")
        agent = Agent(self.server, env=env, path=self.bin, prefix=prefix)
        self.addCleanup(agent.stop)
        return agent.start()

    def requests_on(self, path, count, timeout=EVENT_WAIT):
        found = wait_until(lambda: len([r for r in self.server.recorded() if r.path == path]) >= count,
                           timeout)
        self.assertTrue(found, f"fewer than {count} requests on {path}")
        return [r for r in self.server.recorded() if r.path == path]

    def test_a_request_dropped_after_it_was_read_is_not_sent_again(self):
        # The first answer leaves the connection open, so the second heartbeat
        # goes out on a reused connection, the case libcurl would repeat.
        self.server.script(HEARTBEAT, Response(200, "OK", "{}"), Response(drop=True),
                           Response(200, "OK", "{}"))
        agent = self.agent()
        heartbeats = self.requests_on(HEARTBEAT, 4)
        self.assertEqual([json.loads(r.body)["heartbeat_seq"] for r in heartbeats[:4]], [1, 2, 3, 4])
        failures = [line for line in agent.lines if "Heartbeat" in line and "failed" in line]
        self.assertEqual(len(failures), 1, failures)
        self.assertIn(f'Heartbeat 2 failed: Post "{self.server.url}{HEARTBEAT}": ', failures[0])

    def test_answers_naming_millions_of_names_keep_memory_bounded(self):
        def gzip_answer(document_start, names):
            body = gzip.compress(document_start + b'"",' * names + b'""]}', 1)
            return Response(200, "OK", body, headers={"Content-Encoding": "gzip"})
        # 60 MB of heartbeat answer (past its limit), 15 MB of removals (within
        # the certificate answer's limit, so the list bound decides), then 69 MB.
        huge_heartbeat = gzip_answer(b'{"monitoring":{"interfaces":[', 20_000_000)
        huge_removals = gzip_answer(b'{"updates_available":false,"remove_certs":[', 5_000_000)
        too_many_removals = gzip_answer(b'{"updates_available":false,"remove_certs":[', 23_000_000)
        agent = self.agent()
        self.requests_on(HEARTBEAT, 2)
        self.requests_on(CERTS, 2)
        baseline_rss, _ = memory_kib(agent.proc.pid)

        self.server.script(HEARTBEAT, huge_heartbeat)
        self.server.script(CERTS, huge_removals, huge_removals, too_many_removals)
        certs_before = len(self.requests_on(CERTS, 1))
        self.assertTrue(agent.wait_for_line("answer body larger than 1 MiB", EVENT_WAIT))
        self.assertTrue(agent.wait_for_line("answer body larger than 64 MiB", EVENT_WAIT))
        self.server.script(HEARTBEAT, Response(200, "OK", "{}"))
        self.server.script(CERTS, Response(200, "OK", "{}"))
        self.requests_on(CERTS, certs_before + 5)

        rss, peak = memory_kib(agent.proc.pid)
        figures = f"VmRSS {baseline_rss} KiB before, {rss} KiB after; VmHWM {peak} KiB"
        # Under qemu-user the figures hold the emulator's cache of translated
        # code too, which grows as the answers take paths not run before.
        growth = (8 + (24 if EMULATOR else 0)) * 1024
        if not SANITIZED:
            self.assertLess(peak, 160 * 1024, figures)
            self.assertLess(rss, baseline_rss + growth, figures)

    def test_connections_to_the_server_are_closed_on_exec(self):
        agent = self.agent()
        self.requests_on(HEARTBEAT, 2)
        self.requests_on(CERTS, 2)
        # The sockets of the agent's open connections to the server, by inode.
        port = f"{self.server.port:04X}"
        inodes = set()
        for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[2].endswith(":" + port) and fields[3] == "01":  # established, to the server
                inodes.add(fields[9])
        checked = 0
        for fd in os.listdir(f"/proc/{agent.proc.pid}/fd"):
            target = os.readlink(f"/proc/{agent.proc.pid}/fd/{fd}")
            if target.startswith("socket:[") and target[8:-1] in inodes:
                flags = Path(f"/proc/{agent.proc.pid}/fdinfo/{fd}").read_text().split()[3]
                self.assertTrue(int(flags, 8) & os.O_CLOEXEC, f"descriptor {fd}: flags {flags}")
                checked += 1
        self.assertGreaterEqual(checked, 2)

    def test_status_text_is_escaped_in_the_log(self):
        self.server.script(HEARTBEAT, Response(503, "Busy\x1b[2J\rHeartbeat 1 succeeded"))
        agent = self.agent()
        line = agent.wait_for_line("Heartbeat 1 failed", EVENT_WAIT)
        self.assertIsNotNone(line)
        self.assertTrue(line.endswith(
            "Heartbeat 1 failed: unexpected status 503 Busy\\x1b[2J\\rHeartbeat 1 succeeded"), line)
        self.assertFalse([line for line in agent.lines if "\x1b" in line or "\r" in line])

    def test_url_without_a_host_sends_nothing(self):
        # The old fault posted to a host called "api" (port 80); where that
        # port is free, a server waits there under that name.
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        hosts = self.tmp / "hosts"
        hosts.write_text("127.0.0.1 localhost api\n")
        try:
            decoy = WireServer(port=80).start()
            self.addCleanup(decoy.stop)
        except OSError:
            decoy = None
        agent = self.agent(prefix=namespace_prefix(binds=[(hosts, "/etc/hosts")]), TOLV_URL="http://")
        for loop, path in (("Heartbeat 2 failed", HEARTBEAT), ("Current state update failed", CURRENT),
                           ("Certificate sync failed", CERTS)):
            line = agent.wait_for_line(loop, EVENT_WAIT)
            self.assertIsNotNone(line, loop)
            self.assertTrue(line.endswith(f'{loop}: parse "http:{path}": No host part in the URL'), line)
        self.assertEqual(self.server.recorded(), [])
        if decoy is not None:
            self.assertEqual(decoy.recorded(), [])

    def test_script_runs_only_when_the_answer_came_from_a_trusted_url(self):
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        hosts = self.tmp / "hosts"
        hosts.write_text("127.0.0.1 localhost mgmt.test\n")
        for host, runs in (("127.0.0.1", True), ("mgmt.test", False)):
            with self.subTest(redirected_to=host):
                marker = self.tmp / f"ran-after-{host}"
                self.server.script(CERTS, Response(307, "Temporary Redirect",
                                                   location=f"http://{host}:{self.server.port}/moved"))
                self.server.script("/moved", Response(200, "OK", json.dumps({
                    "updates_available": True,
                    "certs": [{"name": "site", "fullchain_pem": "chain", "privkey_pem": "key"}],
                    "post_issue_script": f"echo ran > {marker}"})))
                agent = self.agent(prefix=namespace_prefix(binds=[(hosts, "/etc/hosts")]))
                if runs:
                    self.assertTrue(agent.wait_for_line(
                        "Certificate sync updated one or more certificates", EVENT_WAIT))
                else:
                    line = agent.wait_for_line("Certificate sync failed", EVENT_WAIT)
                    self.assertIsNotNone(line)
                    self.assertTrue(line.endswith(
                        "certificate post-issue script refused: server connection is not encrypted"), line)
                agent.stop()
                self.assertEqual(marker.exists(), runs)


if __name__ == "__main__":
    unittest.main()
