"""The black-box harness every test imports: the agent binary run once or as a service, the one
environment it starts with, private mount namespaces, fake tools on PATH that record their
arguments, the development server run in-process, and the certificate answers and store helpers.
Everything listens on 127.0.0.1 and every process started here is stopped here."""

import functools
import hashlib
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

# Set by scripts/sanitize: a sanitizer's shadow memory and quarantine make the
# agent's resident size say nothing about its own memory use.
SANITIZED = bool(os.environ.get("TOLV_SANITIZER"))

# Set by scripts/arm64-test: the command that runs a binary built for another
# architecture (qemu-user), put in front of every built program the tests run.
EMULATOR = shlex.split(os.environ.get("TOLV_AGENT_EMULATOR", ""))

SOURCE_DIR = Path(os.environ.get("TOLV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("TOLV_BUILD_DIR", SOURCE_DIR / "build"))
sys.path.insert(0, str(SOURCE_DIR / "tools"))

import dev_server  # noqa: E402
from dev_server import Answer, DevServer  # noqa: E402

HEARTBEAT_PATH, CURRENT_PATH, CERTS_PATH = dev_server.HEARTBEAT_PATH, dev_server.CURRENT_PATH, dev_server.CERTS_PATH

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

# Where the set-up commands of a namespace prefix are found, whatever PATH the command after it gets.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def agent_binary():
    # Set by scripts/test to run the suite against the portable binary the packages carry, where
    # CTest's own TOLV_AGENT_BIN names the development build.
    if os.environ.get("TOLV_AGENT_UNDER_TEST"):
        return os.environ["TOLV_AGENT_UNDER_TEST"]
    if os.environ.get("TOLV_AGENT_BIN"):
        return os.environ["TOLV_AGENT_BIN"]
    return str(BUILD_DIR / "tolv-agent")


def built_argv(binary, args=(), prefix=None):
    """argv that runs a program of the build with args, through the emulator when there is one, after
    prefix (a launcher such as strace or namespace_prefix) when one is given; it ends with the test."""
    launcher = DIE_WITH_TEST + list(prefix) if prefix else []
    return launcher + DIE_WITH_TEST + EMULATOR + [binary, *map(str, args)]


def agent_env(**settings):
    """The whole environment a program of the build starts with: the test's own PATH, then settings."""
    return {"PATH": os.environ.get("PATH", SYSTEM_PATH), **settings}


def wait_until(condition, timeout=EVENT_WAIT):
    """condition()'s first true value, polled until timeout seconds have passed; its last value then."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


@dataclass
class Run:
    """A program that ran to its end (or was killed): exit status, output as sent, log as text."""
    returncode: int
    stdout_bytes: bytes
    stderr: str

    @property
    def stdout(self):
        return self.stdout_bytes.decode(errors="replace")


def run_once(args=(), env=None, prefix=None, until=None, timeout=EVENT_WAIT, binary=None):
    """The agent (or binary) run with args in env (agent_env() when None) until it ends; with until
    (a compiled pattern), killed once its standard error matches; killed after timeout seconds."""
    proc = subprocess.Popen(built_argv(binary or agent_binary(), args, prefix),
                            env=agent_env() if env is None else env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = b"", b""
    open_fds = {proc.stdout.fileno(), proc.stderr.fileno()}
    deadline = time.monotonic() + timeout
    try:
        while open_fds and not (until and until.search(err.decode(errors="replace"))):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select(list(open_fds), [], [], left)
            for fd in ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    open_fds.discard(fd)
                elif fd == proc.stdout.fileno():
                    out += chunk
                else:
                    err += chunk
        if not open_fds:
            try:
                proc.wait(timeout=max(deadline - time.monotonic(), 0))
            except subprocess.TimeoutExpired:
                pass
    finally:
        if proc.poll() is None:
            proc.kill()
        rest_out, rest_err = proc.communicate(timeout=timeout)
    return Run(proc.returncode, out + rest_out, (err + rest_err).decode(errors="replace"))


def namespace_prefix(script="", *args, binds=()):
    """argv that runs the command after it in a private mount namespace, once each (source, target)
    of binds is bind-mounted there and then the shell lines of script have run (stopping at the
    first failure; args are its $1, $2...; tools from SYSTEM_PATH). The host's own mounts stay
    untouched, and the command gets the PATH it was given."""
    mounts = [f"mount --bind {shlex.quote(str(source))} {shlex.quote(str(target))}" for source, target in binds]
    setup = "\n".join(["set -e", "command_path=$PATH", f"PATH={SYSTEM_PATH}", *mounts, script,
                       "PATH=$command_path", f"shift {len(args)}", 'exec "$@"'])
    return [shutil.which("unshare", path=SYSTEM_PATH) or "/usr/bin/unshare", "-m", "/bin/bash", "-c", setup,
            "namespace", *map(str, args)]


@functools.cache
def namespace_problem():
    """Why a private mount namespace with bind and tmpfs mounts cannot be used here, or None when
    it can."""
    if not shutil.which("unshare", path=SYSTEM_PATH) or not shutil.which("mount", path=SYSTEM_PATH):
        return "unshare or mount is not installed"
    with tempfile.TemporaryDirectory() as tmp:
        probe = subprocess.run(namespace_prefix('mount --bind "$1" "$1"\nmount -t tmpfs -o size=64k tmpfs "$1"',
                                                tmp) + ["/bin/true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no private mount namespace here: {probe.stderr.strip()}"
    return None


# Shell lines for namespace_prefix: an overlay on /etc whose writes land in a tmpfs mounted at "$1",
# so that a test lays out /etc as it needs while the host's stays as it is.
ETC_OVERLAY = """mount -t tmpfs tmpfs "$1"
mkdir "$1/upper" "$1/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc"""

# After ETC_OVERLAY: a folder of the test's own over /etc/tolv-agent, holding "$2" as config.env
# when "$2" is not empty.
OWN_SETTINGS_FOLDER = """mkdir "$1/conf"
if [ -n "$2" ]; then cp -a "$2" "$1/conf/config.env"; fi
mkdir -p /etc/tolv-agent
mount --bind "$1/conf" /etc/tolv-agent"""


def run_with_env_file(args=(), env=None, env_file=None, until=None, timeout=EVENT_WAIT):
    """run_once in a private mount namespace whose /etc/tolv-agent is the test's own, holding
    env_file as config.env: None for no file at all, a pathlib.Path to put in its place as it is (a
    FIFO, a link), else the file's content (bytes/str). Where no namespace can be made, a plain
    run_once; a caller that needs the file skips then."""
    if namespace_problem():
        return run_once(args, env, until=until, timeout=timeout)
    with tempfile.TemporaryDirectory() as tmp:
        file_path = ""
        if isinstance(env_file, Path):
            file_path = str(env_file)
        elif env_file is not None:
            file_path = os.path.join(tmp, "config.env")
            with open(file_path, "wb") as f:
                f.write(env_file.encode() if isinstance(env_file, str) else env_file)
        scratch = os.path.join(tmp, "ns")
        os.mkdir(scratch)
        prefix = namespace_prefix(ETC_OVERLAY + "\n" + OWN_SETTINGS_FOLDER, scratch, file_path)
        return run_once(args, env, prefix, until, timeout)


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
    """The agent binary running as a service against server, its log collected line by line; env
    entries override the defaults below, path is its PATH, prefix a launcher in front of it."""

    def __init__(self, server, env=None, path=None, prefix=None):
        self._cert_dir = tempfile.TemporaryDirectory()
        settings = {
            "TOLV_URL": server.url,
            "REPORTING_KEY": server.key,
            "HEARTBEAT_INTERVAL_SECONDS": "1",
            "CERT_SYNC_DIR": os.path.join(self._cert_dir.name, "certs"),
            "TZ": "UTC",
        }
        if path:
            settings["PATH"] = str(path)
        settings.update(env or {})
        self.env = agent_env(**settings)
        self.argv = built_argv(agent_binary(), prefix=prefix)
        self.lines = []
        self._changed = threading.Condition()
        self.proc = None

    def start(self, **popen):
        """Starts it; popen adds options of subprocess.Popen (preexec_fn, pass_fds)."""
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **popen)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        return self

    def _read_log(self):
        for line in self.proc.stderr:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def wait_for_line(self, text, timeout=EVENT_WAIT, after=0):
        """The first log line containing text among those after the first `after`, or None after
        timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = next((line for line in self.lines[after:] if text in line), None)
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


def start_server(**options):
    """A quiet development server on a free port of 127.0.0.1, checking KEY."""
    options.setdefault("key", KEY)
    return DevServer(**options).start()


class AgentTestCase(unittest.TestCase):
    """A development server self.server, a scratch folder self.work, and agents that stop with the
    test."""

    def setUp(self):
        self.server = start_server()
        self.addCleanup(self.server.stop)
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = Path(work.name)

    def start_agent(self, env=None, path=None, prefix=None, server=None, **popen):
        """An Agent against server (self.server when None) started with the Popen options popen."""
        agent = Agent(server or self.server, env=env, path=path, prefix=prefix).start(**popen)
        self.addCleanup(agent.stop)
        return agent


def make_tls_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and its key, made with openssl in directory: (cert, key)."""
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def ordered(text):
    """The JSON text with every object as a list of (key, value) pairs, in the order sent."""
    return json.loads(text, object_pairs_hook=list)


def memory_kib(pid):
    """VmRSS and VmHWM of the process, in KiB."""
    status = Path(f"/proc/{pid}/status").read_text()
    values = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return int(values["VmRSS"].split()[0]), int(values["VmHWM"].split()[0])


class FakeTools:
    """A folder of small shell scripts standing in for lsblk, df, smartctl, uname...; each prints
    canned output, exits with a chosen status and appends its argument list to NAME.calls."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)

    def add(self, name, stdout="", exit_code=0):
        (self.dir / f"{name}.out").write_text(stdout)
        out = shlex.quote(str(self.dir / f"{name}.out"))
        self.add_script(name, f"while IFS= read -r line || [ -n \"$line\" ]; do\n"
                              f"  printf '%s\\n' \"$line\"\n"
                              f"done < {out}\n"
                              f"exit {exit_code}\n", record=True)

    def add_script(self, name, body, record=False):
        """A fake tool that runs the shell lines body; with record, it first appends its argument list
        to NAME.calls as add's tools do. Only shell built-ins and absolute paths: PATH may hold nothing
        but this folder."""
        calls = shlex.quote(str(self.dir / f"{name}.calls"))
        script = self.dir / name
        script.write_text("#!/bin/sh\n" + (f"printf '%s\\n' \"$#\" \"$@\" >> {calls}\n" if record else "") + body)
        script.chmod(0o755)
        return script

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


# Certificate tests: texts of a pair before and after an update, and the script the server sends.
OLD_CHAIN = "-----BEGIN CERTIFICATE-----\nold\n-----END CERTIFICATE-----\n"
OLD_KEY = "-----BEGIN PRIVATE KEY-----\nold-secret\n-----END PRIVATE KEY-----\n"
NEW_CHAIN = "-----BEGIN CERTIFICATE-----\nnew\n-----END CERTIFICATE-----\n"
NEW_KEY = "-----BEGIN PRIVATE KEY-----\nnew-secret\n-----END PRIVATE KEY-----\n"
SCRIPT = "echo script ran"
SCRIPT_RAN = "Certificate post-issue script output: script ran"

NO_UPDATES = {"certs": [], "remove_certs": [], "post_issue_script": "", "updates_available": False}


def fingerprint(text):
    return hashlib.sha256(text.encode()).hexdigest()


def cert_entry(name, chain, key):
    """One certificate of an answer, as the server sends it."""
    return {"name": name, "fullchain_pem": chain, "privkey_pem": key, "fingerprint": fingerprint(chain),
            "updated_at": "2024-01-02T03:04:05Z"}


def answer_with(*certs, script=SCRIPT):
    """A certificate answer installing each (name, chain, key)."""
    return {"certs": [cert_entry(*cert) for cert in certs],
            "remove_certs": [], "post_issue_script": script, "updates_available": True}


def answer_once(first):
    """A certificate hook that sends first to the first sync and no updates after it."""
    sent = threading.Event()

    def hook(_request):
        if sent.is_set():
            return Answer.json(NO_UPDATES)
        sent.set()
        return Answer.json(first)
    return hook


def install_once(script):
    """A certificate hook whose first answer installs a certificate and so runs script once."""
    return answer_once(answer_with(("site", NEW_CHAIN, NEW_KEY), script=script))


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


class StoreTestCase(AgentTestCase):
    """A server whose certificate answer is self.answer, and agents that sync every second into a
    store of the test's choosing, plainly or under strace."""

    def setUp(self):
        super().setUp()
        self.answer = NO_UPDATES
        self.server.hooks[CERTS_PATH] = lambda _request: Answer.json(self.answer)

    def run_agent(self, store, prefix=None, env=None):
        settings = {"CERT_SYNC_INTERVAL_SECONDS": "1", "HEARTBEAT_INTERVAL_SECONDS": "3600",
                    "CERT_SYNC_DIR": str(store)}
        settings.update(env or {})
        return self.start_agent(settings, prefix=prefix)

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

        def child():
            try:
                return children.read_text().split()
            except OSError:
                return []
        pids = wait_until(child)
        if not pids:
            raise AssertionError("the traced agent never started")
        return int(pids[0])

    def logged(self, agent, text, after=0):
        """The first line holding text among those logged after the first `after` lines."""
        found = agent.wait_for_line(text, EVENT_WAIT, after)
        if found is None:
            self.fail(f"no line with {text!r}; log ends: {agent.lines[-8:]}")
        return found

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
