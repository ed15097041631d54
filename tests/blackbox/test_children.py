"""The outside programs the real agent starts, seen from inside them: which descriptors they get
while the agent holds its connections to the server, how much of their output the agent keeps, and
how a post-issue script that leaves a process behind or never ends is handled."""

import os
import shlex
import shutil
import signal
import unittest
from pathlib import Path

from agent_harness import (CERTS_PATH, EVENT_WAIT, HEARTBEAT_PATH, SANITIZED, AgentTestCase, FakeTools,
                           install_once, memory_kib)


LSBLK_OUTPUT = ('{"blockdevices": ['
                '{"name": "sda", "path": "/dev/sda", "type": "disk", "size": 1000},'
                '{"name": "sdb", "path": "/dev/sdb", "type": "disk", "size": 1000}]}')

def fd_listing(path):
    """Each run recorded in path (ls -l of a /proc/PID/fd, runs ended by "---") as a dict of
    descriptor number to link target."""
    runs, current = [], {}
    for line in Path(path).read_text().splitlines():
        if line == "---":
            runs.append(current)
            current = {}
        elif " -> " in line:
            left, target = line.split(" -> ", 1)
            current[int(left.split()[-1])] = target
    return runs


def is_alive(pid):
    """A process that exists and is not a zombie."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return text[text.rindex(")") + 2] != "Z"


class ChildrenTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.tools = FakeTools(self.work / "bin")
        self.tools.add("lsblk", LSBLK_OUTPUT)
        self.tools.add("df", "")
        self.tools.add("uname", "6.1.0-fake\n")
        # PATH holds nothing but the fake tools; the script needs its shell.
        (self.tools.dir / "bash").symlink_to(shutil.which("bash"))

    def run_agent(self, **env):
        settings = {"CERT_SYNC_INTERVAL_SECONDS": "1", "CERT_SYNC_DIR": str(self.work / "certs")}
        settings.update(env)
        return self.start_agent(settings, self.tools.dir)

    def test_tools_and_script_get_only_standard_descriptors(self):
        # Each lists its own descriptors while the agent holds keep-alive connections to the
        # server from the earlier exchanges of all three loops.
        listing = "/bin/ls -l /proc/$$/fd >> {0}; echo --- >> {0}\n"
        uname_fds = self.work / "uname.fds"
        uname = self.tools.add_script("uname", listing.format(shlex.quote(str(uname_fds))) + "echo 6.1.0-fake\n")
        script_fds = self.work / "script.fds"
        self.server.hooks[CERTS_PATH] = install_once(
            listing.format(shlex.quote(str(script_fds))) + "echo listed")
        agent = self.run_agent()

        self.assertIsNotNone(agent.wait_for_line("Certificate post-issue script output: listed", EVENT_WAIT))
        self.server.wait_for(HEARTBEAT_PATH, 3, EVENT_WAIT)
        tool_runs = fd_listing(uname_fds)
        self.assertGreaterEqual(len(tool_runs), 2)
        script_runs = fd_listing(script_fds)
        self.assertEqual(len(script_runs), 1)
        # The shell parks its output pipe on a spare descriptor while its stdout is redirected
        # to the listing; it also holds the fake tool's own script open.
        for fds, own_files in [(fds, {str(uname), str(uname_fds)}) for fds in tool_runs] + \
                [(fds, {str(script_fds)}) for fds in script_runs]:
            self.assertEqual((fds[0], fds[2] == "/dev/null" or fds[2].startswith("pipe:")), ("/dev/null", True))
            pipes = {t for t in fds.values() if t.startswith("pipe:")}
            others = {t for t in fds.values() if not t.startswith("pipe:")} - own_files - {"/dev/null"}
            self.assertEqual((len(pipes), others), (1, set()), fds)
        self.assertTrue(script_runs[0][2].startswith("pipe:"), "stderr shares the script's output pipe")

    def test_endless_tool_output_is_cut_and_the_smart_text_bounded(self):
        # sda's smartctl prints without end; sdb's prints a sound but oversized report.
        self.tools.add_script("smartctl", 'case "$2" in\n'
                              "  /dev/sda) exec /usr/bin/yes "
                              "'SMART overall-health self-assessment test result: PASSED' ;;\n"
                              "esac\n"
                              "echo 'SMART overall-health self-assessment test result: PASSED'\n"
                              "/usr/bin/yes 'filler line of a long report' | /usr/bin/head -c 2000000\n")
        agent = self.run_agent(CERT_SYNC_INTERVAL_SECONDS="3600")

        beats = self.server.wait_for(HEARTBEAT_PATH, 3, 60)
        self.assertGreaterEqual(len(beats), 3)
        disks = {d["name"]: d["smart"] for d in beats[2].payload["metrics"]["disks"]}
        self.assertEqual((disks["sda"]["available"], disks["sda"]["unavailable_reason"],
                          disks["sda"]["full_text"]),
                         (False, "smartctl: output exceeded 16 MiB", ""))
        self.assertEqual(disks["sdb"]["health"], "PASSED")
        self.assertTrue(disks["sdb"]["full_text"].startswith("SMART overall-health"))
        self.assertEqual(len(disks["sdb"]["full_text"]), 256 * 1024)
        _, peak_kib = memory_kib(agent.proc.pid)
        if not SANITIZED:
            self.assertLess(peak_kib, 128 * 1024, "resident peak in KiB")

    def test_script_leaving_a_process_behind_is_logged_and_does_not_hold_the_sync(self):
        pid_file = self.work / "daemon.pid"
        self.server.hooks[CERTS_PATH] = install_once(
            # The daemon keeps the script's output open and prints once more a moment later.
            f"(echo $BASHPID > {shlex.quote(str(pid_file))}; /bin/sleep 0.5; echo daemon up; exec /bin/sleep 600) &\n"
            "echo started")
        agent = self.run_agent()
        self.addCleanup(lambda: pid_file.exists() and is_alive(int(pid_file.read_text())) and
                        os.kill(int(pid_file.read_text()), signal.SIGKILL))

        self.assertIsNotNone(agent.wait_for_line("Certificate sync updated one or more certificates", EVENT_WAIT))
        output = agent.wait_for_line("Certificate post-issue script output:", EVENT_WAIT)
        self.assertIsNotNone(output)
        self.assertTrue(output.endswith("Certificate post-issue script output: started"), output)
        self.assertIn("daemon up", agent.lines[agent.lines.index(output) + 1])
        # The cycle ends a short grace after the script, not with the daemon: a sync held by the
        # daemon's output would not come before the daemon's 600 s, far past this wait.
        syncs = self.server.wait_for(CERTS_PATH, 2, EVENT_WAIT)
        self.assertEqual(len(syncs), 2)
        self.assertFalse([line for line in agent.lines if "Certificate sync failed" in line])
        self.assertTrue(is_alive(int(pid_file.read_text())), "the script's daemon was ended")

    def test_never_ending_script_fails_its_cycle_at_the_bound(self):
        pid_file = self.work / "script.pid"
        self.server.hooks[CERTS_PATH] = install_once(
            f"echo $$ > {shlex.quote(str(pid_file))}; echo begun; exec /bin/sleep 600")
        agent = self.run_agent(TOLV_SCRIPT_TIME_LIMIT_MS="1000")
        self.addCleanup(lambda: pid_file.exists() and is_alive(int(pid_file.read_text())) and
                        os.kill(int(pid_file.read_text()), signal.SIGKILL))

        failure = agent.wait_for_line("Certificate sync failed:", EVENT_WAIT)
        self.assertIsNotNone(failure)
        self.assertTrue(failure.endswith(
            " Certificate sync failed: certificate post-issue script failed: bash: timed out after 1 s"),
            failure)
        output = agent.wait_for_line("Certificate post-issue script output:", EVENT_WAIT)
        self.assertTrue(output.endswith(" Certificate post-issue script output: begun"), output)
        self.assertLess(agent.lines.index(output), agent.lines.index(failure))
        count = len(self.server.requests_on(CERTS_PATH))
        self.assertGreater(len(self.server.wait_for(CERTS_PATH, count + 1, EVENT_WAIT)), count,
                           "certificate sync stopped after the hung script")
        self.assertFalse(is_alive(int(pid_file.read_text())), "the hung script was left running")

    def test_script_as_a_transient_unit_gets_its_text_from_a_private_file_and_no_secret(self):
        # A stand-in for systemd-run and PID 1: records what it was given, then runs the command
        # as PID 1 would, "$$" back to "$", with only the variables passed by --setenv.
        record = self.work / "systemd-run.record"
        runtime = self.work / "runtime"
        runtime.mkdir(mode=0o700)
        self.tools.add_script("systemd-run", f"""record={shlex.quote(str(record))}
