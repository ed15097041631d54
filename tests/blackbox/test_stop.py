"""How the real agent starts under a careless supervisor and how it stops: closed standard
descriptors, an ignored SIGCHLD and a blocked SIGTERM handed down at start; SIGTERM and SIGINT
while idle and while the post-issue script runs; SIGHUP and its kin, which change nothing."""

import os
import signal
import unittest

from agent_harness import (CERTS_PATH, CURRENT_PATH, EVENT_WAIT, HEARTBEAT_PATH, AgentTestCase, FakeTools,
                           install_once, wait_until)


class StopTest(AgentTestCase):
    def run_agent(self, path=None, **popen):
        return self.start_agent({"CERT_SYNC_INTERVAL_SECONDS": "1"}, path, **popen)

    def stop_and_wait(self, agent, signum=signal.SIGTERM):
        agent.proc.send_signal(signum)
        return agent.proc.wait(timeout=EVENT_WAIT)

    def test_idle_agent_stops_at_once_with_status_0(self):
        for signum, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                seen = len(self.server.requests_on(HEARTBEAT_PATH))
                agent = self.run_agent()
                self.server.wait_for(HEARTBEAT_PATH, seen + 1, EVENT_WAIT)
                self.assertEqual(self.stop_and_wait(agent, signum), 0)
                self.assertIsNotNone(agent.wait_for_line(f"Stopping on {name}", 1))
                failed = [line for line in agent.lines if "failed" in line]
                self.assertEqual(failed, [], "a cycle cut short by the stop is no failure")

    def test_a_running_post_issue_script_finishes_before_the_agent_exits(self):
        started, marker = self.work / "started", self.work / "reloaded"
        script = f"touch {started}; sleep 2; echo reloading; touch {marker}"
        self.server.hooks[CERTS_PATH] = install_once(script)
        agent = self.run_agent()
        self.assertTrue(wait_until(started.exists), "the script never ran")
        self.assertEqual(self.stop_and_wait(agent), 0)
        self.assertTrue(marker.exists(), "the script was cut short by the stop")
        self.assertIsNotNone(agent.wait_for_line("reloading", 1))

    def test_reload_and_other_habitual_signals_are_noted_once_and_change_nothing(self):
        started, release, done = self.work / "started", self.work / "release", self.work / "done"
        # The script records its parent and what its commands inherit, then waits to be released.
        script = (f"{{ printf 'PPid:\\t%s\\n' $PPID; grep -E '^Sig(Blk|Ign):' /proc/self/status; }} > {started}; "
                  f"while [ ! -e {release} ]; do sleep 0.1; done; touch {done}")
        self.server.hooks[CERTS_PATH] = install_once(script)
        agent = self.run_agent()
        self.assertTrue(wait_until(started.exists), "the script never ran")
        for signum in (signal.SIGHUP, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            seen = len(self.server.requests_on(HEARTBEAT_PATH))
            agent.proc.send_signal(signum)
            self.assertGreaterEqual(len(self.server.wait_for(HEARTBEAT_PATH, seen + 2, EVENT_WAIT)), seen + 2,
                                    f"no heartbeats after {signum.name}")
            self.assertIsNone(agent.proc.poll(), f"{signum.name} ended the agent")
        for name in ("SIGHUP", "SIGUSR1", "SIGUSR2", "SIGALRM"):
            self.assertIsNotNone(agent.wait_for_line(f"Ignoring {name}: ", EVENT_WAIT), agent.lines)
        noted = [line for line in agent.lines if "Ignoring SIGHUP" in line]
        self.assertEqual(len(noted), 1, noted)
        self.assertTrue(noted[0].endswith(
            " Ignoring SIGHUP: settings are read only at start; restart tolv-agent to apply them"), noted)
        status = dict(line.split(":\t") for line in started.read_text().splitlines())
        self.assertEqual(int(status["PPid"]), agent.proc.pid, "the script is not the agent's child")
        self.assertEqual(int(status["SigBlk"], 16), 0, "the script inherited a blocked signal")
        self.assertEqual(int(status["SigIgn"], 16) & (1 << (signal.SIGHUP - 1)), 0,
                         "the script inherited an ignored SIGHUP")
        release.touch()
        self.assertTrue(wait_until(done.exists), "the script did not run to its end")
        self.assertEqual(self.stop_and_wait(agent), 0)
        self.assertIsNotNone(agent.wait_for_line("Stopping on SIGTERM", 1))

    def test_a_careless_supervisor_does_not_break_tool_runs_or_the_log(self):
        tools = FakeTools(self.work / "tools")
        tools.add("uname", "6.1.0-test\n")
        tools.add("systemctl", "")

        def careless():
            # What a shell or a Python supervisor can hand down.
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            os.closerange(0, 3)

        agent = self.run_agent(tools.dir, preexec_fn=careless)
        heartbeats = self.server.wait_for(HEARTBEAT_PATH, 3, EVENT_WAIT)
        self.assertGreaterEqual(len(heartbeats), 3)
        self.assertEqual(heartbeats[-1].payload["system"]["kernel_version"], "6.1.0-test",
                         "the uname run failed")
        self.assertGreaterEqual(len(self.server.wait_for(CURRENT_PATH, 1, EVENT_WAIT)), 1)
        self.assertEqual(self.stop_and_wait(agent), 0, "a SIGTERM blocked at start must still stop it")


if __name__ == "__main__":
    unittest.main()
