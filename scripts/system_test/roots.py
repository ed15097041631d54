"""The Debian roots the system test boots: made once per machine with debootstrap and kept in CACHE,
each run working on a throw-away overlay of one."""

import fcntl
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

from .common import CACHE, Fatal, die_with_parent, run, say


@dataclass(frozen=True)
class Debian:
    number: str
    codename: str
    # debootstrap knows releases up to its own; a newer one is made with the unstable script.
    script: str = ""
    # systemd 258 and newer refuse to boot under a legacy (v1) cgroup hierarchy.
    needs_cgroup2: bool = False
    # testing's Release files carry a Valid-Until that an archive snapshot may be past.
    expiring_release: bool = False

    @property
    def recipe(self):
        return ROOT_RECIPE + ("; apt: no Valid-Until" if self.expiring_release else "")


RELEASES = {d.number: d for d in (
    Debian("11", "bullseye"),
    Debian("12", "bookworm"),
    Debian("13", "trixie"),
    Debian("14", "forky", script="/usr/share/debootstrap/scripts/sid", needs_cgroup2=True,
           expiring_release=True),
)}

# Change this when what goes into a cached root changes: every machine then makes its roots anew.
ROOT_RECIPE = "minbase systemd systemd-sysv dbus; recipe 1"
RPM_RECIPE = ROOT_RECIPE + "; rpm"
BUILD_PACKAGES = ("build-essential cmake ninja-build ccache libcurl4-openssl-dev libssl-dev libgtest-dev "
                  "libgmock-dev python3 openssl procps lintian")
BUILD_RECIPE = ROOT_RECIPE + "; build: " + BUILD_PACKAGES


def debian_mirror():
    """The Debian archive this host's apt reads, from its deb822 sources."""
    with open("/etc/apt/sources.list.d/debian.sources") as f:
        for block in f.read().split("\n\n"):
            fields = dict(line.split(":", 1) for line in block.splitlines()
                          if ":" in line and not line.startswith("#"))
            suites = fields.get("Suites", "").split()
            # The release's own block, not its -security or -updates one.
            if fields.get("URIs") and suites and "-" not in suites[0]:
                return fields["URIs"].split()[0]
    raise Fatal("no Debian archive in /etc/apt/sources.list.d/debian.sources")


def locked(path):
    fd = os.open(path, os.O_CREAT | os.O_RDWR, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def cached_root(name, recipe, make):
    """CACHE/name/root, made by make(path) once per recipe; one maker at a time per machine."""
    base = os.path.join(CACHE, name)
    os.makedirs(base, exist_ok=True)
    lock = locked(base + ".lock")
    try:
        stamp, root = os.path.join(base, "recipe"), os.path.join(base, "root")
        if os.path.exists(stamp) and open(stamp).read() == recipe and os.path.isdir(root):
            return root
        say(f"making the cached root {root} (once per machine)")
        began = time.monotonic()
        for old in (root, root + ".new"):
            shutil.rmtree(old, ignore_errors=True)
        if os.path.exists(stamp):
            os.remove(stamp)
        make(root + ".new")
        os.rename(root + ".new", root)
        with open(stamp, "w") as f:
            f.write(recipe)
        say(f"made {root} in {time.monotonic() - began:.0f}s")
        return root
    finally:
        os.close(lock)


def write(root, path, text, mode=0o644):
    """A file inside root (path absolute, as the root sees it), with its folders."""
    target = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write(text)
    os.chmod(target, mode)


def make_boot_root(debian, path):
    run(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus", debian.codename, path,
         debian_mirror(), *([debian.script] if debian.script else [])], stdout=subprocess.DEVNULL)
    write(path, "/etc/hostname", f"tolv-st-{debian.codename}\n")
    # Each boot makes its own machine id, as a cloned image would.
    write(path, "/etc/machine-id", "")
    if debian.expiring_release:
        write(path, "/etc/apt/apt.conf.d/99tolv-system-test", 'Acquire::Check-Valid-Until "false";\n')


def boot_root(debian):
    return cached_root(debian.codename, debian.recipe, lambda path: make_boot_root(debian, path))


def rpm_root(debian):
    """debian's root with Debian's rpm in it, so that the booted system can upgrade and erase what
    rpm --root installed into it; its dpkg database knows nothing of the agent."""
    def make(path):
        run(["cp", "-a", boot_root(debian), path])
        nspawn_run(path, [], "apt-get update -q && apt-get install -y -q --no-install-recommends rpm",
                   stdout=subprocess.DEVNULL)
    return cached_root(debian.codename + "-rpm", RPM_RECIPE, make)


def build_root():
    def make(path):
        run(["cp", "-a", boot_root(RELEASES["13"]), path])
        nspawn_run(path, [], "apt-get update -q && apt-get install -y -q --no-install-recommends "
                   + BUILD_PACKAGES, stdout=subprocess.DEVNULL)
    return cached_root("trixie-build", BUILD_RECIPE, make)


def nspawn_run(root, binds, command, **kw):
    """command (sh) in root as a chroot with its own namespaces, no boot."""
    return run(["systemd-nspawn", "-q", "-D", root, "--register=no", "--keep-unit", "--as-pid2",
                "--console=pipe", "--setenv=DEBIAN_FRONTEND=noninteractive", *binds,
                "/bin/sh", "-c", command], stdin=subprocess.DEVNULL, preexec_fn=die_with_parent, **kw)


class Overlay:
    """A writable view of a cached root; the root itself stays as it is."""

    def __init__(self, lower):
        self.dir = tempfile.mkdtemp(prefix="tolv-system-test.", dir="/var/tmp")
        self.merged = os.path.join(self.dir, "root")
        for sub in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.dir, sub))
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={lower},upperdir={self.dir}/upper,workdir={self.dir}/work", self.merged])

    def remove(self):
        subprocess.run(["umount", self.merged], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)
