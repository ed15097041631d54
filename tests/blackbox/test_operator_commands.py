"""The operator commands: the usage text of --help, and the three records --print shows, compared
with what the running agent sends from the same host. Neither command may reach the server, change
the certificate store or run a script. Disk and state tools are fakes on PATH; the network
interfaces are the host's own."""

import json
import os
import unittest
from pathlib import Path

from agent_harness import (CERTS_PATH, CURRENT_PATH, EVENT_WAIT, HEARTBEAT_PATH, Agent, AgentTestCase, FakeTools,
                           agent_env, namespace_problem, ordered, run_once, run_with_env_file, start_server)


LSBLK_OUTPUT = json.dumps({"blockdevices": [
    {"name": "sda", "path": "/dev/sda", "type": "disk", "size": 500107862016, "model": "FAKE A",
     "serial": "SN1", "tran": "sata", "fstype": None, "mountpoint": None, "children": [
         {"name": "sda1", "path": "/dev/sda1", "type": "part", "size": 1073741824, "model": None,
          "serial": None, "tran": None, "fstype": "ext4", "mountpoint": "/"}]},
    {"name": "sdb", "path": "/dev/sdb", "type": "disk", "size": 1000204886016, "model": "FAKE B",
     "serial": "SN2", "tran": "sata", "fstype": "ext4", "mountpoint": "/srv"}]})
DF_OUTPUT = ("Filesystem 1-blocks Used Available Capacity Mounted on\n"
             "/dev/sda1 100000 25000 75000 25% /\n")
SMARTCTL_OUTPUT = ("smartctl 7.3 (fake)\n"
                   "SMART overall-health self-assessment test result: PASSED\n")
SYSTEMCTL_OUTPUT = "cron.service loaded active running Regular background program processing daemon\n"
LAST_OUTPUT = ("reboot   system boot  6.1.0-18-amd64   Mon Feb 12 10:01:30 2024   still running\n"
               "alice    pts/0        192.0.2.10       Tue Feb 13 08:15:02 2024 - Tue Feb 13 09:20:45 2024  (01:05)\n")

VARIABLES = ["TOLV_URL", "REPORTING_KEY", "HEARTBEAT_INTERVAL_SECONDS",
             "CURRENT_STATE_INTERVAL_SECONDS", "CERT_SYNC_INTERVAL_SECONDS",
             "CERT_SYNC_INTERVAL_HOURS", "CERT_SYNC_DIR"]


def host_tools(directory):
    tools = FakeTools(directory)
    tools.add("lsblk", LSBLK_OUTPUT)
    tools.add("df", DF_OUTPUT)
    tools.add("smartctl", SMARTCTL_OUTPUT)
    tools.add("uname", "6.1.0-fake\n")
    tools.add("systemctl", SYSTEMCTL_OUTPUT)
    tools.add("last", LAST_OUTPUT)
    tools.add("bash")  # only the post-issue script would run it
    return tools


def make_store(directory):
    """A certificate store holding one certificate; a post-issue script would not change it."""
    cert = directory / "example.org"
    cert.mkdir(parents=True)
    (cert / "fullchain.pem").write_text("-----BEGIN CERTIFICATE-----\nfake\n-----END CERTIFICATE-----\n")
    (cert / "privkey.pem").write_text("-----BEGIN PRIVATE KEY-----\nfake\n-----END PRIVATE KEY-----\n")
    (cert / "privkey.pem").chmod(0o600)
    return directory


