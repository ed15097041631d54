#!/usr/bin/env python3
"""The agent's footprint on a small, a medium, a big and a huge host, faked in a private mount namespace.

Each host is fake /proc/{stat,cpuinfo,meminfo,loadavg,uptime} files, a fake /sys/class/net tree and
fake lsblk, df, smartctl, uname, systemctl and last on PATH; the development server names every disk
and interface, so every partition gets a df and every disk a smartctl, as on a real host. Needs root
(unshare -m). Prints figures only; asserts nothing.

Per size and round the agent runs with a 1-second heartbeat, a 10-second current state and a
5-second certificate sync. Its own CPU is read from the schedstat of its loop threads, found by
their names (never its children's): each loop's thread when its report arrives, so every figure
is per cycle of that loop, and the floor's threads the same way. Half-way through, the fake lsblk
stops reporting mount points, so the following heartbeats run no df; the difference between the
two halves divided by the difference in tool runs is the agent's own CPU per tool run, and the
heartbeat's own CPU minus its tool runs at that price is its own CPU excluding tool runs. On the
small host every agent given and the bare floor (heartbeat_floor) run at the same time, each on a
twin of the fake host (its own files, tools and tool counts), started evenly spread over a second so
that their heartbeats do not coincide, and in the reverse order every other round: all see the same
moment of a noisy machine, so their ratios are far steadier than from runs one after the other. On
the bigger hosts, whose tool runs keep a core busy, the floor and then each agent run in turn on
the same fake host. Sizes are interleaved over the rounds; each figure is the median over
rounds with the range.

Usage: bench/scale.py [--agent PATH [--agent PATH]] [--floor PATH] [--sizes small,medium,big,huge] [--rounds 3]
                      [--heartbeats 5] [--minutes M (soak: memory of all sizes over M minutes)]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tools"))

from dev_server import CERTS_PATH, CURRENT_PATH, HEARTBEAT_PATH, DevServer  # noqa: E402
from loop_threads import LOOPS, cycle_ms, loop_thread_ids, thread_ns  # noqa: E402
from process_memory import status_kib  # noqa: E402

KEY = "bench-key"
WARM_UP = 3  # heartbeats before measuring: the first answer sets the targets
CURRENT_SECONDS = 10  # the shortest current-state interval
CERT_SYNC_SECONDS = 5  # shorter than the default, so that a run sees a few syncs
CYCLES = 5  # current-state reports and certificate syncs a run waits for at least
HEARTBEAT_TOOLS = ("lsblk", "df", "smartctl", "uname")
PROC_FILES = ("stat", "cpuinfo", "meminfo", "loadavg", "uptime")


@dataclass
class Size:
    name: str
    cpus: int
    interfaces: int
    disks: int
    partitions: int  # per disk, all mounted
    units: int
    # Run the floor and every agent at the same time, each on a twin host. Only where they all stay
    # light: on the bigger hosts each keeps a core busy with its tools and would slow the others.
    side_by_side: bool = False

    def label(self):
        return (f"{self.cpus} CPUs, {self.interfaces} ifaces, {self.disks} disks x {self.partitions}, "
                f"{self.units} units")


SIZES = [Size("small", 2, 3, 1, 2, 200, side_by_side=True), Size("medium", 64, 100, 16, 2, 1000),
         Size("big", 256, 1000, 64, 4, 5000), Size("huge", 256, 1000, 64, 4, 50000)]


# ---------------------------------------------------------------- the fake host

def disk_name(i):
    letters = ""
    i += 1
    while i:
        i, rest = divmod(i - 1, 26)
        letters = chr(ord("a") + rest) + letters
    return "sd" + letters


def write_proc(root, size):
    stat = ["cpu  %d 1200 %d %d 900 0 300 0 0 0" % (size.cpus * 40000, size.cpus * 9000, size.cpus * 900000)]
    for cpu in range(size.cpus):
        stat.append("cpu%d 40000 1200 9000 900000 900 0 300 0 0 0" % cpu)
    stat.append("intr 123456789 " + " ".join(str((i * 7919) % 100000) for i in range(size.cpus * 16 + 256)))
    stat += ["ctxt 987654321", "btime 1709622489", "processes 123456", "procs_running 2",
             "procs_blocked 0", "softirq 1234567 " + " ".join(["1000"] * 10)]
    (root / "stat").write_text("\n".join(stat) + "\n")

    flags = ("fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr "
             "sse sse2 ht syscall nx pdpe1gb rdtscp lm constant_tsc rep_good nopl xtopology cpuid pni "
             "pclmulqdq ssse3 fma cx16 pcid sse4_1 sse4_2 x2apic movbe popcnt aes xsave avx f16c "
             "rdrand hypervisor lahf_lm abm 3dnowprefetch ssbd ibrs ibpb stibp fsgsbase bmi1 avx2 "
             "smep bmi2 erms invpcid rdseed adx smap clflushopt clwb sha_ni xsaveopt xsavec xgetbv1")
    sockets = 2 if size.cpus >= 64 else 1
    per_socket = size.cpus // sockets
    blocks = []
    for cpu in range(size.cpus):
        physical, core = divmod(cpu, per_socket)
        blocks.append("\n".join([
            f"processor\t: {cpu}", "vendor_id\t: FakeVendor", "cpu family\t: 25", "model\t\t: 1",
            "model name\t: Fake Server CPU 64-Core Processor", "stepping\t: 1",
            "microcode\t: 0xa0011d1", "cpu MHz\t\t: 2450.000", "cache size\t: 512 KB",
            f"physical id\t: {physical}", f"siblings\t: {per_socket}", f"core id\t\t: {core // 2}",
            f"cpu cores\t: {per_socket // 2 or 1}", f"apicid\t\t: {cpu}", f"initial apicid\t: {cpu}",
            "fpu\t\t: yes", "fpu_exception\t: yes", "cpuid level\t: 16", "wp\t\t: yes",
            f"flags\t\t: {flags}", "bugs\t\t: sysret_ss_attrs spectre_v1 spectre_v2",
            "bogomips\t: 4900.00", "TLB size\t: 2560 4K pages", "clflush size\t: 64",
            "cache_alignment\t: 64", "address sizes\t: 48 bits physical, 48 bits virtual",
            "power management:"]))
    (root / "cpuinfo").write_text("\n\n".join(blocks) + "\n\n")

    meminfo = [("MemTotal", 16318480 * max(1, size.cpus // 2)), ("MemFree", 1000000),
               ("MemAvailable", 8159240 * max(1, size.cpus // 2))]
    meminfo += [(name, 1000 + i) for i, name in enumerate(
        "Buffers Cached SwapCached Active Inactive Active(anon) Inactive(anon) Active(file) "
        "Inactive(file) Unevictable Mlocked SwapTotal SwapFree Zswap Zswapped Dirty Writeback "
        "AnonPages Mapped Shmem KReclaimable Slab SReclaimable SUnreclaim KernelStack PageTables "
        "SecPageTables NFS_Unstable Bounce WritebackTmp CommitLimit Committed_AS VmallocTotal "
        "VmallocUsed VmallocChunk Percpu HardwareCorrupted AnonHugePages ShmemHugePages "
        "ShmemPmdMapped FileHugePages FilePmdMapped Hugetlb DirectMap4k DirectMap2M".split())]
    (root / "meminfo").write_text("".join(f"{k + ':':<16}{v:>10} kB\n" for k, v in meminfo))
    (root / "loadavg").write_text("0.52 0.58 0.59 1/467 12345\n")
    (root / "uptime").write_text("12345.99 40000.10\n")


def write_net(net, size):
    for i in range(size.interfaces + 1):
        name = "lo" if i == size.interfaces else f"eth{i}"
        stats = net / name / "statistics"
        stats.mkdir(parents=True)
        (stats / "rx_bytes").write_text(f"{1000000 + i}\n")
        (stats / "tx_bytes").write_text(f"{2000000 + i}\n")


def lsblk_document(size, mounted):
    devices = []
    for d in range(size.disks):
        name = disk_name(d)
        children = [{"name": f"{name}{p + 1}", "path": f"/dev/{name}{p + 1}", "type": "part",
                     "size": 100000000000, "model": None, "serial": None, "tran": None,
                     "fstype": "ext4", "mountpoint": f"/srv/{name}{p + 1}" if mounted else None}
                    for p in range(size.partitions)]
        devices.append({"name": name, "path": f"/dev/{name}", "type": "disk",
                        "size": 100000000000 * size.partitions, "model": "FAKE SSD 960GB",
                        "serial": f"SN{d:08d}", "tran": "sata", "fstype": None, "mountpoint": None,
                        "children": children})
    devices.append({"name": "loop0", "path": "/dev/loop0", "type": "loop", "size": 4096,
                    "model": None, "serial": None, "tran": None, "fstype": "squashfs",
                    "mountpoint": "/snap/x"})
    return json.dumps({"blockdevices": devices}, indent=3)


SMART_REPORT = """smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0-18-amd64] (local build)
Copyright (C) 2002-22, Bruce Allen, Christian Franke, www.smartmontools.org

