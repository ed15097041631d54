#!/usr/bin/env python3
"""Whole-process footprint of the built agent: runs it against the development server with a
1-second heartbeat and every disk and interface named as a target, then prints its CPU time per
heartbeat, memory, open descriptors and child processes at the start and at the end. Prints
figures only; asserts nothing. Usage: bench/footprint.py [--seconds 600] [--agent PATH]"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tools"))

from dev_server import HEARTBEAT_PATH, DevServer  # noqa: E402

WARM_UP_HEARTBEATS = 3  # the first answer sets the targets; measure from when they are in force
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own utime+stime, waited-for children's cutime+cstime) in seconds."""
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()  # the command name may hold blanks
    utime, stime, cutime, cstime = (int(v) for v in fields[11:15])
    return (utime + stime) / CLOCK_TICKS, (cutime + cstime) / CLOCK_TICKS


def status_kib(pid):
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "VmHWM", "RssAnon"):
            values[key] = int(rest.split()[0])
    private = 0
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("Private_Clean", "Private_Dirty"):
            private += int(rest.split()[0])
    values["Private"] = private
    return values


def children(pid):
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
    own, kids = cpu_seconds(pid)
    return {"time": time.monotonic(), "heartbeats": heartbeats, "own": own, "children_cpu": kids,
            "memory": status_kib(pid), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "children": children(pid)}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seconds", type=int, default=60, help="how long to measure (default 60)")
    parser.add_argument("--agent", default=os.environ.get("TOLV_AGENT_BIN",
                                                          str(SOURCE_DIR / "build" / "tolv-agent")))
    args = parser.parse_args()

    server = DevServer(key="bench-key").start()
    cert_dir = tempfile.TemporaryDirectory()
    env = dict(os.environ, TOLV_URL=server.url, REPORTING_KEY="bench-key",
               HEARTBEAT_INTERVAL_SECONDS="1", CERT_SYNC_DIR=os.path.join(cert_dir.name, "certs"))
    agent = subprocess.Popen([args.agent], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        beats = server.wait_for(HEARTBEAT_PATH, WARM_UP_HEARTBEATS, 60)
        if len(beats) < WARM_UP_HEARTBEATS:
            sys.exit("the agent sent no heartbeats; is it built and wired?")
        start = snapshot(agent.pid, len(beats))
        time.sleep(args.seconds)
        # End right after a heartbeat arrived, so both snapshots sit at the same point of a cycle.
        beats = server.wait_for(HEARTBEAT_PATH, len(server.requests_on(HEARTBEAT_PATH)) + 1, 30)
        end = snapshot(agent.pid, len(beats))
        last = beats[-1].payload
    finally:
        agent.terminate()
        agent.wait()
        server.stop()
        cert_dir.cleanup()

    count = end["heartbeats"] - start["heartbeats"]
    wall = end["time"] - start["time"]
    metrics = last["metrics"]
    print(f"tolv-agent footprint: {count} heartbeats in {wall:.1f} s, 1 s interval")
    print(f"  measured: disks={[d['name'] for d in metrics['disks']]} "
          f"interfaces={[n['interface_name'] for n in metrics['networks']]}")
    own = end["own"] - start["own"]
    kids = end["children_cpu"] - start["children_cpu"]
    print(f"  agent CPU per heartbeat (own, all three loops): {own / count * 1000:.2f} ms"
          f"  ({own / wall * 100:.2f} % of one core)")
    print(f"  children CPU per heartbeat (lsblk, df, smartctl, ...): {kids / count * 1000:.2f} ms"
          f"  ({kids / wall * 100:.2f} % of one core)")
    print(f"  {'':24}{'start':>10}{'end':>10}")
    for key, label in (("VmRSS", "VmRSS"), ("VmHWM", "VmHWM"), ("RssAnon", "RssAnon"),
                       ("Private", "Private_Clean+Dirty")):
        print(f"  {label + ' (KiB)':24}{start['memory'][key]:>10}{end['memory'][key]:>10}")
    print(f"  {'open descriptors':24}{start['fds']:>10}{end['fds']:>10}")
    print(f"  {'child processes':24}{start['children']:>10}{end['children']:>10}")


if __name__ == "__main__":
    main()
