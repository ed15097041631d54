#!/usr/bin/env python3
"""Whole-process footprint of the built agent on this host, beside the bare floor.

Runs the agent against the development server with a 1-second heartbeat, every disk and
interface named as a target, the shortest current-state interval (10 s) and a 5-second certificate
sync and, once the agent has measured its targets, the bare floor (heartbeat_floor: the same tool
runs, file reads and POSTs per cycle of each loop, nothing else) on the same targets at the same
time, so both are measured in the same moment of a shared machine, for a few rounds. Prints per
round and as medians: own CPU of each loop thread (found by its name) per cycle of its loop, the
floor's, their ratios; own CPU of all threads per heartbeat; the children's CPU; memory, open
descriptors and child processes. Own CPU comes from the threads' schedstat, never from the
children. Prints figures only; asserts nothing.

Usage: bench/footprint.py [--seconds 30] [--rounds 3] [--agent PATH] [--floor PATH]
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
from loop_threads import LOOPS, cycle_ms, loop_thread_ids, thread_ns  # noqa: E402
from process_memory import status_kib  # noqa: E402

KEY = "bench-key"
WARM_UP_HEARTBEATS = 3  # the first answer sets the targets; measure from when they are in force
CURRENT_SECONDS = 10
CERT_SYNC_SECONDS = 5
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def all_threads_ns(pid):
    """{thread id: ns it has run} for every thread of pid."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        ns = thread_ns(pid, tid)
        if ns is not None:  # else a thread that just ended
            found[int(tid)] = ns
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
    return {"time": time.monotonic(), "heartbeats": heartbeats, "threads": all_threads_ns(pid),
            "children_cpu": children_seconds(pid), "memory": status_kib(pid),
            "fds": len(os.listdir(f"/proc/{pid}/fd")), "children": child_count(pid)}


class Run:
    """One program against its own development server; snapshots are taken right after one of its
    heartbeats arrived, so the start and the end sit at the same point of a cycle. Meanwhile each
    report's arrival notes the CPU of the loop thread that sent it, from the window's start on."""

    def __init__(self, argv, env, server):
        self.server = server
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.name = argv[0]
        self.tids = loop_thread_ids(self.process.pid, LOOPS.values())
        if self.tids is None:
            sys.exit(f"{self.name} has no threads named {', '.join(LOOPS.values())}")
        self.measuring = False
        self.samples = {path: [] for path in LOOPS}
        for path in LOOPS:
            server.hooks[path] = lambda request, path=path: self._note(path)

    def _note(self, path):
        if self.measuring:
            self.samples[path].append(thread_ns(self.process.pid, self.tids[LOOPS[path]]))
        return None

    def warmed_up(self):
        beats = self.server.wait_for(HEARTBEAT_PATH, WARM_UP_HEARTBEATS, 60)
        if len(beats) < WARM_UP_HEARTBEATS:
            sys.exit(f"{self.name} sent no heartbeats; is it built and wired?")
        return beats[-1].payload

    def snapshot_after_next_heartbeat(self):
        beats = self.server.wait_for(HEARTBEAT_PATH, len(self.server.requests_on(HEARTBEAT_PATH)) + 1, 30)
        self.measuring = not self.measuring  # the first snapshot opens the window, the second closes it
        return snapshot(self.process.pid, len(beats)), beats[-1].payload

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.server.stop()


def per_cycle(samples):
    """Median own CPU per cycle in ms, over the cycles that ended inside the window."""
    cycles = cycle_ms(samples)
    return statistics.median(cycles) if cycles else float("nan")


def figures(run, start, end, last):
    count = end["heartbeats"] - start["heartbeats"]
    own = {tid: ns - start["threads"].get(tid, 0) for tid, ns in end["threads"].items()}
    return {"start": start, "end": end, "count": count, "last": last,
            "own_ms": sum(own.values()) / 1e6 / count,
            **{name: per_cycle(run.samples[path]) for path, name in LOOPS.items()},
            "children_ms": (end["children_cpu"] - start["children_cpu"]) * 1000 / count}


def start_agent(agent, cert_dir):
    server = DevServer(key=KEY).start()
    env = dict(os.environ, TOLV_URL=server.url, REPORTING_KEY=KEY, HEARTBEAT_INTERVAL_SECONDS="1",
               CURRENT_STATE_INTERVAL_SECONDS=str(CURRENT_SECONDS),
               CERT_SYNC_INTERVAL_SECONDS=str(CERT_SYNC_SECONDS), CERT_SYNC_DIR=os.path.join(cert_dir, "certs"))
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


def start_floor(floor, targets, cert_dir):
    server = DevServer(key=KEY, name_targets=False).start()
    loops = ["--current-state", str(CURRENT_SECONDS), "--cert-sync", str(CERT_SYNC_SECONDS),
             "--cert-dir", os.path.join(cert_dir, "certs")]
    return Run([floor, server.url, KEY, "1"] + targets + loops, dict(os.environ), server)


def measure_round(agent_path, floor_path, seconds, cert_dir):
    """(agent figures, floor figures) of one round in which both run at the same time."""
    agent = start_agent(agent_path, cert_dir)
    floor = None
    try:
        floor = start_floor(floor_path, floor_args(agent.warmed_up()), cert_dir)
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
    return (figures(agent, agent_start, agent_end, agent_last),
            figures(floor, floor_start, floor_end, floor_last))


def ratio(agent, floor):
    return agent / floor if floor > 0 else float("nan")


def summary(values, digits=2):
    values = [v for v in values if v == v]  # drop NaN: a loop that ended no cycle in a window
    if not values:
        return "-"
    med = statistics.median(values)
    if len(values) == 1:
        return f"{med:.{digits}f}"
    return f"{med:.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=30,
                        help="how long to measure per round (at least two current-state cycles)")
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
            print(f"round {round_number}: " + ", ".join(
                f"{name} {agent[name]:.2f} ms (floor {floor[name]:.2f})" for name in LOOPS.values()),
                file=sys.stderr, flush=True)

    agent, floor = rows[-1]
    metrics = agent["last"]["metrics"]
    print(f"tolv-agent footprint: {args.rounds} rounds of {args.seconds} s, the agent and the floor at the "
          f"same time, heartbeat 1 s, current state {CURRENT_SECONDS} s, cert sync {CERT_SYNC_SECONDS} s; "
          f"median [min-max]")
    print(f"  measured: disks={[d['name'] for d in metrics['disks']]} "
          f"interfaces={[n['interface_name'] for n in metrics['networks']]}")
    figures = []
    for name, cycle in zip(LOOPS.values(), ("heartbeat", "cycle", "sync")):
        figures += [
            (f"agent {name} thread, own CPU per {cycle} (ms)", [a[name] for a, _ in rows]),
            (f"floor {name} thread, the same (ms)", [f[name] for _, f in rows]),
            ("  ratio agent / floor", [ratio(a[name], f[name]) for a, f in rows]),
        ]
    figures += [
        ("agent own CPU per heartbeat, all threads (ms)", [a["own_ms"] for a, _ in rows]),
        ("floor own CPU per heartbeat, all threads (ms)", [f["own_ms"] for _, f in rows]),
        ("  ratio agent / floor", [ratio(a["own_ms"], f["own_ms"]) for a, f in rows]),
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