=== START OF INFORMATION SECTION ===
Device Model:     FAKE SSD 960GB
Serial Number:    SN00000000
LU WWN Device Id: 5 002538 e000000
Firmware Version: FW1.0
User Capacity:    960,197,124,096 bytes [960 GB]
Sector Size:      512 bytes logical/physical
Rotation Rate:    Solid State Device
Form Factor:      2.5 inches
TRIM Command:     Available, deterministic, zeroed
Device is:        Not in smartctl database 7.3/5319
ATA Version is:   ACS-4 T13/BSR INCITS 529 revision 5
SATA Version is:  SATA 3.3, 6.0 Gb/s (current: 6.0 Gb/s)
Local Time is:    Mon Feb 12 10:01:30 2024 UTC
SMART support is: Available - device has SMART capability.
SMART support is: Enabled

=== START OF READ SMART DATA SECTION ===
SMART overall-health self-assessment test result: PASSED

General SMART Values:
Offline data collection status:  (0x00)	Offline data collection activity
					was never started.
					Auto Offline Data Collection: Disabled.
Self-test execution status:      (   0)	The previous self-test routine completed
					without error or no self-test has ever
					been run.
Total time to complete Offline
data collection: 		(    0) seconds.
Offline data collection
capabilities: 			 (0x53) SMART execute Offline immediate.
					Auto Offline data collection on/off support.
					Suspend Offline collection upon new
					command.
					No Offline surface scan supported.
					Self-test supported.
					No Conveyance Self-test supported.
					Selective Self-test supported.
