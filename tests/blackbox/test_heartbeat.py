"""The heartbeat loop seen from the server: numbering, following the server's targets, keeping
them through failures, timing, and the figures computed from /proc and /sys (faked in a private
mount namespace) and from the disk tools (faked on PATH)."""

import datetime
import json
import re
import socket
import time
import unittest

from agent_harness import (EMULATOR, EVENT_WAIT, HEARTBEAT_PATH, AgentTestCase, Answer, FakeTools,
                           namespace_prefix, namespace_problem, start_server)

LSBLK_ARGS = ["-J", "-b", "-o", "NAME,PATH,TYPE,SIZE,MODEL,SERIAL,TRAN,FSTYPE,MOUNTPOINT"]

LSBLK_OUTPUT = json.dumps({"blockdevices": [
    {"name": "loop0", "path": "/dev/loop0", "type": "loop", "size": 4096, "model": None,
     "serial": None, "tran": None, "fstype": "squashfs", "mountpoint": "/snap/x"},
    {"name": "sda", "path": "/dev/sda", "type": "disk", "size": 500107862016, "model": "FAKE DISK  ",
     "serial": "SN123", "tran": "sata", "fstype": None, "mountpoint": None, "children": [
         {"name": "sda1", "path": "/dev/sda1", "type": "part", "size": 1073741824, "model": None,
          "serial": None, "tran": None, "fstype": "ext4", "mountpoint": "/"},
         {"name": "sda2", "path": "/dev/sda2", "type": "part", "size": 2147483648, "model": None,
          "serial": None, "tran": None, "fstype": "LVM2_member", "mountpoint": None}]}]})

DF_OUTPUT = ("Filesystem 1-blocks Used Available Capacity Mounted on\n"
             "/dev/sda1 100000 25000 75000 25% /\n")

SMARTCTL_OUTPUT = """smartctl 7.3 (fake)
=== START OF READ SMART DATA SECTION ===
SMART overall-health self-assessment test result: PASSED
194 Temperature_Celsius     0x0022   036   045   000    Old_age   Always       -       36 (Min/Max 20/45)
"""



def disk_tools(directory):
    tools = FakeTools(directory)
    tools.add("lsblk", LSBLK_OUTPUT)
    tools.add("df", DF_OUTPUT)
    tools.add("smartctl", SMARTCTL_OUTPUT)
    tools.add("uname", "6.1.0-fake\n")
    return tools


def measured(heartbeat):
    metrics = heartbeat["metrics"]
    return ([d["name"] for d in metrics["disks"]], [n["interface_name"] for n in metrics["networks"]])


class HeartbeatTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.tools = disk_tools(self.work / "bin")

    def run_agent(self, **env):
        return self.start_agent(env, self.tools.dir)

    def heartbeats(self, count):
        found = self.server.wait_for(HEARTBEAT_PATH, count, EVENT_WAIT)
        self.assertGreaterEqual(len(found), count, f"only {len(found)} heartbeats arrived")
        return [r.payload for r in found]

    def test_targets_follow_successful_answers_only(self):
        # Each heartbeat's answer decides what the next one measures; a failed exchange keeps
        # the targets, a successful answer without targets drops them.
        answers = {
            1: Answer.json({"status": "ok", "monitoring": {"disks": ["sda"], "interfaces": ["lo"]}}),
            2: Answer(status=500),
            3: Answer(status=200),  # empty body: the answer cannot be decoded
            4: Answer.json({"status": "ok"}),
        }
        calls_before_targets = {}

        def answer(request):
            seq = request.payload["heartbeat_seq"]
            if seq == 1:
                calls_before_targets.update({t: self.tools.calls(t) for t in ("df", "smartctl")})
            return answers.get(seq, Answer.json({"status": "ok"}))

        self.server.hooks[HEARTBEAT_PATH] = answer
        agent = self.run_agent()
        beats = self.heartbeats(5)

        self.assertEqual([b["heartbeat_seq"] for b in beats[:5]], [1, 2, 3, 4, 5])
        first = beats[0]
        self.assertEqual(first["metrics"]["disks"], [])
        self.assertEqual(first["metrics"]["networks"], [])
        self.assertEqual(first["metrics"]["cpu_usage_percent"], 0)
        self.assertEqual(first["hostname"], socket.gethostname())
        self.assertEqual(first["version"], "0.1.10")
        self.assertEqual(first["system"]["kernel_version"], "6.1.0-fake")
        self.assertEqual([d["name"] for d in first["inventory"]["disks"]], ["sda"])
        self.assertEqual(calls_before_targets, {"df": [], "smartctl": []})

        expected = [([], []), (["sda"], ["lo"]), (["sda"], ["lo"]), (["sda"], ["lo"]), ([], [])]
        self.assertEqual([measured(b) for b in beats[:5]], expected)

        self.assertIsNotNone(agent.wait_for_line(
            "Heartbeat 2 failed: unexpected status 500 Internal Server Error", 5))
        self.assertIsNotNone(agent.wait_for_line("Heartbeat 3 failed: ", 5))
        self.assertIsNone(agent.wait_for_line("Heartbeat 4 failed", 0))

        disk = beats[1]["metrics"]["disks"][0]
        self.assertEqual((disk["device"], disk["model"], disk["used_bytes"], disk["total_bytes"]),
                         ("/dev/sda", "FAKE DISK", 25000, 100000))
        self.assertEqual([(p["name"], p["used_bytes"]) for p in disk["partitions"]],
                         [("sda1", 25000), ("sda2", 0)])
        smart = disk["smart"]
        self.assertEqual((smart["health"], smart["temperature_celsius"]), ("PASSED", 36))

        # Exact command lines, every run alike: lsblk for the tree, df only for the mounted
        # partition, smartctl on the device path, uname for the release.
        runs = {t: self.tools.calls(t) for t in ("lsblk", "df", "smartctl", "uname")}
        for tool, args in (("lsblk", LSBLK_ARGS), ("df", ["-PB1", "/"]),
                           ("smartctl", ["-a", "/dev/sda"]), ("uname", ["-r"])):
            with self.subTest(tool=tool):
                self.assertTrue(runs[tool], f"{tool} never ran")
                self.assertEqual([r for r in runs[tool] if r != args], [])

    def test_unreachable_server_leaves_a_gap_in_numbers(self):
        agent = self.run_agent()
        self.heartbeats(2)
        self.server.stop()
        self.assertIsNotNone(agent.wait_for_line("Heartbeat 4 failed: ", EVENT_WAIT))
        self.server.start()  # same port
        after = self.server.wait_for(HEARTBEAT_PATH, 3, EVENT_WAIT)
        self.assertEqual(len(after), 3)

        failure = re.compile(r"Heartbeat (\d+) failed: ")
        failed = {int(m.group(1)) for m in map(failure.search, agent.lines) if m}
        received = {r.payload["heartbeat_seq"] for r in after}
        self.assertEqual(sorted(received)[:2], [1, 2])
        self.assertGreaterEqual(len(failed), 2)
        self.assertEqual(received & failed, set())
        self.assertEqual(received | failed, set(range(1, max(received) + 1)))
        # The targets named before the outage are still measured after it.
        self.assertEqual(measured(after[2].payload)[0], ["sda"])

    def test_interval_is_slept_in_full_after_every_attempt(self):
        # A 1.5 s answer and a 1 s interval: the next heartbeat cannot come sooner than 2.5 s.
        def slow_first(request):
            if request.payload["heartbeat_seq"] == 1:
                time.sleep(1.5)
            return None

        self.server.hooks[HEARTBEAT_PATH] = slow_first
        self.run_agent()
        first, second = self.server.wait_for(HEARTBEAT_PATH, 2, EVENT_WAIT)[:2]
        self.assertGreaterEqual(second.received - first.received, 2.4)

    def test_zero_interval_sends_without_pause(self):
        # Measured against a twin with a one-second interval running beside it, so that a slow or
        # busy machine slows both alike: by the twin's fourth heartbeat, three seconds of its
        # pauses have passed, in which the agent without pauses sends more than the twin.
        twin_server = start_server()
        self.addCleanup(twin_server.stop)
        self.start_agent({"HEARTBEAT_INTERVAL_SECONDS": "1"}, self.tools.dir, server=twin_server)
        self.run_agent(HEARTBEAT_INTERVAL_SECONDS="0")
        self.assertGreaterEqual(len(twin_server.wait_for(HEARTBEAT_PATH, 4, EVENT_WAIT)), 4)
        beats = self.server.requests_on(HEARTBEAT_PATH)
        self.assertGreaterEqual(len(beats), len(twin_server.requests_on(HEARTBEAT_PATH)) + 2)
        self.assertEqual([r.payload["heartbeat_seq"] for r in beats], list(range(1, len(beats) + 1)))


PROC_STAT = ("cpu  {user} 0 {system} {idle} {iowait} 0 0 0 0 0\n"
             "cpu0 1 0 1 1 0 0 0 0 0 0\n"
             "btime 1700000000\n")

CPUINFO = "".join(f"processor\t: {i}\nmodel name\t: Fake CPU @ 2.00GHz\nphysical id\t: 0\n"
                  f"core id\t\t: {i % 2}\n\n" for i in range(4))

MEMINFO = "MemTotal:       16318480 kB\nMemFree:         1000000 kB\nMemAvailable:    8159240 kB\n"


