"""Shared pieces of the black-box tests: the development server run in-process, fake tools on PATH
that record their arguments, and the real agent binary run as a child whose log is collected.
Everything listens on 127.0.0.1 and every process started here is stopped here."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# Set by scripts/sanitize: a sanitizer's shadow memory and quarantine make the
# agent's resident size say nothing about its own memory use.
SANITIZED = bool(os.environ.get("TOLV_SANITIZER"))

# Set by scripts/arm64-test: the command that runs a binary built for another
# architecture (qemu-user), put in front of every built program the tests run.
EMULATOR = shlex.split(os.environ.get("TOLV_AGENT_EMULATOR", ""))

SOURCE_DIR = Path(os.environ.get("TOLV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "tools"))

from dev_server import (Answer, CERTS_PATH, CURRENT_PATH, DevServer,  # noqa: E402,F401
                        HEARTBEAT_PATH)

KEY = "test-key"

# The bound on waiting for any one event a test expects (a log line, a request, a process's end). It
# guards against a hang and is never a measurement: the event itself ends the wait, so a passing test
# waits only as long as the event takes. Room for the slowest way the suite runs: the arm64 agent under
# qemu-user and strace, sanitizers, a loaded 2-core machine.
EVENT_WAIT = 120

# Put in front of every program a test starts that could outlive it: the kernel sends it SIGKILL when
# the test process ends, also when CTest ends the test at its time-out. Only the process that setpriv
# becomes gets it, so a launcher (strace, unshare) in between needs its own.
DIE_WITH_TEST = [shutil.which("setpriv") or "/usr/bin/setpriv", "--pdeathsig", "KILL", "--"]


def agent_binary():
    # Set by scripts/test to run the suite against the portable binary the packages carry, where
    # CTest's own TOLV_AGENT_BIN names the development build.
    if os.environ.get("TOLV_AGENT_UNDER_TEST"):
        return os.environ["TOLV_AGENT_UNDER_TEST"]
    if os.environ.get("TOLV_AGENT_BIN"):
        return os.environ["TOLV_AGENT_BIN"]
    build = Path(os.environ.get("TOLV_BUILD_DIR", SOURCE_DIR / "build"))
    return str(build / "tolv-agent")


def agent_command():
    """argv that runs the agent binary, through the emulator when there is one, ending with the test."""
    return DIE_WITH_TEST + EMULATOR + [agent_binary()]


def start_server(**options):
    """A quiet development server on a free port of 127.0.0.1, checking KEY."""
    options.setdefault("key", KEY)
    return DevServer(**options).start()


NO_UPDATES = {"certs": [], "remove_certs": [], "post_issue_script": "", "updates_available": False}


def answer_once(first):
    """A certificate hook that sends first to the first sync and no updates after it."""
    sent = threading.Event()

    def hook(_request):
        if sent.is_set():
            return Answer.json(NO_UPDATES)
        sent.set()
        return Answer.json(first)
    return hook


class FakeTools:
    """A folder of small shell scripts standing in for lsblk, df, smartctl, uname...; each prints
    canned output, exits with a chosen status and appends its argument list to NAME.calls."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)

    def add(self, name, stdout="", exit_code=0):
        (self.dir / f"{name}.out").write_text(stdout)
        script = self.dir / name
        calls = shlex.quote(str(self.dir / f"{name}.calls"))
        out = shlex.quote(str(self.dir / f"{name}.out"))
        # Only shell built-ins and absolute paths: PATH holds nothing but this folder.
        script.write_text(f"#!/bin/sh\n"
                          f"printf '%s\\n' \"$#\" \"$@\" >> {calls}\n"
                          f"while IFS= read -r line || [ -n \"$line\" ]; do\n"
                          f"  printf '%s\\n' \"$line\"\n"
                          f"done < {out}\n"
                          f"exit {exit_code}\n")
        script.chmod(0o755)

    def calls(self, name):
        """Every recorded run of name, as its list of arguments."""
        path = self.dir / f"{name}.calls"
        if not path.exists():
            return []
        lines, runs = path.read_text().split("\n"), []
        i = 0
        while i < len(lines) and lines[i]:
            count = int(lines[i])
            runs.append(lines[i + 1:i + 1 + count])
            i += 1 + count
        return runs


def unshare_problem():
    """Why a private mount namespace with bind and tmpfs mounts cannot be used here, or None when
    it can."""
    unshare, mount = shutil.which("unshare"), shutil.which("mount")
    if not unshare or not mount:
        return "unshare or mount is not installed"
    with tempfile.TemporaryDirectory() as tmp:
        probe = subprocess.run([unshare, "-m", "/bin/sh", "-c",
                                f'{mount} --bind "$1" "$1" && {mount} -t tmpfs -o size=64k tmpfs "$1"',
                                "sh", tmp], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no private mount namespace here: {probe.stderr.strip()}"
    return None


def namespace_prefix(binds):
    """argv that runs the command after it in a private mount namespace where each (source,
    target) pair is bind-mounted first; the host's own mounts stay untouched."""
    mount = shutil.which("mount")
    steps = [f"{mount} --bind {shlex.quote(str(src))} {shlex.quote(str(dst))}" for src, dst in binds]
    return [shutil.which("unshare"), "-m", "/bin/sh", "-c", " && ".join(steps + ['exec "$@"']), "sh"]


def emulator_forks(pid):
    """Children of pid that still run the emulator itself: forks that never reached their exec.
    qemu-user now and then deadlocks in such a fork, which then holds the agent's log pipe open."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        children = [child for task in os.listdir(f"/proc/{pid}/task")
                    for child in Path(f"/proc/{pid}/task/{task}/children").read_text().split()]
    except OSError:
        return []
    forks = []
    for child in children:
        try:
            if os.readlink(f"/proc/{child}/exe") == exe:
                forks.append(int(child))
        except OSError:
            pass
    return forks


class Agent:
    """The agent binary running against server; env entries override the defaults below."""

    def __init__(self, server, env=None, path=None, prefix=None):
        self._cert_dir = tempfile.TemporaryDirectory()
        self.env = {
            "PATH": str(path) if path else os.environ.get("PATH", "/usr/bin:/bin"),
            "TOLV_URL": server.url,
            "REPORTING_KEY": server.key,
            "HEARTBEAT_INTERVAL_SECONDS": "1",
            "CERT_SYNC_DIR": os.path.join(self._cert_dir.name, "certs"),
            "TZ": "UTC",
        }
        self.env.update(env or {})
        self.argv = (DIE_WITH_TEST + prefix if prefix else []) + agent_command()
        self.lines = []
        self._changed = threading.Condition()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        return self

    def _read_log(self):
        for line in self.proc.stderr:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def wait_for_line(self, text, timeout):
        """The first log line containing text, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = next((line for line in self.lines if text in line), None)
                left = deadline - time.monotonic()
                if found is not None or left <= 0:
                    return found
                self._changed.wait(left)

    def stop(self):
        if self.proc is not None:
            stuck = emulator_forks(self.proc.pid) if EMULATOR else []
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            for pid in stuck:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self._reader.join(timeout=5)
            self.proc.stderr.close()
            self.proc = None
        self._cert_dir.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