SMART capabilities:            (0x0003)	Saves SMART data before entering
					power-saving mode.
					Supports SMART auto save timer.
Error logging capability:        (0x01)	Error logging supported.
					General Purpose Logging supported.
Short self-test routine
recommended polling time: 	 (   2) minutes.
Extended self-test routine
recommended polling time: 	 (  85) minutes.
SCT capabilities: 	       (0x003d)	SCT Status supported.

SMART Attributes Data Structure revision number: 1
Vendor Specific SMART Attributes with Thresholds:
ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE
  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -       0
  9 Power_On_Hours          0x0032   095   095   000    Old_age   Always       -       21,345
 12 Power_Cycle_Count       0x0032   099   099   000    Old_age   Always       -       112
177 Wear_Leveling_Count     0x0013   097   097   000    Pre-fail  Always       -       41
179 Used_Rsvd_Blk_Cnt_Tot   0x0013   100   100   010    Pre-fail  Always       -       0
181 Program_Fail_Cnt_Total  0x0032   100   100   010    Old_age   Always       -       0
182 Erase_Fail_Count_Total  0x0032   100   100   010    Old_age   Always       -       0
183 Runtime_Bad_Block       0x0013   100   100   010    Pre-fail  Always       -       0
187 Uncorrectable_Error_Cnt 0x0032   100   100   000    Old_age   Always       -       0
190 Airflow_Temperature_Cel 0x0032   064   052   000    Old_age   Always       -       36
194 Temperature_Celsius     0x0022   036   045   000    Old_age   Always       -       36 (Min/Max 20/45)
195 ECC_Error_Rate          0x001a   200   200   000    Old_age   Always       -       0
197 Current_Pending_Sector  0x0032   100   100   000    Old_age   Always       -       0
198 Offline_Uncorrectable   0x0030   100   100   000    Old_age   Offline      -       0
199 CRC_Error_Count         0x003e   100   100   000    Old_age   Always       -       0
235 POR_Recovery_Count      0x0012   099   099   000    Old_age   Always       -       48
241 Total_LBAs_Written      0x0032   099   099   000    Old_age   Always       -       48123456789

SMART Error Log Version: 1
No Errors Logged