def write_stat(path, total, idle):
    # idle and iowait split the idle share; user and system the busy one.
    busy = total - idle
    path.write_text(PROC_STAT.format(user=busy // 2, system=busy - busy // 2,
                                     idle=idle - 100, iowait=100))


def write_counters(net, name, rx, tx):
    stats = net / name / "statistics"
    stats.mkdir(parents=True, exist_ok=True)
    (stats / "rx_bytes").write_text(f"{rx}\n")
    (stats / "tx_bytes").write_text(f"{tx}\n")


def utc_seconds(timestamp):
    # "2024-03-05T07:08:09.123456789Z", to the nanosecond that datetime would cut off.
    day, clock = timestamp.rstrip("Z").split("T")
    hours, minutes, seconds = clock.split(":")
    return (datetime.date.fromisoformat(day).toordinal() * 86400 + int(hours) * 3600
            + int(minutes) * 60 + float(seconds))


@unittest.skipIf(namespace_problem(), f"needs a private mount namespace: {namespace_problem()}")
class ProcFiguresTest(AgentTestCase):
    """Runs the agent over fake /proc files and a fake /sys/class/net; the server rewrites the
    counters while the agent waits for its answer, so each heartbeat sees known advances."""

    def test_cpu_memory_load_uptime_and_rates(self):
        root = self.work
        tools = disk_tools(root / "bin")
        proc = {name: root / name for name in ("stat", "cpuinfo", "meminfo", "loadavg", "uptime")}
        write_stat(proc["stat"], 1000, 800)
        proc["cpuinfo"].write_text(CPUINFO)
        proc["meminfo"].write_text(MEMINFO)
        proc["loadavg"].write_text("0.52 0.58 0.59 1/467 12345\n")
        proc["uptime"].write_text("12345.99 40000.10\n")
        net = root / "net"
        for name in ("lo", "docker0"):
            write_counters(net, name, 1, 1)
        write_counters(net, "eth0", 10_000, 2_000)

        def advance(request):
            seq = request.payload["heartbeat_seq"]
            if seq == 1:
                write_stat(proc["stat"], 1400, 1100)  # 25 % busy from the first sample
            elif seq == 2:
                write_stat(proc["stat"], 1600, 1200)  # 50 % busy
                write_counters(net, "eth0", 15_000, 2_500)
                time.sleep(1)  # the elapsed time must not be the configured interval
            return Answer.json({"status": "ok", "monitoring": {"disks": [], "interfaces": ["eth0"]}})

        self.server.hooks[HEARTBEAT_PATH] = advance
        binds = [(path, f"/proc/{name}") for name, path in proc.items()] + [(net, "/sys/class/net")]
        agent = self.start_agent(path=tools.dir, prefix=namespace_prefix(binds=binds))
        found = self.server.wait_for(HEARTBEAT_PATH, 3, EVENT_WAIT)
        self.assertGreaterEqual(len(found), 3, f"log: {agent.lines}")
        beats = [r.payload for r in found[:3]]

        metrics = beats[0]["metrics"]
        expected = {"cpu_usage_percent": 0, "cpu_cores": 2, "cpu_threads": 4,
                    "cpu_model": "Fake CPU @ 2.00GHz",
                    "memory_used_bytes": 8355061760, "memory_total_bytes": 16710123520,
                    "memory_usage_percent": 50, "load1": 0.52, "load5": 0.58, "load15": 0.59,
                    "uptime_seconds": 12345}
        if EMULATOR:
            # qemu-user answers the program's own reads of /proc/cpuinfo, past the fake file.
            for key in ("cpu_cores", "cpu_threads", "cpu_model"):
                del expected[key]
        self.assertEqual({k: metrics[k] for k in expected}, expected)
        self.assertEqual(beats[0]["inventory"]["interfaces"], [{"name": "docker0"}, {"name": "eth0"}])
        self.assertEqual([b["metrics"]["cpu_usage_percent"] for b in beats], [0, 25, 50])

        first, second = beats[1]["metrics"]["networks"], beats[2]["metrics"]["networks"]
        self.assertEqual(first, [{"interface_name": "eth0", "rx_bytes": 10_000, "tx_bytes": 2_000,
                                  "rx_bytes_per_sec": 0, "tx_bytes_per_sec": 0}])
        self.assertEqual((second[0]["rx_bytes"], second[0]["tx_bytes"]), (15_000, 2_500))
        elapsed = utc_seconds(beats[2]["timestamp"]) - utc_seconds(beats[1]["timestamp"])
        self.assertGreater(elapsed, 1.9)
        self.assertAlmostEqual(second[0]["rx_bytes_per_sec"] * elapsed, 5000, delta=250)
        self.assertAlmostEqual(second[0]["tx_bytes_per_sec"] * elapsed, 500, delta=25)


if __name__ == "__main__":
    unittest.main()
