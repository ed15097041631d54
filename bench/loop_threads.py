"""The loop threads of a running agent (or floor), found by the names they carry, and their CPU.

The agent and heartbeat_floor name each loop's thread ("heartbeat", "current-state", "cert-sync");
its /proc/PID/task/TID/comm says which thread is which. Own CPU is the first field of the thread's
schedstat, so the tools a loop runs are never counted in it."""

import time
from pathlib import Path

import dev_server

# The endpoint each loop posts to, and the name of the thread that runs it.
LOOPS = {dev_server.HEARTBEAT_PATH: "heartbeat", dev_server.CURRENT_PATH: "current-state",
         dev_server.CERTS_PATH: "cert-sync"}


def loop_thread_ids(pid, names, timeout=60):
    """{thread name: thread id} for every name, once pid has threads of them all; None when it has
    not within timeout seconds (names are set right after the threads start)."""
    deadline = time.monotonic() + timeout
    while True:
        found = {}
        try:
            for task in Path(f"/proc/{pid}/task").iterdir():
                try:
                    name = (task / "comm").read_text().strip()
                except OSError:
                    continue  # a thread that just ended
                if name in names:
                    found[name] = int(task.name)
        except OSError:
            return None  # the process is gone
        if len(found) == len(names):
            return found
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.01)


def thread_ns(pid, tid):
    """CPU time the thread has run, in ns; None when it cannot be read."""
    try:
        return int(Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
    except (OSError, IndexError, ValueError):
        return None


def cycle_ms(samples):
    """Own CPU per cycle, in ms, from the thread's CPU noted at each report's arrival."""
    return [(b - a) / 1e6 for a, b in zip(samples, samples[1:]) if a is not None and b is not None]