SMART Self-test log structure revision number 1
Num  Test_Description    Status                  Remaining  LifeTime(hours)  LBA_of_first_error
# 1  Short offline       Completed without error       00%     21300         -
# 2  Extended offline    Completed without error       00%     20900         -

SMART Selective self-test log data structure revision number 1
 SPAN  MIN_LBA  MAX_LBA  CURRENT_TEST_STATUS
    1        0        0  Not_testing
    2        0        0  Not_testing
    3        0        0  Not_testing
    4        0        0  Not_testing
    5        0        0  Not_testing
Selective self-test flags (0x0):
  After scanning selected spans, do NOT read-after-select.
If Selective self-test is pending on power-up, resume after 0 minute delay.
"""


def write_units(root, size):
    kinds = ("service", "socket", "timer", "mount", "path", "target", "automount", "swap")
    units, files = [], []
    # Listed as systemctl lists them: by type, then name.
    for i in sorted(range(size.units), key=lambda i: kinds[i % len(kinds)]):
        name = f"fake-unit-{i:05d}.{kinds[i % len(kinds)]}"
        state = ("active running", "inactive dead", "failed failed")[i % 3]
        marker = "\u25cf " if state.startswith("failed") else ""
        units.append(f"{marker}{name} loaded {state} Fake unit number {i} for the benchmark")
        files.append(f"{name} {('enabled', 'disabled', 'static')[i % 3]} enabled")
    (root / "units.txt").write_text("\n".join(units) + "\n")
    (root / "unit-files.txt").write_text("\n".join(files) + "\n")


def write_last(root):
    boots, logins = [], []
    for i in range(15):
        day = 1 + i
        boots.append(f"reboot   system boot  6.1.0-18-amd64   Thu Feb {day:2d} 10:01:30 2024 - "
                     f"Fri Feb {day + 1:2d} 09:00:00 2024  (22:58)")
        boots.append(f"shutdown system down  6.1.0-18-amd64   Fri Feb {day + 1:2d} 09:00:00 2024 - "
                     f"Fri Feb {day + 1:2d} 09:01:00 2024  (00:01)")
    for i in range(40):
        logins.append(f"alice    pts/{i % 8:<6} 192.0.2.{i:<10} Tue Feb 13 08:{i:02d}:02 2024 - "
                      f"Tue Feb 13 09:{i:02d}:45 2024  (01:00)")
    (root / "last-boots.txt").write_text("\n".join(boots) + "\n\nwtmp begins Thu Feb  1 10:00:00 2024\n")
    (root / "last-logins.txt").write_text("\n".join(logins) + "\n\nwtmp begins Thu Feb  1 10:00:00 2024\n")


def write_tools(root, bin_dir, log):
    # Each tool notes its name in the log (a shell builtin, so the count costs no extra process).
    scripts = {
        "lsblk": f'exec cat "{root}/lsblk.json"',
        "df": ("printf 'Filesystem 1-blocks Used Available Capacity Mounted on\\n"
               "/dev/fake 100000000000 25000000000 75000000000 25%% %s\\n' \"$2\""),
        "smartctl": f'exec cat "{root}/smart.txt"',
        "uname": "echo 6.1.0-18-amd64",
        "systemctl": (f'case "$1" in list-units) exec cat "{root}/units.txt";; '
                      f'list-unit-files) exec cat "{root}/unit-files.txt";; esac'),
        "last": (f'if [ "$1" = -x ]; then exec cat "{root}/last-boots.txt"; '
                 f'else exec cat "{root}/last-logins.txt"; fi'),
    }
    bin_dir.mkdir()
    for name, body in scripts.items():
        path = bin_dir / name
        path.write_text(f"#!/bin/sh\necho {name} >>\"{log}\"\n{body}\n")
        path.chmod(0o755)


@dataclass
class FakeHost:
    size: Size
    root: Path
    bin_dir: Path
    log: Path
    binds: list = field(default_factory=list)

    def set_mounted(self, mounted):
        source = self.root / ("lsblk-mounted.json" if mounted else "lsblk-unmounted.json")
        tmp = self.root / "lsblk.json.tmp"
        shutil.copyfile(source, tmp)
        os.replace(tmp, self.root / "lsblk.json")

    def tool_counts(self):
        counts = dict.fromkeys(HEARTBEAT_TOOLS + ("systemctl", "last"), 0)
        try:
            for line in self.log.read_text().split():
                counts[line] = counts.get(line, 0) + 1
        except FileNotFoundError:
            pass
        return counts

    def floor_args(self):
        args = []
        for d in range(self.size.disks):
            args += ["--disk", f"/dev/{disk_name(d)}"]
            for p in range(self.size.partitions):
                args += ["--mount", f"/srv/{disk_name(d)}{p + 1}"]
        for i in range(self.size.interfaces):
            args += ["--iface", f"eth{i}"]
        return args


def build_host(root, size):
    proc = root / "proc"
    proc.mkdir()
    write_proc(proc, size)
    net = root / "net"
    write_net(net, size)
    (root / "lsblk-mounted.json").write_text(lsblk_document(size, True))
    (root / "lsblk-unmounted.json").write_text(lsblk_document(size, False))
    (root / "smart.txt").write_text(SMART_REPORT)
    write_units(root, size)
    write_last(root)
    log = root / "tools.log"
    write_tools(root, root / "bin", log)
    host = FakeHost(size, root, root / "bin", log)
    host.set_mounted(True)
    host.binds = [(proc / name, f"/proc/{name}") for name in PROC_FILES] + [(net, "/sys/class/net")]
    return host


def namespace_argv(binds, argv):
    steps = [f"mount --bind '{src}' '{dst}'" for src, dst in binds]
    return ["unshare", "-m", "/bin/sh", "-c", " && ".join(steps + ['exec "$@"']), "sh"] + argv


# ---------------------------------------------------------------- measuring

class Probe:
    """Server hooks that note, when a report arrives, the CPU of the loop thread that sent it (found
    by its name, so it is the same thread in the agent and in the floor)."""

    def __init__(self, server, host):
        self.host = host
        self.pid = None
        self.tids = None  # {loop thread name: thread id}, once the program has started its loops
        self.beats = []    # (seq, monotonic time, heartbeat thread ns, tool counts, body bytes)
        self.currents = []  # (current-state thread ns, body bytes)
        self.certs = []  # cert-sync thread ns
        self.on_beat = None
        self.lock = threading.Condition()
        server.hooks[HEARTBEAT_PATH] = self._beat
        server.hooks[CURRENT_PATH] = self._current
        server.hooks[CERTS_PATH] = self._cert

    def attach(self, pid):
        tids = loop_thread_ids(pid, LOOPS.values())
        if tids is None:
            sys.exit(f"{self.host.size.name}: no threads named {', '.join(LOOPS.values())} in process {pid}")
        self.pid, self.tids = pid, tids

    def _ns(self, path):
        return thread_ns(self.pid, self.tids[LOOPS[path]])

    def _beat(self, request):
        if self.tids is not None:
            sample = ((request.payload or {}).get("heartbeat_seq", 0), time.monotonic(),
                      self._ns(HEARTBEAT_PATH), self.host.tool_counts(), len(request.body))
            if self.on_beat:
                self.on_beat(sample[0])
            with self.lock:
                self.beats.append(sample)
                self.lock.notify_all()
        return None

    def _current(self, request):
        if self.tids is not None:
            with self.lock:
                self.currents.append((self._ns(CURRENT_PATH), len(request.body)))
                self.lock.notify_all()
        return None

    def _cert(self, request):
        if self.tids is not None:
            with self.lock:
                self.certs.append(self._ns(CERTS_PATH))
                self.lock.notify_all()
        return None

    def cycles_seen(self):
        return min(len(self.currents), len(self.certs)) >= CYCLES

    def loop_figures(self, prefix):
        """Own CPU per current-state cycle and per certificate sync: median over the run. The first
        interval of each is left out: it holds the loop's start-up."""
        current = cycle_ms([ns for ns, _ in self.currents][1:])
        cert = cycle_ms(self.certs[1:])
        return {prefix + "cycle": statistics.median(current) if current else float("nan"),
                prefix + "cert": statistics.median(cert) if cert else float("nan")}

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True


