"""Shared pieces of the black-box tests: the development server run in-process, fake tools on PATH
that record their arguments, and the real agent binary run as a child whose log is collected.
Everything listens on 127.0.0.1 and every process started here is stopped here."""

import hashlib
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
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


def make_tls_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and its key, made with openssl in directory: (cert, key)."""
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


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


# Certificate-store tests: texts of a pair before and after an update, and the script the server sends.
OLD_CHAIN = "-----BEGIN CERTIFICATE-----\nold\n-----END CERTIFICATE-----\n"
OLD_KEY = "-----BEGIN PRIVATE KEY-----\nold-secret\n-----END PRIVATE KEY-----\n"
NEW_CHAIN = "-----BEGIN CERTIFICATE-----\nnew\n-----END CERTIFICATE-----\n"
NEW_KEY = "-----BEGIN PRIVATE KEY-----\nnew-secret\n-----END PRIVATE KEY-----\n"
SCRIPT = "echo script ran"
SCRIPT_RAN = "Certificate post-issue script output: script ran"


def fingerprint(text):
    return hashlib.sha256(text.encode()).hexdigest()


def answer_with(*certs, script=SCRIPT):
    """A certificate answer installing each (name, chain, key)."""
    return {"certs": [{"name": name, "fullchain_pem": chain, "privkey_pem": key,
                       "fingerprint": fingerprint(chain), "updated_at": "2024-01-02T03:04:05Z"}
                      for name, chain, key in certs],
            "remove_certs": [], "post_issue_script": script, "updates_available": True}


def pair_in(folder):
    """(chain, key) as stored, None for a missing file."""
    texts = []
    for name in ("fullchain.pem", "privkey.pem"):
        try:
            texts.append((folder / name).read_text())
        except (FileNotFoundError, NotADirectoryError):
            texts.append(None)
    return tuple(texts)


def put_pair(folder, chain, key):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "fullchain.pem").write_text(chain)
    (folder / "privkey.pem").write_text(key)
    os.chmod(folder / "privkey.pem", 0o600)


class StoreTestCase(unittest.TestCase):
    """A server whose certificate answer is self.answer, a scratch folder self.work, and agents that
    sync every second into a store of the test's choosing, plainly or under strace."""

    def setUp(self):
        self.server = start_server()
        self.addCleanup(self.server.stop)
        self.answer = NO_UPDATES
        self.server.hooks[CERTS_PATH] = lambda _request: Answer.json(self.answer)
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = Path(work.name)

    def run_agent(self, store, prefix=None, env=None):
        settings = {"CERT_SYNC_INTERVAL_SECONDS": "1", "HEARTBEAT_INTERVAL_SECONDS": "3600",
                    "CERT_SYNC_DIR": str(store)}
        settings.update(env or {})
        agent = Agent(self.server, env=settings, prefix=prefix).start()
        self.addCleanup(agent.stop)
        return agent

    def traced_agent(self, store, strace_args, env=None):
        """The agent under strace with strace_args (system calls to trace, faults to inject). Stopping
        it stops strace, whose end takes the agent with it."""
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        if SANITIZED:  # LeakSanitizer needs ptrace itself at the exit, which strace holds
            env = dict(env or {}, ASAN_OPTIONS="detect_leaks=0")
        return self.run_agent(store, [shutil.which("strace"), "-f", "-qq", "-o", "/dev/null"] + strace_args, env)

    @staticmethod
    def agent_pid(agent):
        """The agent's own pid: under strace, the tracer's one child (the agent's own children are
        the agent's)."""
        if not any(arg.endswith("/strace") for arg in agent.argv):
            return agent.proc.pid
        children = Path(f"/proc/{agent.proc.pid}/task/{agent.proc.pid}/children")
        deadline = time.monotonic() + EVENT_WAIT
        while time.monotonic() < deadline:
            try:
                pids = children.read_text().split()
            except OSError:
                pids = []
            if pids:
                return int(pids[0])
            time.sleep(0.05)
        raise AssertionError("the traced agent never started")

    def logged(self, agent, text, after=0):
        """The first line holding text among those logged after the first `after` lines."""
        deadline = time.monotonic() + EVENT_WAIT
        while time.monotonic() < deadline:
            found = [line for line in agent.lines[after:] if text in line]
            if found:
                return found[0]
            time.sleep(0.05)
        self.fail(f"no line with {text!r}; log ends: {agent.lines[-8:]}")

    def logged_from_now(self, agent, text):
        return self.logged(agent, text, after=len(agent.lines))

    @staticmethod
    def count(agent, text):
        return len([line for line in agent.lines if text in line])

    def next_requests(self, count):
        """The payloads of the next count certificate syncs."""
        seen = len(self.server.requests_on(CERTS_PATH))
        requests = self.server.wait_for(CERTS_PATH, seen + count, EVENT_WAIT)
        self.assertGreaterEqual(len(requests), seen + count, "no further certificate sync arrived")
        return [request.payload for request in requests[seen:seen + count]]
