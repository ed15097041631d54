"""Whose CA certificates the agent trusts: the host's own, wherever its distribution keeps them,
or those SSL_CERT_FILE names; with none found it trusts nothing. Each case runs the agent in a
private mount namespace whose /etc is an overlay (writes land in a tmpfs) with the test's own
layout of /etc/ssl and /etc/pki, against an https server whose certificate only that layout
trusts."""

import re
import shutil
import tempfile
import unittest

from agent_harness import (ETC_OVERLAY, HEARTBEAT_PATH, Agent, make_tls_certificate, namespace_prefix,
                           namespace_problem, run_once, wait_until)
from wire_server import Response, WireServer

HEARTBEAT = HEARTBEAT_PATH
# The libraries the agent runs with, named at start and by --help.
LIBRARIES = r"libcurl \d+\.\d+\.\d+ with OpenSSL/\d+\.\d+\.\d+"

# After ETC_OVERLAY on "$1": "$2", the server's certificate, goes to "$3" below /etc ("" for nowhere).
LAYOUT_SCRIPT = ETC_OVERLAY + """
rm -rf /etc/ssl /etc/pki
if [ -n "$3" ]; then mkdir -p "$(dirname "$3")" && cp "$2" "$3"; fi"""


class TrustStoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl command not found")
        problem = namespace_problem()
        if problem:
            raise unittest.SkipTest(problem)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_tls_certificate(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_agent(self, placed, env=None):
        """The agent's log once its first heartbeat was answered or failed, and whether the
        server saw it."""
        with tempfile.TemporaryDirectory() as scratch, WireServer(tls=(self.cert, self.key)) as server:
            server.script(HEARTBEAT, Response(200, "OK", "{}"))
            prefix = namespace_prefix(LAYOUT_SCRIPT, scratch, self.cert, placed)
            with Agent(server, env=env, prefix=prefix) as agent:
                wait_until(lambda: any(r.path == HEARTBEAT for r in server.recorded())
                           or agent.wait_for_line("Heartbeat 1 failed", 0))
                lines = list(agent.lines)
            return lines, any(r.path == HEARTBEAT for r in server.recorded())

    def test_each_layout_is_trusted(self):
        for placed in ("/etc/pki/tls/certs/ca-bundle.crt",
                       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                       "/etc/ssl/ca-bundle.pem",
                       "/etc/ssl/cert.pem"):
            with self.subTest(placed):
                lines, reached = self.run_agent(placed)
                self.assertTrue(reached, lines)
                self.assertRegex("\n".join(lines), f"Using {LIBRARIES}, CA certificates from {re.escape(placed)}(\n|$)")

    def test_no_store_trusts_nothing(self):
        lines, reached = self.run_agent("")
        self.assertFalse(reached, lines)
        log = "\n".join(lines)
        self.assertIn("no CA certificates found", log)
        failed = [line for line in lines if "Heartbeat 1 failed" in line]
        self.assertTrue(failed and "certificate" in failed[0], log)

    def test_ssl_cert_file_wins(self):
        lines, reached = self.run_agent("", env={"SSL_CERT_FILE": self.cert})
        self.assertTrue(reached, lines)
        self.assertIn(f"CA certificates from {self.cert}", "\n".join(lines))


class LibraryVersionsTest(unittest.TestCase):
    def test_help_names_the_libraries(self):
        result = run_once(["--help"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout.splitlines()[-1], f"^HTTP and TLS: {LIBRARIES}$")


if __name__ == "__main__":
    unittest.main()