def snapshot(directory):
    """Every path below directory with its mode, change time and content."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            content = Path(path).read_bytes() if name in files else None
            found[path] = (st.st_mode, st.st_mtime_ns, st.st_ctime_ns, content)
    return found


def shape(value):
    """The JSON value with every leaf replaced by its type, keys kept in the order sent."""
    if isinstance(value, list) and value and isinstance(value[0], tuple):
        return [(k, shape(v)) for k, v in value]
    if isinstance(value, list):
        return [shape(v) for v in value]
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return "number"  # a whole figure such as 0.0 is sent as 0
    return type(value).__name__


class HelpTest(unittest.TestCase):
    def test_help_describes_the_agent_and_sends_nothing(self):
        server = start_server()
        self.addCleanup(server.stop)
        env = agent_env(TOLV_URL=server.url, REPORTING_KEY=server.key)
        for args in (["--help"], ["-h"], ["-h", "--print"]):
            with self.subTest(args=args):
                result = run_once(args, env)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, "")
                self.assertTrue(result.stdout.startswith("Usage: tolv-agent"), result.stdout)
                for text in VARIABLES + ["/etc/tolv-agent/config.env", "/etc/tolv/synced-certs",
                                         "--print", "--version", "--help"]:
                    self.assertIn(text, result.stdout)
        self.assertEqual(server.requests, [])


class PrintTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.tools = host_tools(self.work / "bin")
        self.store = make_store(self.work / "certs")

    def print_reports(self):
        env = agent_env(PATH=str(self.tools.dir), TOLV_URL=self.server.url,
                        REPORTING_KEY=self.server.key, CERT_SYNC_DIR=str(self.store), TZ="UTC")
        result = run_once(["--print"], env)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout_bytes.split(b"\n")
        self.assertEqual(len(lines), 4, result.stdout_bytes)
        self.assertEqual(lines[3], b"")
        return lines[:3]

    def sent_reports(self):
        """A heartbeat measuring what the server named (the development server names every disk
        and interface of the inventory), a current-state report and a certificate-sync request,
        as the running agent sends them."""
        agent = Agent(self.server, env={"CERT_SYNC_DIR": str(self.store)}, path=self.tools.dir)
        with agent:
            beats = self.server.wait_for(HEARTBEAT_PATH, 2, EVENT_WAIT)
            current = self.server.wait_for(CURRENT_PATH, 1, EVENT_WAIT)
            certs = self.server.wait_for(CERTS_PATH, 1, EVENT_WAIT)
        self.assertEqual((len(beats) >= 2, len(current), len(certs) >= 1), (True, 1, True))
        return beats[1].body, current[0].body, certs[0].body

    def test_print_shows_what_would_be_sent_and_touches_nothing(self):
        before = snapshot(self.store)
        heartbeat, current, certs = self.print_reports()
        self.assertEqual(self.server.requests, [])
        self.assertEqual(snapshot(self.store), before)
        self.assertEqual(self.tools.calls("bash"), [])
        self.assertEqual(self.tools.calls("smartctl"), [["-a", "/dev/sda"], ["-a", "/dev/sdb"]])

        sent_heartbeat, sent_current, sent_certs = self.sent_reports()
        self.assertEqual(certs, sent_certs)

        printed, sent = json.loads(heartbeat), json.loads(sent_heartbeat)
        self.assertEqual(shape(ordered(heartbeat)), shape(ordered(sent_heartbeat)))
        self.assertEqual(printed["heartbeat_seq"], 1)
        for key in ("hostname", "version", "system", "inventory"):
            self.assertEqual(printed[key], sent[key], key)
        # Every disk and interface of the inventory, measured in detail.
        inventory = printed["inventory"]
        self.assertEqual([d["name"] for d in printed["metrics"]["disks"]],
                         [d["name"] for d in inventory["disks"]])
        self.assertEqual([d["name"] for d in inventory["disks"]], ["sda", "sdb"])
        self.assertEqual([n["interface_name"] for n in printed["metrics"]["networks"]],
                         [i["name"] for i in inventory["interfaces"] or []])
        self.assertEqual(printed["metrics"]["disks"], sent["metrics"]["disks"])

        printed, sent = ordered(current), ordered(sent_current)
        self.assertEqual(shape(printed), shape(sent))
        changing = {"timestamp", "uptime_seconds"}
        self.assertEqual([kv for kv in printed if kv[0] not in changing],
                         [kv for kv in sent if kv[0] not in changing])

    @unittest.skipIf(namespace_problem(), "unshare -m is not permitted here (needs root): "
                                          "cannot give the agent its own /etc/tolv-agent")
    def test_print_reads_the_environment_file_and_needs_no_server_settings(self):
        result = run_with_env_file(["--print"], env=agent_env(PATH=str(self.tools.dir)),
                                   env_file=f"CERT_SYNC_DIR={self.store}\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.split("\n")
        self.assertEqual(len(lines), 4, result.stdout)
        self.assertEqual([c["name"] for c in json.loads(lines[2])["known_certs"]], ["example.org"])

    def test_each_loop_runs_on_a_thread_named_after_it(self):
        # What top -H and ps -L show an operator who asks which loop is busy.
        with Agent(self.server, env={"CERT_SYNC_DIR": str(self.store)}, path=self.tools.dir) as agent:
            self.assertGreaterEqual(len(self.server.wait_for(HEARTBEAT_PATH, 1, EVENT_WAIT)), 1)
            tasks = Path(f"/proc/{agent.proc.pid}/task")
            names = {(task / "comm").read_text().strip() for task in tasks.iterdir()}
        # A thread a loop starts for a moment (libcurl's resolver) carries its loop's name.
        self.assertEqual({n for n in names if n != "tolv-agent" and not n.startswith("qemu")},
                         {"cert-sync", "current-state", "heartbeat"})


if __name__ == "__main__":
    unittest.main()
