#!/usr/bin/env python3
"""Whole-process footprint of the built agent on this host, beside the bare floor.

Runs the agent against the development server with a 1-second heartbeat and every disk and
interface named as a target and, once the agent has measured them, the bare floor (heartbeat_floor:
the same tool runs and file reads and one POST per heartbeat, nothing else) on the same targets at
the same time, so both are measured in the same moment of a shared machine, for a few rounds. Prints
per round and as medians: own CPU per heartbeat of the agent (all three loops, and the heartbeat
thread alone) and of the floor, their ratio, the children's CPU, memory, open descriptors and child
processes. Own CPU comes from the threads' schedstat, never from the children. Prints figures only;
asserts nothing.

Usage: bench/footprint.py [--seconds 20] [--rounds 3] [--agent PATH] [--floor PATH]
       (--rounds 1 --seconds 600 for the ten-minute memory check)"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tools"))

from dev_server import HEARTBEAT_PATH, DevServer  # noqa: E402
from process_memory import status_kib  # noqa: E402

KEY = "bench-key"
WARM_UP_HEARTBEATS = 3  # the first answer sets the targets; measure from when they are in force
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def thread_ns(pid):
    """{thread id: ns it has run} for every thread of pid (schedstat's first field)."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            found[int(tid)] = int(Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that just ended
    return found


def children_seconds(pid):
    """CPU of the waited-for children (cutime + cstime), in seconds."""
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()  # the command name may hold blanks
    return (int(fields[13]) + int(fields[14])) / CLOCK_TICKS


def child_count(pid):
    found = 0
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                text = (entry / "stat").read_text()
            except OSError:
                continue  # ended while we looked
            if int(text[text.rindex(")") + 2:].split()[1]) == pid:
                found += 1
    return found


def snapshot(pid, heartbeats):
    return {"time": time.monotonic(), "heartbeats": heartbeats, "threads": thread_ns(pid),
            "children_cpu": children_seconds(pid), "memory": status_kib(pid),
            "fds": len(os.listdir(f"/proc/{pid}/fd")), "children": child_count(pid)}


class Run:
    """One program against its own development server; snapshots are taken right after one of its
    heartbeats arrived, so the start and the end sit at the same point of a cycle."""

    def __init__(self, argv, env, server):
        self.server = server
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.name = argv[0]

    def warmed_up(self):
        beats = self.server.wait_for(HEARTBEAT_PATH, WARM_UP_HEARTBEATS, 60)
        if len(beats) < WARM_UP_HEARTBEATS:
            sys.exit(f"{self.name} sent no heartbeats; is it built and wired?")
        return beats[-1].payload

    def snapshot_after_next_heartbeat(self):
        beats = self.server.wait_for(HEARTBEAT_PATH, len(self.server.requests_on(HEARTBEAT_PATH)) + 1, 30)
        return snapshot(self.process.pid, len(beats)), beats[-1].payload

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.server.stop()


def figures(pid, start, end, last):
    count = end["heartbeats"] - start["heartbeats"]
    own = {tid: ns - start["threads"].get(tid, 0) for tid, ns in end["threads"].items()}
    return {"start": start, "end": end, "count": count, "last": last,
            "own_ms": sum(own.values()) / 1e6 / count,
            "main_ms": own.get(pid, 0) / 1e6 / count,
            "children_ms": (end["children_cpu"] - start["children_cpu"]) * 1000 / count}


def start_agent(agent, cert_dir):
    server = DevServer(key=KEY).start()
    env = dict(os.environ, TOLV_URL=server.url, REPORTING_KEY=KEY, HEARTBEAT_INTERVAL_SECONDS="1",
               CERT_SYNC_DIR=os.path.join(cert_dir, "certs"))
    return Run([agent], env, server)


def floor_args(payload):
    """The floor's targets: the disks, mounted partitions and interfaces the agent measured."""
    metrics = payload["metrics"]
    args = []
    for disk in metrics["disks"]:
        args += ["--disk", disk["device"]]
        for partition in disk["partitions"]:
            if partition["mountpoint"]:
                args += ["--mount", partition["mountpoint"]]
    for network in metrics["networks"]:
        args += ["--iface", network["interface_name"]]
    return args


def start_floor(floor, targets):
    server = DevServer(key=KEY, name_targets=False).start()
    return Run([floor, server.url, KEY, "1"] + targets, dict(os.environ), server)


def measure_round(agent_path, floor_path, seconds, cert_dir):
    """(agent figures, floor figures) of one round in which both run at the same time."""
    agent = start_agent(agent_path, cert_dir)
    floor = None
    try:
        floor = start_floor(floor_path, floor_args(agent.warmed_up()))
        floor.warmed_up()
        agent_start, _ = agent.snapshot_after_next_heartbeat()
        floor_start, _ = floor.snapshot_after_next_heartbeat()
        time.sleep(seconds)
        agent_end, agent_last = agent.snapshot_after_next_heartbeat()
        floor_end, floor_last = floor.snapshot_after_next_heartbeat()
    finally:
        agent.stop()
        if floor:
            floor.stop()
    return (figures(agent.process.pid, agent_start, agent_end, agent_last),
            figures(floor.process.pid, floor_start, floor_end, floor_last))


def summary(values, digits=2):
    med = statistics.median(values)
    if len(values) == 1:
        return f"{med:.{digits}f}"
    return f"{med:.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=20, help="how long to measure per round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--agent", default=os.environ.get("TOLV_AGENT_BIN",
                                                          str(SOURCE_DIR / "build" / "tolv-agent")))
    parser.add_argument("--floor", default=str(SOURCE_DIR / "build" / "heartbeat_floor"))
    args = parser.parse_args()

    rows = []
    with tempfile.TemporaryDirectory() as cert_dir:
        for round_number in range(1, args.rounds + 1):
            agent, floor = measure_round(args.agent, args.floor, args.seconds, cert_dir)
            rows.append((agent, floor))
            print(f"round {round_number}: agent {agent['own_ms']:.2f} ms (heartbeat thread "
                  f"{agent['main_ms']:.2f}), floor {floor['own_ms']:.2f} ms per heartbeat",
                  file=sys.stderr, flush=True)

    agent, floor = rows[-1]
    metrics = agent["last"]["metrics"]
    print(f"tolv-agent footprint: {args.rounds} rounds of {args.seconds} s, the agent and the floor at the "
          f"same time, 1 s heartbeat; median [min-max]")
    print(f"  measured: disks={[d['name'] for d in metrics['disks']]} "
          f"interfaces={[n['interface_name'] for n in metrics['networks']]}")
    figures = [
        ("agent own CPU per heartbeat, all three loops (ms)", [a["own_ms"] for a, _ in rows]),
        ("agent own CPU per heartbeat, heartbeat thread (ms)", [a["main_ms"] for a, _ in rows]),
        ("floor own CPU per heartbeat (ms)", [f["own_ms"] for _, f in rows]),
        ("ratio agent (heartbeat thread) / floor", [a["main_ms"] / f["own_ms"] for a, f in rows]),
        ("ratio agent (all loops) / floor", [a["own_ms"] / f["own_ms"] for a, f in rows]),
        ("agent children CPU per heartbeat, tools of all loops (ms)", [a["children_ms"] for a, _ in rows]),
        ("floor children CPU per heartbeat (ms)", [f["children_ms"] for _, f in rows]),
    ]
    for label, values in figures:
        print(f"  {label:58} {summary(values):>20}")
    print(f"  agent, last round: {'':18}{'start':>10}{'end':>10}")
    for key, label in (("VmRSS", "VmRSS"), ("VmHWM", "VmHWM"), ("RssAnon", "RssAnon"),
                       ("Private", "Private_Clean+Dirty")):
        print(f"  {label + ' (KiB)':37}{agent['start']['memory'][key]:>10}{agent['end']['memory'][key]:>10}")
    print(f"  {'open descriptors':37}{agent['start']['fds']:>10}{agent['end']['fds']:>10}")
    print(f"  {'child processes':37}{agent['start']['children']:>10}{agent['end']['children']:>10}")


if __name__ == "__main__":
    main()
