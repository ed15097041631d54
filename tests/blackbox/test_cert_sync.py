"""Certificate sync through the real agent and the development server on 127.0.0.1: what the agent
reports it holds, how it applies answers, and what it logs when the script or the server fails."""

import os
import unittest

from agent_harness import (CERTS_PATH, EVENT_WAIT, NO_UPDATES, AgentTestCase, Answer, answer_once, cert_entry,
                           fingerprint)

CHAIN = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
KEY = "-----BEGIN PRIVATE KEY-----\nnever-logged\n-----END PRIVATE KEY-----\n"


class CertSyncTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.store = self.work / "certs"

    def run_agent(self, **env):
        settings = {"CERT_SYNC_INTERVAL_SECONDS": "1", "HEARTBEAT_INTERVAL_SECONDS": "3600",
                    "CERT_SYNC_DIR": str(self.store)}
        settings.update(env)
        return self.start_agent(settings)

    def next_sync(self):
        """The payload of a certificate sync whose cycle began after this call. The next request
        may come from a cycle that listed the store just before, so take the one after it."""
        count = len(self.server.requests_on(CERTS_PATH)) + 2
        requests = self.server.wait_for(CERTS_PATH, count, EVENT_WAIT)
        self.assertGreaterEqual(len(requests), count, "no further certificate sync arrived")
        return requests[count - 1].payload

    def test_reports_null_until_the_store_exists_then_its_fingerprints(self):
        self.server.hooks[CERTS_PATH] = lambda _request: Answer.json(NO_UPDATES)
        self.run_agent()
        first = self.next_sync()
        self.assertIn("known_certs", first)
        self.assertIsNone(first["known_certs"])
        self.assertFalse(self.store.exists(), "listing must not create the store")

        self.store.mkdir()
        self.assertEqual(self.next_sync()["known_certs"], [])

        (self.store / "b").mkdir()
        (self.store / "b" / "fullchain.pem").write_text(CHAIN)
        (self.store / "b" / "privkey.pem").write_text(KEY)
        (self.store / "a").mkdir()
        (self.store / "a" / "fullchain.pem").write_text("other chain")
        (self.store / "a" / "privkey.pem").write_text(KEY)
        self.assertEqual(self.next_sync()["known_certs"], [
            {"name": "a", "fingerprint": fingerprint("other chain")},
            {"name": "b", "fingerprint": fingerprint(CHAIN)},
        ])

    def test_name_removed_and_written_in_one_answer_is_a_change_and_the_script_sees_the_store(self):
        (self.store / "site").mkdir(parents=True)
        (self.store / "site" / "fullchain.pem").write_text(CHAIN)
        (self.store / "site" / "privkey.pem").write_text(KEY)
        (self.store / "site" / "stray").write_text("removed with the folder")
        self.server.hooks[CERTS_PATH] = answer_once({
            "certs": [cert_entry("site", CHAIN, KEY)], "remove_certs": ["site"], "updates_available": True,
            "post_issue_script": 'echo "store=$TOLV_SYNCED_CERTS_DIR"'})
        agent = self.run_agent(TOLV_SYNCED_CERTS_DIR="/somewhere/else")

        self.assertIsNotNone(agent.wait_for_line("Certificate sync updated one or more certificates", EVENT_WAIT))
        self.assertIsNotNone(agent.wait_for_line(
            f"Certificate post-issue script output: store={self.store}", 1))
        self.assertEqual((self.store / "site" / "fullchain.pem").read_text(), CHAIN)
        self.assertEqual((self.store / "site" / "privkey.pem").read_text(), KEY)
        self.assertEqual(os.stat(self.store / "site" / "privkey.pem").st_mode & 0o777, 0o600)
        self.assertFalse((self.store / "site" / "stray").exists())
        self.assertFalse([line for line in agent.lines if "never-logged" in line])

    def test_failing_script_logs_its_output_then_the_failure_and_runs_once(self):
        self.server.hooks[CERTS_PATH] = lambda _request: Answer.json({
            "certs": [cert_entry("site", CHAIN, KEY)], "remove_certs": None, "updates_available": True,
            "post_issue_script": "echo reload broke; exit 3"})
        agent = self.run_agent()

        failure = agent.wait_for_line("Certificate sync failed:", EVENT_WAIT)
        self.assertIsNotNone(failure)
        self.assertTrue(failure.endswith(
            " Certificate sync failed: certificate post-issue script failed: exit status 3"), failure)
        output = agent.wait_for_line("Certificate post-issue script output:", EVENT_WAIT)
        self.assertTrue(output.endswith(" Certificate post-issue script output: reload broke"), output)
        self.assertLess(agent.lines.index(output), agent.lines.index(failure))
        # Later cycles find the files equal: no change, so no script and no further line.
        self.next_sync()
        self.assertEqual(len([line for line in agent.lines if "post-issue script" in line]), 2)
        self.assertFalse([line for line in agent.lines if "updated one or more" in line])

    def test_error_status_leaves_the_store_untouched(self):
        self.server.hooks[CERTS_PATH] = lambda _request: Answer.json({
            "certs": [cert_entry("site", CHAIN, KEY)], "remove_certs": ["old"], "updates_available": True,
            "post_issue_script": "echo must not run"}, status=500)
        (self.store / "old").mkdir(parents=True)
        agent = self.run_agent()

        failure = agent.wait_for_line("Certificate sync failed:", EVENT_WAIT)
        self.assertIsNotNone(failure)
        self.assertTrue(failure.endswith(
            " Certificate sync failed: unexpected status 500 Internal Server Error"), failure)
        self.assertEqual(sorted(os.listdir(self.store)), ["old"])
        self.assertFalse([line for line in agent.lines if "post-issue script" in line])


if __name__ == "__main__":
    unittest.main()