for arg in "$@"; do printf '%s\\n' "$arg"; done > "$record"
/usr/bin/stat -c 'mode %a' {shlex.quote(str(runtime))}/post-issue-script >> "$record"
/usr/bin/env >> "$record"
vars=""
while [ "$1" != bash ]; do case $1 in --setenv=*) vars="$vars ${{1#--setenv=}}";; esac; shift; done
command=$(printf '%s' "$3" | /usr/bin/sed 's/\\$\\$/$/g')
exec /usr/bin/env -i PATH=/usr/bin:/bin $vars /bin/bash -c "$command" "$4"
""")
        certs = self.work / "certs"
        self.server.hooks[CERTS_PATH] = install_once(
            'echo "dir=$TOLV_SYNCED_CERTS_DIR key=${REPORTING_KEY:-none} 0=$0"; echo err >&2; exit 4')
        agent = self.run_agent(TOLV_SCRIPT_RUNNER="systemd-run", TOLV_AGENT_UNIT="agent-under-test.service",
                               RUNTIME_DIRECTORY=str(runtime), TOLV_SCRIPT_TIME_LIMIT_MS="3000")

        failure = agent.wait_for_line("Certificate sync failed:", EVENT_WAIT)
        self.assertIsNotNone(failure)
        self.assertTrue(failure.endswith(
            " Certificate sync failed: certificate post-issue script failed: exit status 4"), failure)
        output = agent.wait_for_line("Certificate post-issue script output:", EVENT_WAIT)
        self.assertTrue(output.endswith(f" Certificate post-issue script output: dir={certs} key=none 0=bash"),
                        output)
        self.assertEqual(agent.lines[agent.lines.index(output) + 1], "err")
        recorded = record.read_text().splitlines()
        args = recorded[:recorded.index("mode 600")]
        self.assertEqual(args[:10], [
            "--wait", "--pipe", "--collect", "--quiet", "--service-type=exec",
            "--description=tolv-agent post-issue script", "--property=RuntimeMaxSec=8000ms",
            "--property=PartOf=agent-under-test.service", "--property=Before=agent-under-test.service",
            f"--setenv=TOLV_SYNCED_CERTS_DIR={certs}"])
        self.assertEqual(args[10:12], ["bash", "-c"])
        self.assertEqual(args[13:], ["bash"])
        self.assertNotIn(self.server.key, "\n".join(args), "the reporting key went into the unit")
        self.assertNotIn("exit 4", "\n".join(args), "the script's text went into the unit")
        self.assertEqual(list(runtime.iterdir()), [], "the script's text was left behind")


if __name__ == "__main__":
    unittest.main()
