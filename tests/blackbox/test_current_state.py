"""The current-state report seen from the server: the record's exact key order and contents,
the systemctl and last runs behind it, missing tools, and what the agent logs for the answers.
systemctl and last are fakes on PATH; the local zone is UTC (the harness sets TZ)."""

import shlex
import unittest

from agent_harness import CURRENT_PATH, EVENT_WAIT, AgentTestCase, Answer, FakeTools, ordered

INTERVAL = 10  # the shortest current-state interval the agent accepts

TYPE_ARG = "--type=service,timer,socket,path,target,mount,automount,swap"

UNITS = "\u25cf cron.service loaded active running Regular background program processing daemon\n"
UNIT_FILES = "cron.service enabled enabled\nfstrim.timer disabled enabled\n"

BOOTS = ("reboot   system boot  6.1.0-18-amd64   Mon Feb 12 10:01:30 2024   still running\n"
         "shutdown system down  6.1.0-18-amd64   Mon Feb 12 10:00:01 2024 - Mon Feb 12 10:01:30 2024  (00:01)\n"
         "\nwtmp begins Thu Feb  1 00:00:01 2024\n")
LOGINS = ("alice    pts/0        192.0.2.10       Tue Feb 13 08:15:02 2024 - Tue Feb 13 09:20:45 2024  (01:05)\n"
          "reboot   system boot  6.1.0-18-amd64   Mon Feb 12 10:01:30 2024   still running\n")

UNIT_KEYS = ["name", "type", "description", "load_state", "active_state", "sub_state", "unit_file_state"]
HISTORY_KEYS = ["started_at", "ended_at", "status", "duration", "source_line"]


def add_replying_tool(tools, name, replies):
    """A fake tool answering by its first argument: replies maps it to (stdout, exit status); any
    other first argument exits with 99. Calls are logged as FakeTools.calls reads them."""
    script = "case \"$1\" in\n"
    for i, (first, (stdout, status)) in enumerate(replies.items()):
        out = tools.dir / f"{name}.out{i}"
        out.write_text(stdout)
        script += f"  {shlex.quote(first)}) out={shlex.quote(str(out))}; status={status};;\n"
    script += ("  *) exit 99;;\nesac\n"
               "while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done < \"$out\"\n"
               "exit $status\n")
    tools.add_script(name, script, record=True)


def keys(pairs):
    return [k for k, _ in pairs]


class CurrentStateTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.tools = FakeTools(self.work / "bin")

    def run_agent(self):
        return self.start_agent({"CURRENT_STATE_INTERVAL_SECONDS": str(INTERVAL),
                                 "HEARTBEAT_INTERVAL_SECONDS": "3600"}, self.tools.dir)

    def reports(self, count, timeout=EVENT_WAIT):
        found = self.server.wait_for(CURRENT_PATH, count, timeout)
        self.assertGreaterEqual(len(found), count, f"only {len(found)} current-state reports arrived")
        return found

    def test_record_carries_units_and_history_in_key_order(self):
        add_replying_tool(self.tools, "systemctl", {"list-units": (UNITS, 0), "list-unit-files": (UNIT_FILES, 0)})
        add_replying_tool(self.tools, "last", {"-x": (BOOTS, 0), "-F": (LOGINS, 0)})
        self.run_agent()
        record = ordered(self.reports(1)[0].body)

        self.assertEqual(keys(record), ["timestamp", "hostname", "version", "boot_time", "uptime_seconds",
                                        "systemd_units", "boot_history", "login_history"])
        fields = dict(record)
        self.assertEqual(fields["version"], "0.1.10")
        self.assertRegex(fields["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")

        boot_lines, login_lines = BOOTS.split("\n"), LOGINS.split("\n")
        self.assertEqual(fields["systemd_units"], [
            list(zip(UNIT_KEYS, ["cron.service", "service", "Regular background program processing daemon",
                                 "loaded", "active", "running", "enabled"])),
            list(zip(UNIT_KEYS, ["fstrim.timer", "timer", "", "", "", "", "disabled"])),
        ])
        self.assertEqual(fields["boot_history"], [
            list(zip(["event_type"] + HISTORY_KEYS, ["reboot", "2024-02-12T10:01:30Z", None, "still running", "",
                                               boot_lines[0]])),
            list(zip(["event_type"] + HISTORY_KEYS, ["shutdown", "2024-02-12T10:00:01Z", "2024-02-12T10:01:30Z",
                                               "completed", "00:01", boot_lines[1]])),
        ])
        self.assertEqual(fields["login_history"], [
            list(zip(["user", "tty", "remote_host"] + HISTORY_KEYS, [
                "alice", "pts/0", "192.0.2.10", "2024-02-13T08:15:02Z", "2024-02-13T09:20:45Z", "completed",
                "01:05", login_lines[0]])),
        ])

        self.assertEqual(self.tools.calls("systemctl"), [
            ["list-units", "--all", "--no-legend", "--no-pager", "--plain", TYPE_ARG],
            ["list-unit-files", "--no-legend", "--no-pager", "--plain", TYPE_ARG],
        ])
        self.assertEqual(self.tools.calls("last"), [
            ["-x", "-F", "-n", "30", "reboot", "shutdown"],
            ["-F", "-n", "40"],
        ])

    def test_missing_tools_give_empty_units_and_absent_history(self):
        agent = self.run_agent()  # PATH holds only the empty fake-tools folder
        for report in self.reports(2, timeout=INTERVAL + EVENT_WAIT):
            self.assertIn(b'"systemd_units":[],"boot_history":null,"login_history":null}', report.body)
        # Newer releases ship last apart (wtmpdb): the null is explained, once.
        missing = [line for line in agent.lines if "Boot and login history unavailable" in line]
        self.assertEqual(len(missing), 1, missing)
        self.assertTrue(missing[0].endswith(
            "Boot and login history unavailable: last is not on the search path"), missing[0])

    def test_a_failing_last_is_logged_once_in_its_own_words(self):
        # wtmpdb's last before its database exists, its error on stderr; an escape byte in it
        # must not reach the log raw.
        calls = self.tools.dir / "last.calls"
        self.tools.add_script("last", f"echo \"$*\" >> {shlex.quote(str(calls))}\n"
                              "printf 'open_database_ro: Cannot open database (/var/log/wtmp.db): \\033[31m' >&2\n"
                              "exit 1\n")
        agent = self.run_agent()
        for report in self.reports(2, timeout=INTERVAL + EVENT_WAIT):
            self.assertIn(b'"boot_history":null,"login_history":null}', report.body)
        logged = [line for line in agent.lines if "history" in line]
        self.assertEqual(len(logged), 1, logged)
        self.assertTrue(logged[0].endswith(
            "Boot and login history unavailable: last failed: exit status 1: "
            "open_database_ro: Cannot open database (/var/log/wtmp.db): \\x1b[31m"), logged[0])
        # The listings of both reports, and one more run for the words, once.
        self.assertEqual(calls.read_text().splitlines()[:5], [
            "-x -F -n 30 reboot shutdown", "-F -n 40", "-F -n 40",
            "-x -F -n 30 reboot shutdown", "-F -n 40"])

    def test_only_failed_answers_are_logged(self):
        # The first report gets a 204 with no body, the second a 401; the log lines come in
        # order, so a single failure line means the 204 logged nothing.
        answers = iter([Answer(status=204), Answer(status=401)])
        self.server.hooks[CURRENT_PATH] = lambda request: next(answers, None)
        agent = self.run_agent()
        self.reports(2, timeout=INTERVAL + EVENT_WAIT)
        self.assertIsNotNone(agent.wait_for_line("Current state update failed", EVENT_WAIT))
        failures = [line for line in list(agent.lines) if "Current state update failed" in line]
        self.assertEqual(len(failures), 1, failures)
        self.assertTrue(failures[0].endswith(" Current state update failed: unexpected status 401 Unauthorized"),
                        failures[0])


if __name__ == "__main__":
    unittest.main()
