"""What every part of the system test uses: its output, its one failure that ends a boot, waits."""

import ctypes
import os
import re
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The development server the agents report to lives in tools/.
sys.path.insert(0, os.path.join(REPO, "tools"))
CACHE = os.environ.get("TOLV_SYSTEM_TEST_CACHE", "/var/cache/tolv-system-test")
START = time.monotonic()


def say(text):
    print(f"system-test [{time.monotonic() - START:6.1f}s] {text}", flush=True)


class Fatal(Exception):
    """A step after which the boot's remaining checks cannot run."""


def run(args, **kw):
    kw.setdefault("check", True)
    return subprocess.run(args, **kw)


def die_with_parent():
    """In the child before exec: a SIGTERM when this script ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def wait_until(predicate, timeout, step=0.5):
    """predicate's last value, polled until it is true or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def timespan_seconds(text):
    """systemd's time span ("1min 30s", "90s", "500ms") in seconds."""
    units = {"ms": 0.001, "s": 1, "min": 60, "h": 3600}
    return sum(float(n) * units[u] for n, u in re.findall(r"([\d.]+)(ms|min|s|h)\b", text))
