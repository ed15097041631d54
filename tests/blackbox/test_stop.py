"""How the real agent starts under a careless supervisor and how it stops: closed standard
descriptors, an ignored SIGCHLD and a blocked SIGTERM handed down at start; SIGTERM and SIGINT
while idle and while the post-issue script runs."""

import os
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from agent_harness import EVENT_WAIT, CERTS_PATH, CURRENT_PATH, HEARTBEAT_PATH, Agent, FakeTools, start_server
from test_children import one_change_then_none



def wait_for_file(path, timeout):
    deadline = time.monotonic() + timeout
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    return path.exists()


class StopTest(unittest.TestCase):
    def setUp(self):
        self.server = start_server()
        self.addCleanup(self.server.stop)
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = Path(work.name)

    def agent(self, **env):
        settings = {"CERT_SYNC_INTERVAL_SECONDS": "1"}
        settings.update(env)
        agent = Agent(self.server, env=settings)
        self.addCleanup(agent.stop)
        return agent

    def stop_and_wait(self, agent, signum=signal.SIGTERM):
        agent.proc.send_signal(signum)
        return agent.proc.wait(timeout=EVENT_WAIT)

    def test_idle_agent_stops_at_once_with_status_0(self):
        for signum, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                seen = len(self.server.requests_on(HEARTBEAT_PATH))
                agent = self.agent().start()
                self.server.wait_for(HEARTBEAT_PATH, seen + 1, EVENT_WAIT)
                self.assertEqual(self.stop_and_wait(agent, signum), 0)
                self.assertIsNotNone(agent.wait_for_line(f"Stopping on {name}", 1))
                failed = [line for line in agent.lines if "failed" in line]
                self.assertEqual(failed, [], "a cycle cut short by the stop is no failure")

    def test_a_running_post_issue_script_finishes_before_the_agent_exits(self):
        started, marker = self.work / "started", self.work / "reloaded"
        script = f"touch {started}; sleep 2; echo reloading; touch {marker}"
        self.server.hooks[CERTS_PATH] = one_change_then_none(script)
        agent = self.agent().start()
        self.assertTrue(wait_for_file(started, EVENT_WAIT), "the script never ran")
        self.assertEqual(self.stop_and_wait(agent), 0)
        self.assertTrue(marker.exists(), "the script was cut short by the stop")
        self.assertIsNotNone(agent.wait_for_line("reloading", 1))

    def test_a_careless_supervisor_does_not_break_tool_runs_or_the_log(self):
        tools = FakeTools(self.work / "tools")
        tools.add("uname", "6.1.0-test\n")
        tools.add("systemctl", "")

        def careless():
            # What a shell or a Python supervisor can hand down.
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            os.closerange(0, 3)

        agent = self.agent(HEARTBEAT_INTERVAL_SECONDS="1")
        proc = subprocess.Popen(agent.argv, env=dict(agent.env, PATH=str(tools.dir)),
                                preexec_fn=careless, close_fds=True)
        try:
            heartbeats = self.server.wait_for(HEARTBEAT_PATH, 3, EVENT_WAIT)
            self.assertGreaterEqual(len(heartbeats), 3)
            self.assertEqual(heartbeats[-1].payload["system"]["kernel_version"], "6.1.0-test",
                             "the uname run failed")
            self.assertGreaterEqual(len(self.server.wait_for(CURRENT_PATH, 1, EVENT_WAIT)), 1)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=EVENT_WAIT), 0, "a SIGTERM blocked at start must still stop it")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
