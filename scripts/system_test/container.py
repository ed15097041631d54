"""A root booted under its own systemd (systemd-nspawn -b); commands run inside through nsenter."""

import os
import signal
import subprocess
import tempfile
import time

from .common import Fatal, die_with_parent, say

PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
CGROUP2_MAGIC = 0x63677270


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def host_has_cgroup2():
    """Whether /sys/fs/cgroup is already a unified (v2) hierarchy."""
    return subprocess.run(["stat", "-f", "-c", "%t", "/sys/fs/cgroup"], capture_output=True,
                          text=True).stdout.strip() == f"{CGROUP2_MAGIC:x}"


def own_cgroup2():
    """This process's cgroup in the unified hierarchy ("/" where nothing uses that hierarchy)."""
    with open("/proc/self/cgroup") as f:
        return next((line.strip()[3:] for line in f if line.startswith("0::")), "/")


class Cgroup2:
    """A cgroup of its own in the unified hierarchy, for a container whose systemd refuses a legacy
    one. The hierarchy is mounted only inside this script's private mount namespace (and, for
    nspawn, at /sys/fs/cgroup in a namespace of nspawn's own), so the host's cgroup mounts stay as
    they are; on a host whose controllers all sit in v1 hierarchies it holds none of them."""

    def __init__(self, name):
        self.mount = tempfile.mkdtemp(prefix="tolv-system-test-cgroup2.")
        subprocess.run(["mount", "-t", "cgroup2", "cgroup2", self.mount], check=True)
        # Below this process's own place in the hierarchy: where a host's systemd tracks processes in
        # it (a hybrid host), the container stays inside the unit that started the test.
        self.name = os.path.join(own_cgroup2().lstrip("/"), f"tolv-system-test-{os.getpid()}-{name}")
        self.path = os.path.join(self.mount, self.name)
        os.mkdir(self.path)

    def wrap(self, command):
        """command run in its own mount namespace, with this hierarchy at /sys/fs/cgroup and itself
        in this cgroup."""
        script = ('mount --bind "$1" /sys/fs/cgroup && echo $$ > "/sys/fs/cgroup/$2/cgroup.procs" && '
                  'shift 2 && exec "$@"')
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", self.mount,
                self.name, *command]

    def remove(self):
        """The cgroup tree below ours, leaves first (the container is gone, so they are empty)."""
        for top, dirs, _ in os.walk(self.path, topdown=False):
            for d in dirs:
                try:
                    os.rmdir(os.path.join(top, d))
                except OSError:
                    pass
        try:
            os.rmdir(self.path)
        except OSError as e:
            say(f"could not remove the cgroup {self.name}: {e}")
        subprocess.run(["umount", self.mount])
        os.rmdir(self.mount)


class Container:
    """A root booted under its own systemd; commands run inside through nsenter."""

    def __init__(self, root, name, binds, console_log, cgroup2=False):
        self.root, self.name, self.binds, self.console_log = root, name, binds, console_log
        self.cgroup2 = Cgroup2(name) if cgroup2 and not host_has_cgroup2() else None
        self.proc = None
        self.leader = None

    def boot(self, timeout=120):
        log = open(self.console_log, "a")
        command = ["timeout", "--kill-after=30", "1800", "systemd-nspawn", "-D", self.root, "-b",
                   "--register=no", "--keep-unit", f"--machine={self.name}", "--console=read-only", *self.binds]
        if self.cgroup2:
            command = self.cgroup2.wrap(command)
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     preexec_fn=die_with_parent)
        log.close()
        deadline = time.monotonic() + timeout
        self.leader = None
        while time.monotonic() < deadline and self.proc.poll() is None:
            self.leader = self.leader or self._find_leader()
            if self.leader:
                state = self.sh("systemctl is-system-running", timeout=10).stdout.strip()
                if state not in ("", "initializing", "starting"):
                    return state
            time.sleep(0.5)
        raise Fatal(f"the container did not finish booting within {timeout}s (see {self.console_log})")

    def _find_leader(self):
        for pid in descendants(self.proc.pid):
            try:
                with open(f"/proc/{pid}/status") as f:
                    status = f.read()
            except OSError:
                continue
            nspid = next((line.split()[1:] for line in status.splitlines() if line.startswith("NSpid:")), [])
            if len(nspid) > 1 and nspid[-1] == "1":
                return pid
        return None

    def sh(self, command, input=None, timeout=120):
        """command (sh) inside the booted container; its status, output and errors."""
        try:
            return subprocess.run(
                ["nsenter", "-t", str(self.leader), "-a", "env", "-i", PATH, "LANG=C.UTF-8",
                 "DEBIAN_FRONTEND=noninteractive", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0",
                 "/bin/sh", "-c", command],
                input=input, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(e.cmd, 124, e.stdout or "", f"timed out after {timeout}s")

    def out(self, command, timeout=120):
        return self.sh(command, timeout=timeout).stdout.strip()

    def reboot(self):
        self.sh("systemctl reboot", timeout=30)
        try:
            self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            raise Fatal("the container did not go down for its reboot within 90s")
        return self.boot()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            # nspawn answers SIGTERM by powering the container off; timeout passes the signal on.
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                if self.leader:  # the end of a PID namespace's first process ends everything in it
                    os.kill(self.leader, signal.SIGKILL)
                self.proc.wait(timeout=30)
        if self.cgroup2:
            self.cgroup2.remove()
            self.cgroup2 = None