def start_agent(agent, host, server):
    env = dict(os.environ, TOLV_URL=server.url, REPORTING_KEY=KEY, HEARTBEAT_INTERVAL_SECONDS="1",
               CURRENT_STATE_INTERVAL_SECONDS=str(CURRENT_SECONDS), CERT_SYNC_INTERVAL_SECONDS=str(CERT_SYNC_SECONDS),
               CERT_SYNC_DIR=str(host.root / "certs"),
               PATH=f"{host.bin_dir}:/usr/bin:/bin")
    return subprocess.Popen(namespace_argv(host.binds, [agent]), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def per_beat(samples, first, last):
    """Per-heartbeat (cpu ms, tool runs, wall ms) over the intervals ending at seq first+1..last."""
    by_seq = {s[0]: s for s in samples}
    cpu, runs, wall = [], [], []
    for seq in range(first + 1, last + 1):
        a, b = by_seq.get(seq - 1), by_seq.get(seq)
        if not a or not b or a[2] is None or b[2] is None:
            continue
        cpu.append((b[2] - a[2]) / 1e6)
        runs.append(sum(b[3][t] - a[3][t] for t in HEARTBEAT_TOOLS))
        wall.append((b[1] - a[1]) * 1000 - 1000)  # minus the 1 s sleep
    return cpu, runs, wall


@dataclass
class AgentRun:
    host: FakeHost
    process: subprocess.Popen
    server: DevServer
    probe: Probe
    switch_at: int  # the heartbeat after this one runs without mount points
    end_at: int


def start_agent_run(agent, host, heartbeats):
    server = DevServer(key=KEY).start()
    probe = Probe(server, host)
    host.set_mounted(True)
    switch_at = WARM_UP + heartbeats
    probe.on_beat = lambda seq: host.set_mounted(False) if seq == switch_at else None
    process = start_agent(agent, host, server)
    probe.attach(process.pid)
    return AgentRun(host, process, server, probe, switch_at, switch_at + heartbeats)


def finish_agent_run(run):
    """The agent's figures once it has sent all the heartbeats its run measures."""
    host, probe, switch_at, end_at = run.host, run.probe, run.switch_at, run.end_at
    try:
        ok = probe.wait(lambda: len(probe.beats) >= end_at and probe.cycles_seen(), 600)
        if not ok:
            sys.exit(f"{host.size.name}: the agent did not report in time ({len(probe.beats)} heartbeats)")
        memory = status_kib(run.process.pid)
    finally:
        stop(run.process)
        run.server.stop()
        host.set_mounted(True)
    cpu_a, runs_a, wall_a = per_beat(probe.beats, WARM_UP, switch_at)
    cpu_b, runs_b, _ = per_beat(probe.beats, switch_at + 1, end_at)
    fig = {"cpu": statistics.median(cpu_a), "runs": statistics.median(runs_a),
           "wall": statistics.median(wall_a), **probe.loop_figures(""),
           "hb_json": probe.beats[switch_at - 1][4], "cs_json": probe.currents[-1][1],
           "rss_anon": memory["RssAnon"] / 1024, "hwm": memory["VmHWM"] / 1024}
    extra_runs = statistics.median(runs_a) - statistics.median(runs_b)
    per_run = (fig["cpu"] - statistics.median(cpu_b)) / extra_runs if extra_runs > 0 else float("nan")
    fig["per_run"] = per_run
    fig["excl"] = fig["cpu"] - fig["runs"] * per_run
    return fig


def measure_agents_beside(agents, hosts, heartbeats, floor=None):
    """Every agent at the same time, each on its own twin host, and with floor=(program, twin
    host) the floor beside them: one figure dict per agent. The programs start evenly spread over
    a second, so their heartbeats, all on the same period, do not fall on the same moment."""
    spacing = 1.0 / (len(agents) + 1)
    beside = start_floor(*floor) if floor else None
    runs = []
    try:
        for agent, host in zip(agents, hosts):
            if beside or runs:
                time.sleep(spacing)
            runs.append(start_agent_run(agent, host, heartbeats))
        figs = [finish_agent_run(run) for run in runs]
    finally:
        for run in runs:
            if run.process.poll() is None:
                stop(run.process)
                run.server.stop()
        floor_fig = finish_floor(*beside) if beside else {}
    for fig in figs:
        fig.update(floor_fig)
    return figs


def start_floor(floor, host):
    server = DevServer(key=KEY, name_targets=False).start()
    probe = Probe(server, host)
    argv = [floor, server.url, KEY, "1"] + host.floor_args() + [
        "--current-state", str(CURRENT_SECONDS), "--cert-sync", str(CERT_SYNC_SECONDS),
        "--cert-dir", str(host.root / "certs")]
    env = dict(os.environ, PATH=f"{host.bin_dir}:/usr/bin:/bin")
    process = subprocess.Popen(namespace_argv(host.binds, argv), env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    probe.attach(process.pid)
    # The floor sends no sequence number; number its posts as they come.
    count = iter(range(1, 1 << 30))
    server.hooks[HEARTBEAT_PATH] = lambda request: probe._beat(_Numbered(request, next(count)))
    return process, server, probe


def measure_floor(floor, host, heartbeats):
    """The floor alone on host, over the given number of heartbeats after its warm-up."""
    process, server, probe = start_floor(floor, host)
    probe.wait(lambda: len(probe.beats) >= WARM_UP + heartbeats and probe.cycles_seen(), 600)
    return finish_floor(process, server, probe)


def finish_floor(process, server, probe):
    """The floor's median over every heartbeat after its warm-up, and over its other loops' cycles,
    up to now."""
    stop(process)
    server.stop()
    last = len(probe.beats)
    if last <= WARM_UP + 1:
        sys.exit(f"{probe.host.size.name}: the floor did not report in time")
    cpu, runs, _ = per_beat(probe.beats, WARM_UP, last)
    return {"floor": statistics.median(cpu), "floor_runs": statistics.median(runs), **probe.loop_figures("floor_")}


class _Numbered:
    def __init__(self, request, seq):
        self.payload = {"heartbeat_seq": seq}
        self.body = request.body


# ---------------------------------------------------------------- reporting

ROWS = [
    ("cpu", "heartbeat thread, own CPU per heartbeat", "ms", 2),
    ("floor", "bare floor, the same", "ms", 2),
    ("ratio", "agent / floor", "x", 2),
    ("cycle", "current-state thread, own CPU per cycle", "ms", 2),
    ("floor_cycle", "bare floor, the same", "ms", 2),
    ("cycle_ratio", "agent / floor", "x", 2),
    ("cert", "cert-sync thread, own CPU per sync", "ms", 3),
    ("floor_cert", "bare floor, the same", "ms", 3),
    ("cert_ratio", "agent / floor", "x", 2),
    ("runs", "tool runs per heartbeat", "", 0),
    ("per_run", "own CPU per tool run", "ms", 3),
    ("excl", "own CPU excluding tool runs", "ms", 2),
    ("hb_json", "heartbeat JSON", "bytes", 0),
    ("cs_json", "current-state JSON", "bytes", 0),
    ("wall", "heartbeat wall time (collect + POST)", "ms", 0),
    ("rss_anon", "RssAnon", "MiB", 2),
    ("hwm", "VmHWM", "MiB", 2),
]


def summary(values, digits):
    values = [v for v in values if v == v]  # drop NaN
    if not values:
        return "-"
    med = statistics.median(values)
    if len(values) == 1 or min(values) == max(values):
        return f"{med:.{digits}f}"
    return f"{med:.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def print_table(sizes, results):
    print()
    for size in sizes:
        rounds = results[size.name]
        print(f"{size.name}: {size.label()} ({len(rounds)} rounds; median [min-max])")
        for key, label, unit, digits in ROWS:
            values = [r[key] for r in rounds if key in r]
            print(f"  {label:42} {summary(values, digits):>28} {unit}")
        print()


def soak(agent, hosts, minutes):
    runs = []
    for host in hosts:
        server = DevServer(key=KEY).start()
        runs.append((host, server, start_agent(agent, host, server), []))
    try:
        # Sampled from the first heartbeat on: a process still being set up has no memory to read.
        for host, server, _, _ in runs:
            if not server.wait_for(HEARTBEAT_PATH, 1, 60):
                sys.exit(f"{host.size.name}: the agent sent no heartbeat")
        deadline = time.monotonic() + minutes * 60
        while True:
            for host, server, process, samples in runs:
                samples.append((time.monotonic(), status_kib(process.pid),
                                len(server.requests_on(HEARTBEAT_PATH))))
            if time.monotonic() >= deadline:
                break
            time.sleep(min(30, max(1, deadline - time.monotonic())))
    finally:
        for host, server, process, _ in runs:
            stop(process)
            server.stop()
    print(f"\nsoak of {agent}: {minutes} min, RssAnon in KiB at the first sample after start, half-way "
          f"and at the end, its maximum, and VmHWM at the end")
    for host, _, _, samples in runs:
        anon = [s[1]["RssAnon"] for s in samples[1:]] or [samples[0][1]["RssAnon"]]
        print(f"  {host.size.name:7} heartbeats {samples[-1][2]:5}  RssAnon {anon[0]:>7} {anon[len(anon) // 2]:>7}"
              f" {anon[-1]:>7} (max {max(anon)})  VmHWM {samples[-1][1]['VmHWM']:>7}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", action="append",
                        help="the agent binary; give it twice to compare two builds in the same rounds "
                             "(default build/tolv-agent)")
    parser.add_argument("--floor", default=str(SOURCE_DIR / "build" / "heartbeat_floor"),
                        help="the bare floor program; 'none' skips it")
    parser.add_argument("--sizes", default="small,medium,big,huge")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--heartbeats", type=int, default=5,
                        help="heartbeats measured per half of a run (default 5, the quick run)")
    parser.add_argument("--minutes", type=float, help="soak instead: run every size this long and "
                                                      "print its memory over time")
    args = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("unshare"):
        sys.exit("needs root and unshare (a private mount namespace fakes /proc and /sys)")
    sizes = [s for s in SIZES if s.name in args.sizes.split(",")]
    agents = args.agent or [str(SOURCE_DIR / "build" / "tolv-agent")]
    with tempfile.TemporaryDirectory(prefix="tolv-scale-") as tmp:
        workdir = Path(tmp)
        # Per size: the hosts the agents run on (one shared host, or on the small host a twin
        # for each agent, as they run at the same time) and the floor's host.
        hosts, floor_hosts = [], []
        for size in sizes:
            copies = len(agents) + 1 if size.side_by_side else 1
            twins = []
            for copy in range(copies):
                root = workdir / (size.name if copy == 0 else f"{size.name}-{copy}")
                root.mkdir()
                twins.append(build_host(root, size))
            hosts.append(twins[:len(agents)] if size.side_by_side else twins * len(agents))
            floor_hosts.append(twins[-1])
        if args.minutes:
            for agent in agents:
                soak(agent, [size_hosts[0] for size_hosts in hosts], args.minutes)
            return
        floor = args.floor != "none"
        results = {agent: {s.name: [] for s in sizes} for agent in agents}
        for round_number in range(1, args.rounds + 1):
            for size, size_hosts, floor_host in zip(sizes, hosts, floor_hosts):
                if size.side_by_side:
                    # Every other round in the reverse order: no agent always starts next to the floor.
                    order = list(range(len(agents)))
                    if round_number % 2 == 0:
                        order.reverse()
                    print(f"round {round_number}: {size.name}, {' and '.join(agents[i] for i in order)}"
                          f"{' beside the floor' if floor else ''} ...", file=sys.stderr, flush=True)
                    ordered = measure_agents_beside([agents[i] for i in order], [size_hosts[i] for i in order],
                                                    args.heartbeats, (args.floor, floor_host) if floor else None)
                    figs = [ordered[order.index(i)] for i in range(len(agents))]
                else:
                    floor_fig = {}
                    if floor:
                        print(f"round {round_number}: {size.name}, floor ...", file=sys.stderr, flush=True)
                        floor_fig = measure_floor(args.floor, floor_host, args.heartbeats)
                    figs = []
                    for agent, host in zip(agents, size_hosts):
                        print(f"round {round_number}: {size.name}, {agent} ...", file=sys.stderr, flush=True)
                        figs.append(finish_agent_run(start_agent_run(agent, host, args.heartbeats)))
                        figs[-1].update(floor_fig)
                for agent, fig in zip(agents, figs):
                    for agent_key, floor_key, ratio_key in (("cpu", "floor", "ratio"),
                                                            ("cycle", "floor_cycle", "cycle_ratio"),
                                                            ("cert", "floor_cert", "cert_ratio")):
                        if floor_key in fig:
                            fig[ratio_key] = (fig[agent_key] / fig[floor_key] if fig[floor_key] > 0
                                              else float("nan"))
                    results[agent][size.name].append(fig)
        for agent in agents:
            print(f"\nagent: {agent}")
            print_table(sizes, results[agent])


if __name__ == "__main__":
    main()
