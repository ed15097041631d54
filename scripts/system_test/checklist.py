"""The checks on one boot. Each step says what it needs from the one before it and what it leaves for
the next; a step that cannot leave what the next ones need raises Fatal, which ends the boot's
checks. Results collect in .results, what the server received in .received."""

import json
import os
import re
import shlex
import shutil
import time

from . import packages
from .common import CACHE, Fatal, run, say, timespan_seconds, wait_until
from .container import Container
from .roots import Overlay, boot_root, locked, rpm_root, write
from .tls import TlsDevServer, make_test_ca
from dev_server import CERTS_PATH, CURRENT_PATH, HEARTBEAT_PATH, DevServer  # noqa: E402 (.common: tools/)

KEY = "system-test-key"
STATE_DIR = "/var/lib/tolv-system-test"  # inside the container: what the post-issue script leaves
STORE = "/etc/tolv/synced-certs"
CONFIG = "/etc/tolv-agent/config.env"
PACKAGES = "/mnt/tolv-system-test"  # inside the container: the packages folder, read-only
RHEL_BUNDLE = "/etc/pki/tls/certs/ca-bundle.crt"
# The trust store boot is on the release the package is built on, so that it reaches the exchange
# whatever that package's floor is.
TRUST_RELEASE = "12"
# The rpm goes into a copy of the oldest release's root: the host nearest to RHEL 8's floor.
RPM_RELEASE = "11"

# The post-issue script: long enough that a stop lands while it runs, and its echo after the pause
# fails if the agent has gone and left the script's output pipe without a reader.
POST_ISSUE_SCRIPT = f"""mkdir -p {STATE_DIR}
id -u > {STATE_DIR}/uid
touch {STATE_DIR}/started
sleep 5
echo "system test: reloading"
touch {STATE_DIR}/finished
"""
# The packaged unit's sandbox: systemd-analyze security rates it at most this (9.5 without it).
SANDBOX_EXPOSURE_BOUND = 3.0
INTERVALS = "HEARTBEAT_INTERVAL_SECONDS=1\nCURRENT_STATE_INTERVAL_SECONDS=10\nCERT_SYNC_INTERVAL_SECONDS=3\n"
# Where no other package claims /usr/lib/systemd/system (Debian 11's packages put their units below
# /lib, the same folder under a merged /usr), dpkg tries to remove it with the package and says so.
SHARED_UNIT_FOLDER_WARNING = ("dpkg: warning: while removing tolv-agent, directory '/usr/lib/systemd/system' "
                              "not empty so not removed")
# What lists the certificate store, to compare it before and after the package goes.
STORE_LISTING = (f"find {STORE} -printf '%p %m %U %G %s %T@\\n' | sort; "
                 f"find {STORE} -type f -exec sha256sum {{}} + | sort")


class Release:
    """The .deb on one Debian release: installed with apt on the booted system, configured, watched
    from outside, upgraded, removed and purged."""

    def __init__(self, debian, work, package, upgrade):
        self.debian = debian
        self.number, self.name = debian.number, debian.codename
        self.label = f"Debian {debian.number}"
        self.work, self.package, self.upgrade = work, package, upgrade
        self.results = []  # (check, passed, detail)
        self.received = {}
        self.container = None
        self.server = None

    # --- helpers ---

    def check(self, name, passed, detail=""):
        self.results.append((name, bool(passed), detail))
        say(f"{self.number}: {'ok  ' if passed else 'FAIL'} {name}" + ("" if passed else f": {detail}"))
        return passed

    def unit(self, *props):
        text = self.container.out("systemctl show tolv-agent " + " ".join(f"-p {p}" for p in props))
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def settled_state(self, timeout=30):
        """The unit's active state once it is no longer on its way somewhere."""
        return wait_until(lambda: (s := self.unit("ActiveState")["ActiveState"]) not in
                          ("activating", "deactivating", "reloading") and s, timeout)

    def journal(self):
        return self.container.out("journalctl -b -u tolv-agent -o cat")

    def apt(self, what, options=""):
        command = f"apt-get install -y -q {options} {what}"
        # The downloaded packages are kept per release for every run on this machine; one apt at a time.
        lock = locked(os.path.join(CACHE, self.name + "-apt-archives.lock"))
        try:
            done = self.container.sh(command, timeout=600)
            if done.returncode != 0:  # the cached lists may name files the archive has dropped
                self.container.sh("apt-get update -q", timeout=300)
                done = self.container.sh(command, timeout=600)
            return done
        finally:
            os.close(lock)

    def package_version(self):
        """The version of self.package (upstream part), as the start line names it."""
        return packages.deb_version(self.package).split("-")[0]

    # --- the boot ---

    def root(self):
        return boot_root(self.debian)

    def prepare(self, root):
        """Changes the overlay before the first boot."""

    def run(self):
        archives = os.path.join(CACHE, self.name + "-apt-archives")
        os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
        self.server = self.make_server()
        overlay = Overlay(self.root())
        try:
            self.container = Container(
                overlay.merged, f"tolv-st-{self.number}",
                [f"--bind-ro={os.path.dirname(self.package)}:{PACKAGES}", f"--bind={archives}:/var/cache/apt/archives"],
                os.path.join(self.work, f"console-{self.number}.log"), cgroup2=self.debian.needs_cgroup2)
            self.prepare(overlay.merged)
            self.steps()
        except Fatal as e:
            self.check("(the remaining checks could not run)", False, str(e))
        finally:
            if not all(passed for _, passed, _ in self.results):
                self.show_what_was_seen()
            if self.container:
                self.container.stop()
            self.server.stop()
            overlay.remove()

    def make_server(self):
        certs = os.path.join(self.work, f"certs-{self.number}")
        os.makedirs(certs)
        packages.make_certificate(certs, "one")
        return DevServer(KEY, certs_dir=certs, post_issue_script=POST_ISSUE_SCRIPT).start()

    def steps(self):
        self.boot_bare()
        self.install()
        self.unconfigured_and_reboot()
        self.configure()
        self.reports(self.container.out("hostname"))
        self.units_with_pending_jobs()
        self.certificates()
        self.stop_during_script()
        self.restart_after_kill()
        self.sandbox_exposure()
        self.upgrade_and_remove()

    def upgrade_and_remove(self):
        self.upgrade_remove_purge()
        self.sandbox_and_script_unit()

    def boot_bare(self):
        """Needs the overlay; leaves the system booted (on a fresh root, with no package of ours)."""
        c = self.container
        say(f"{self.number}: booting {self.label} ({self.name})")
        state = c.boot()
        self.check("boot: the bare system is running", state == "running",
                   state + ": " + c.out("systemctl --failed --no-legend"))
        say(f"{self.number}: systemd {c.out('systemctl --version | head -n 1').split()[1:2]}")

    def install(self):
        """Needs the booted system; leaves the package installed and its unit enabled, not configured."""
        say(f"{self.number}: apt install {os.path.basename(self.package)}")
        installed = self.apt(f"{PACKAGES}/{os.path.basename(self.package)}")
        if not self.check("install with apt", installed.returncode == 0, installed.stdout[-2000:] + installed.stderr):
            raise Fatal("the package did not install")
        enabled = self.container.out("systemctl is-enabled tolv-agent")
        self.check("install: the unit is enabled", enabled == "enabled", enabled)

    def unconfigured_checks(self, when):
        props = ("ActiveState", "Result", "ExecMainStatus", "NRestarts")
        # It may still be running the moment it is asked; what matters is that it ends inactive.
        unit = wait_until(lambda: (u := self.unit(*props))["ActiveState"] == "inactive" and u, 30) or self.unit(*props)
        self.check(f"{when}, unconfigured: unit inactive, not failed, not restarted",
                   unit.get("ActiveState") == "inactive" and unit.get("NRestarts") == "0", unit)
        system = self.container.out("systemctl is-system-running")
        self.check(f"{when}, unconfigured: system not degraded", system != "degraded",
                   system + ": " + self.container.out("systemctl --failed --no-legend"))

    installed_when = "after install"

    def unconfigured_and_reboot(self):
        """Needs the package installed, not configured; leaves it so after a reboot."""
        c = self.container
        self.unconfigured_checks(self.installed_when)
        self.check("unconfigured: the journal says what is missing",
                   "TOLV_URL and REPORTING_KEY are required" in self.journal())
        say(f"{self.number}: reboot")
        c.reboot()
        self.unconfigured_checks("after reboot")
        last = c.sh("last -F")
        self.check("last runs", last.returncode == 0, f"exit {last.returncode}: {last.stderr.strip()}")

    def configure(self):
        """Needs the package installed; leaves the agent running, pointed at self.server."""
        c = self.container
        say(f"{self.number}: configure and restart")
        c.sh(f"cat >> {CONFIG}", input=f"TOLV_URL={self.server.url}\nREPORTING_KEY={KEY}\n" + INTERVALS)
        c.sh("systemctl restart tolv-agent")
        state = self.settled_state()
        self.check("configured: unit active", state == "active", f"ActiveState={state}")
        starting = f"Starting tolv-agent v{self.package_version()} for {c.out('hostname')}"
        if not self.check(f'journal: "{starting}"', wait_until(lambda: starting in self.journal(), 15),
                          self.journal()[-1500:]):
            raise Fatal("the agent did not start")

    def reports(self, host):
        """Needs the agent running against the server."""
        c = self.container
        heartbeats = self.server.wait_for(HEARTBEAT_PATH, 3, 30)
        self.received["heartbeats"] = len(heartbeats)
        self.check("server: heartbeats arrive, accepted", len(heartbeats) >= 3 and
                   all(r.status == 200 for r in heartbeats), [r.status for r in heartbeats])
        real = set(c.out("ls /sys/class/net").split())
        last = heartbeats[-1].payload if heartbeats else {}
        listed = {i.get("name") for i in (last.get("inventory") or {}).get("interfaces") or []}
        measured = {n.get("interface_name") for n in (last.get("metrics") or {}).get("networks") or []}
        self.received["interfaces"] = sorted(listed)
        self.check("heartbeat: the container's real interfaces", listed and listed <= real and measured == listed,
                   f"listed {sorted(listed)}, measured {sorted(measured)}, container has {sorted(real)}")
        self.check("heartbeat: host name", last.get("hostname") == host, last.get("hostname"))

        currents = self.server.wait_for(CURRENT_PATH, 1, 30)
        current = currents[-1].payload if currents else {}
        units = current.get("systemd_units") or []
        agent = next((u for u in units if u.get("name") == "tolv-agent.service"), {})
        boots, logins = current.get("boot_history"), current.get("login_history")
        self.received.update(units=len(units), boots=boots, logins=logins)
        self.check("current state: real units", len(units) >= 20 and
                   any(u.get("name") == "systemd-journald.service" for u in units), f"{len(units)} units")
        self.check("current state: tolv-agent.service active/running",
                   (agent.get("active_state"), agent.get("sub_state")) == ("active", "running"), agent)
        booted = [b for b in boots or [] if b.get("event_type") == "reboot"]
        self.check("current state: boot history from the container's wtmp", booted, f"boot_history={boots}")
        odd = [e for e in logins or [] if e.get("user") in ("wtmp", "wtmpdb", "reboot", "s-reboot", "soft-reboot")]
        self.check("current state: logins read, no trailer or boot line taken for one", logins is not None and not odd,
                   f"login_history={logins}")

    # Units whose jobs stay queued: a oneshot that sleeps while starting, a service whose reload sleeps.
    PENDING_UNITS = {
        "tolv-st-starting.service": "[Unit]\nDescription=System test oneshot that stays activating\n"
                                    "[Service]\nType=oneshot\nExecStart=/bin/sleep 600\n",
        "tolv-st-reloading.service": "[Unit]\nDescription=System test service with a slow reload\n"
                                     "[Service]\nExecStart=/bin/sleep 600\nExecReload=/bin/sleep 600\n",
    }

    def units_with_pending_jobs(self):
        """While units have queued jobs, the server and --print see each with its own description and
        states, as systemctl show gives them. Needs the agent running against the server; leaves no
        unit of its own behind."""
        c = self.container
        for name, text in self.PENDING_UNITS.items():
            c.sh(f"cat > /run/systemd/system/{name}", input=text)
        c.sh("systemctl daemon-reload && systemctl start tolv-st-reloading.service && "
             "systemctl start --no-block tolv-st-starting.service && "
             "systemctl reload --no-block tolv-st-reloading.service")
        names = sorted(self.PENDING_UNITS)
        queued = wait_until(lambda: all(n in c.out("systemctl list-jobs --no-legend --plain") for n in names), 30)
        self.check("pending jobs: both units have a queued job", queued, c.out("systemctl list-jobs --plain"))
        fields = {"description": "Description", "load_state": "LoadState", "active_state": "ActiveState",
                  "sub_state": "SubState"}

        def shown(name):
            text = c.out(f"systemctl show {name} " + " ".join(f"-p {p}" for p in fields.values()))
            props = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
            # The agent sends the description with runs of white space made one blank.
            return {key: " ".join(props.get(prop, "").split()) for key, prop in fields.items()}

        def reported(units, name):
            unit = next((u for u in units or [] if u.get("name") == name), {})
            return {key: unit.get(key) for key in fields}

        def agrees(units):
            return all(reported(units, n) == shown(n) for n in names)

        def last_current():
            currents = [r for r in list(self.server.requests) if r.path == CURRENT_PATH]
            return (currents[-1].payload or {}).get("systemd_units") if currents else None

        sent = wait_until(lambda: agrees(last_current()) and last_current(), 40)
        self.check("pending jobs: the server sees each unit as systemctl show does", sent,
                   [(reported(last_current(), n), shown(n)) for n in names])
        printed = c.sh("tolv-agent --print", timeout=60)
        current = next((json.loads(line) for line in printed.stdout.splitlines() if '"systemd_units"' in line), {})
        units = current.get("systemd_units")
        self.check("pending jobs: --print shows each unit as systemctl show does", agrees(units),
                   [(reported(units, n), shown(n)) for n in names] + [printed.stderr[-500:]])
        # A oneshot stopped while it starts ends "failed"; the later checks want a system not degraded.
        c.sh(f"systemctl stop {' '.join(names)}; systemctl reset-failed {' '.join(names)}; rm -f " +
             " ".join(f"/run/systemd/system/{n}" for n in names) + "; systemctl daemon-reload")
        failed = c.out("systemctl --failed --no-legend --plain")
        self.check("pending jobs: stopped again, no unit left failed", not failed, failed)

    def certificates(self):
        """Needs the agent running against the server; leaves the store with "one" and the script run."""
        c = self.container
        syncs = self.server.wait_for(CERTS_PATH, 1, 30)
        self.received["cert syncs"] = len(syncs)
        self.check("server: a certificate sync arrives", syncs)
        finished = wait_until(lambda: c.sh(f"test -e {STATE_DIR}/finished").returncode == 0, 30)
        self.check("post-issue script ran to its end", finished, c.out(f"ls {STATE_DIR}"))
        self.check("post-issue script ran as root", c.out(f"cat {STATE_DIR}/uid") == "0")
        modes = c.out(f"stat -c '%a %U' {STORE} {STORE}/one {STORE}/one/fullchain.pem {STORE}/one/privkey.pem")
        self.check("store: folders 0755, chain 0644, key 0600, root's",
                   modes.split("\n") == ["755 root", "755 root", "644 root", "600 root"], modes.replace("\n", ", "))
        sent = open(os.path.join(self.server.certs_dir, "one", "privkey.pem")).read()
        self.check("store: the key as the server sent it", c.out(f"cat {STORE}/one/privkey.pem") == sent.strip())

    def stop_during_script(self):
        """Needs the agent running and syncing; leaves it stopped."""
        c = self.container
        c.sh(f"rm -f {STATE_DIR}/started {STATE_DIR}/finished")
        packages.make_certificate(self.server.certs_dir, "two")  # a change, so the script runs again
        started = wait_until(lambda: c.sh(f"test -e {STATE_DIR}/started").returncode == 0, 30)
        if not self.check("stop: the post-issue script runs again after a new certificate", started):
            return
        limit = timespan_seconds(self.unit("TimeoutStopUSec")["TimeoutStopUSec"])
        say(f"{self.number}: systemctl stop while the script runs (stop time-out {limit:.0f}s)")
        began = time.monotonic()
        stopped = c.sh("systemctl stop tolv-agent", timeout=limit + 30)
        took = time.monotonic() - began
        result = self.unit("Result", "ActiveState")
        self.check("stop: completes within the stop time-out", stopped.returncode == 0 and took < limit and
                   result["Result"] == "success", f"{took:.1f}s, {result}, {stopped.stderr.strip()}")
        self.received["stop seconds"] = round(took, 1)
        finished = wait_until(lambda: c.sh(f"test -e {STATE_DIR}/finished").returncode == 0, 10)
        self.check("stop: the running post-issue script finished (marker)", finished)

    def restart_after_kill(self):
        """Needs the package installed and configured; leaves the agent running."""
        c = self.container
        c.sh("systemctl start tolv-agent")
        self.settled_state()
        before = self.unit("MainPID", "NRestarts")
        c.sh(f"kill -KILL {before['MainPID']}")
        after = wait_until(lambda: (u := self.unit("MainPID", "NRestarts", "ActiveState"))["MainPID"] not in
                           ("0", before["MainPID"]) and u["ActiveState"] == "active" and u, 30)
        self.check("kill -9: systemd restarts the agent",
                   after and int(after["NRestarts"]) > int(before["NRestarts"]), f"before {before}, after {after}")

    def edit_settings(self):
        """The sha256 line of the settings after an edit of the operator's own."""
        self.container.sh(f"echo '# edited by the system test' >> {CONFIG}")
        return self.container.out(f"sha256sum {CONFIG}")

    def check_restarted(self, pid):
        state = self.settled_state()
        self.check("upgrade: the service runs again, restarted",
                   state == "active" and self.unit("MainPID")["MainPID"] != pid, f"ActiveState={state}")

    def upgrade_remove_purge(self):
        """Needs the agent running; leaves the package purged."""
        c = self.container
        config = self.edit_settings()
        pid = self.unit("MainPID")["MainPID"]
        say(f"{self.number}: upgrade to {os.path.basename(self.upgrade)}")
        upgraded = self.apt(f"{PACKAGES}/{os.path.basename(self.upgrade)}")
        version = c.out("dpkg-query -W -f '${Version}' tolv-agent")
        self.check("upgrade: installs the higher version", upgraded.returncode == 0 and
                   version == packages.deb_version(self.upgrade), version + upgraded.stderr)
        self.check("upgrade: keeps the edited config.env", c.out(f"sha256sum {CONFIG}") == config)
        self.check_restarted(pid)

        before = c.out(STORE_LISTING)
        removed = c.sh("apt-get remove -y -q tolv-agent")
        self.check("remove: binary gone, settings kept", removed.returncode == 0 and
                   c.sh(f"test ! -e /usr/sbin/tolv-agent && test -e {CONFIG}").returncode == 0,
                   removed.stderr)
        purged = c.sh("apt-get purge -y -q tolv-agent")
        leftovers = c.out("ls -d /etc/tolv-agent /usr/lib/systemd/system/tolv-agent.service "
                          "/lib/systemd/system/tolv-agent.service "
                          "/etc/systemd/system/multi-user.target.wants/tolv-agent.service 2>/dev/null")
        said = [line.strip() for line in (purged.stdout + purged.stderr).splitlines() if "warning" in line.lower()]
        if SHARED_UNIT_FOLDER_WARNING in said:
            say(f"{self.number}: purge: dpkg kept /usr/lib/systemd/system, which holds other packages' units")
        warnings = [line for line in said if line != SHARED_UNIT_FOLDER_WARNING]
        self.check("purge: settings and unit gone, no dpkg warning",
                   purged.returncode == 0 and not leftovers and not warnings, f"{leftovers} {warnings}")
        self.check("purge: the certificate store byte for byte", c.out(STORE_LISTING) == before and before)
        system = c.out("systemctl is-system-running")
        self.check("after purge: system not degraded", system != "degraded", system)

    # --- The sandboxed unit and the post-issue script's own unit ---

    def sandbox_exposure(self):
        """Needs the package installed; leaves it as it was."""
        shown = self.container.sh("systemd-analyze security --no-pager tolv-agent.service")
        found = re.search(r"Overall exposure level for tolv-agent\.service: ([\d.]+)", shown.stdout)
        score = float(found.group(1)) if found else None
        self.received["exposure"] = score
        self.check(f"sandbox: exposure at most {SANDBOX_EXPOSURE_BOUND}", score is not None and
                   score <= SANDBOX_EXPOSURE_BOUND, f"{score}: {shown.stdout[-3000:]}{shown.stderr[-500:]}")

    def sandbox_and_script_unit(self):
        """Needs the package purged, the server's store holding "one"; installs it afresh and checks what
        the sandbox must leave alone (every figure, the store's owners) and what the script's unit must
        still do (full root, output, exit status, its time bound, the stop grace). Leaves the agent
        stopped."""
        if not self.sandbox_install_and_configure():
            return
        self.sandbox_keeps_the_store_parents_mode()
        self.sandbox_figures_equal_unhardened()
        self.script_unit_keeps_root_output_and_status()
        self.sandbox_key_of_another_group_renewed()
        self.script_unit_ended_at_its_bound()
        self.script_unit_finishes_within_the_stop_grace()

    def sandbox_config(self, extra=""):
        self.container.sh(f"cat > {CONFIG}", input=f"TOLV_URL={self.server.url}\nREPORTING_KEY={KEY}\n"
                          + INTERVALS + extra)

    def sandbox_restart(self, extra=""):
        self.sandbox_config(extra)
        self.container.sh("systemctl restart tolv-agent")
        return self.settled_state() == "active"

    def journal_has(self, text, timeout):
        return wait_until(lambda: text in self.journal(), timeout)

    def sandbox_install_and_configure(self):
        say(f"{self.number}: sandbox: apt install {os.path.basename(self.package)} afresh")
        installed = self.apt(f"{PACKAGES}/{os.path.basename(self.package)}")
        return self.check("sandbox: the package installs again and runs", installed.returncode == 0 and
                          self.sandbox_restart(), installed.stderr[-2000:])

    def sandbox_keeps_the_store_parents_mode(self):
        """ConfigurationDirectory= makes /etc/tolv on a fresh install; an operator's mode on it stays."""
        c = self.container
        c.sh("chmod 0750 /etc/tolv")
        restarted = self.sandbox_restart()
        mode = c.out("stat -c %a /etc/tolv")
        c.sh("chmod 0755 /etc/tolv")
        self.check("sandbox: an operator's mode on /etc/tolv survives a start", restarted and mode == "750", mode)

    def sandbox_figures(self, since, label):
        """What the agent started after request number since reported: its third heartbeat and its first
        current state, with everything that moves from one reading to the next left out."""
        def after(path, count):
            got = wait_until(lambda: [r for r in self.server.requests[since:] if r.path == path][count - 1:], 60)
            return got[0].payload if got else None
        heartbeat, current = after(HEARTBEAT_PATH, 3), after(CURRENT_PATH, 1)
        if heartbeat is None or current is None:
            self.check(f"sandbox: {label} run reports", False, f"heartbeat {heartbeat}, current {current}")
            return None
        moving = {"timestamp", "heartbeat_seq", "uptime_seconds", "cpu_usage_percent", "memory_used_bytes",
                  "memory_usage_percent", "used_bytes", "usage_percent", "rx_bytes", "tx_bytes",
                  "rx_bytes_per_sec", "tx_bytes_per_sec", "load1", "load5", "load15", "boot_time", "systemd_units"}

        def still(value):
            if isinstance(value, dict):
                return {k: still(v) for k, v in value.items() if k not in moving}
            if isinstance(value, list):
                return [still(v) for v in value]
            return value
        # Units come and go with the runs themselves (the agent's own, the scripts' transient ones).
        units = sorted((u.get("name"), u.get("load_state"), u.get("unit_file_state"))
                       for u in current.get("systemd_units") or []
                       if not re.match(r"(tolv-agent|run-)", u.get("name") or ""))
        return {"heartbeat": still(heartbeat), "current": still(current), "units": units}

    def sandbox_figures_equal_unhardened(self):
        """Needs the agent running; leaves it running, after a run of the same binary without a sandbox."""
        c = self.container
        c.sh("systemctl stop tolv-agent")
        since = len(self.server.requests)
        # The same binary and settings, as a plain transient service: no sandbox at all.
        c.sh("systemd-run --unit=tolv-agent-unhardened --property=KillMode=mixed /usr/sbin/tolv-agent")
        unhardened = self.sandbox_figures(since, "unhardened")
        c.sh("systemctl stop tolv-agent-unhardened")
        since = len(self.server.requests)
        c.sh("systemctl start tolv-agent")
        hardened = self.sandbox_figures(since, "sandboxed")
        if unhardened is None or hardened is None:
            return
        differ = [f"{part}: unhardened {json.dumps(unhardened[part])[:1500]} sandboxed "
                  f"{json.dumps(hardened[part])[:1500]}" for part in unhardened if unhardened[part] != hardened[part]]
        self.check("sandbox: every figure the server receives equals the unhardened run's", not differ,
                   "; ".join(differ))

    def script_unit_keeps_root_output_and_status(self):
        """Needs the agent running and syncing; leaves it so, with the script run once more."""
        c = self.container
        c.sh("cat > /etc/systemd/system/tolv-st-reload.service", input=(
            "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n"
            f"ExecReload=/bin/sh -c 'date >> {STATE_DIR}/reloaded'\n"))
        c.sh(f"mkdir -p {STATE_DIR}; rm -f {STATE_DIR}/reloaded; systemctl daemon-reload; "
             "systemctl start tolv-st-reload.service")
        self.server.post_issue_script = (
            "mkdir -p /etc/tolv-system-test && id -u > /etc/tolv-system-test/hook-uid\n"
            "systemctl reload tolv-st-reload.service\n"
            f"cat /proc/self/cgroup > {STATE_DIR}/hook-cgroup\n"
            'echo "hook: $(cat /etc/tolv-system-test/hook-uid) dir=$TOLV_SYNCED_CERTS_DIR" '
            "key=${REPORTING_KEY:-none} 'price: $5'\necho to-stderr >&2\nexit 3\n")
        packages.make_certificate(self.server.certs_dir, "hook")
        failed = "Certificate sync failed: certificate post-issue script failed: exit status 3"
        self.check("script unit: its exit status arrives", self.journal_has(failed, 60),
                   c.out("journalctl -b -u tolv-agent -o cat | tail -n 5"))
        journal = self.journal()
        self.check("script unit: output merged, $ kept, no agent variable",
                   f"Certificate post-issue script output: hook: 0 dir={STORE} key=none price: $5\nto-stderr"
                   in journal, journal[-1500:])
        self.check("script unit: wrote under /etc as root", c.out("cat /etc/tolv-system-test/hook-uid") == "0")
        self.check("script unit: reloaded a service", c.sh(f"test -s {STATE_DIR}/reloaded").returncode == 0)
        cgroup = c.out(f"cat {STATE_DIR}/hook-cgroup")
        self.check("script unit: ran in a unit of its own", "tolv-agent.service" not in cgroup and
                   "/system.slice/run-" in cgroup, cgroup)
        self.check("script unit: its text is gone from the runtime folder",
                   c.out("ls -A /run/tolv-agent") == "", c.out("ls -lA /run/tolv-agent"))

    def sandbox_key_of_another_group_renewed(self):
        """Needs the agent syncing, the store holding "one"; leaves "one" renewed."""
        c = self.container
        c.sh(f"chgrp adm {STORE}/one/privkey.pem && chmod 0640 {STORE}/one/privkey.pem")
        shutil.rmtree(os.path.join(self.server.certs_dir, "one"))
        packages.make_certificate(self.server.certs_dir, "one")
        sent = open(os.path.join(self.server.certs_dir, "one", "privkey.pem")).read().strip()
        renewed = wait_until(lambda: c.out(f"cat {STORE}/one/privkey.pem") == sent, 60)
        owner = c.out(f"stat -c '%a %U %G' {STORE}/one/privkey.pem")
        self.check("sandbox: a key an operator gave another group is renewed, group and mode kept",
                   renewed and owner == "640 root adm",
                   f"renewed {renewed}, {owner}; " + c.out("journalctl -b -u tolv-agent -o cat | tail -n 3"))

    def script_unit_ended_at_its_bound(self):
        """Needs the package installed and configured; leaves the agent running with a 3 s script bound."""
        c = self.container
        self.server.post_issue_script = f"echo $$ > {STATE_DIR}/hung.pid\necho hung\nexec sleep 600\n"
        if not self.check("script unit: restarts with a 3 s script bound",
                          self.sandbox_restart("TOLV_SCRIPT_TIME_LIMIT_MS=3000\n")):
            return
        packages.make_certificate(self.server.certs_dir, "hung")
        timed_out = "certificate post-issue script failed: systemd-run: timed out after 3 s"
        self.check("script unit: past its bound the agent gives up on it", self.journal_has(timed_out, 60),
                   c.out("journalctl -b -u tolv-agent -o cat | tail -n 5"))
        pid = c.out(f"cat {STATE_DIR}/hung.pid")
        gone = wait_until(lambda: c.sh(f"kill -0 {pid}").returncode != 0 and
                          "post-issue" not in c.out("systemctl list-units --no-legend 'run-*'"), 60)
        self.check("script unit: the script and its unit are ended by PID 1", pid and gone,
                   f"pid {pid}: " + c.out("systemctl list-units --no-legend 'run-*'"))

    def script_unit_finishes_within_the_stop_grace(self):
        """Needs the package installed and configured; leaves the agent stopped."""
        c = self.container
        c.sh(f"rm -f {STATE_DIR}/started {STATE_DIR}/finished")
        self.server.post_issue_script = POST_ISSUE_SCRIPT
        self.sandbox_restart()
        packages.make_certificate(self.server.certs_dir, "grace")
        if not self.check("script unit: runs after a new certificate",
                          wait_until(lambda: c.sh(f"test -e {STATE_DIR}/started").returncode == 0, 60)):
            return
        published = c.out("cat /run/systemd/transient/run-*.service; for unit in $(systemctl list-units "
                          "--no-legend --plain 'run-*.service' | cut -d' ' -f1); do systemctl show $unit; done")
        self.check("script unit: neither the key nor the script's text is published",
                   published and KEY not in published and "system test: reloading" not in published,
                   published[-1500:])
        limit = timespan_seconds(self.unit("TimeoutStopUSec")["TimeoutStopUSec"])
        began = time.monotonic()
        stopped = c.sh("systemctl stop tolv-agent", timeout=limit + 30)
        took = time.monotonic() - began
        finished = c.sh(f"test -e {STATE_DIR}/finished").returncode == 0
        self.check("script unit: a stop lets the running script finish within the grace",
                   stopped.returncode == 0 and finished and took < 60, f"{took:.1f}s, finished {finished}")

    def show_what_was_seen(self):
        if self.container and self.container.leader and self.container.proc.poll() is None:
            print(f"--- {self.label}: journal of tolv-agent (last 40 lines)")
            print(self.container.out("journalctl -b -u tolv-agent --no-pager | tail -n 40"))
            print(f"--- {self.label}: failed units")
            print(self.container.out("systemctl --failed --no-legend"))
        if self.server:
            print(f"--- {self.label}: the server received")
            for r in self.server.requests[-6:]:
                print(f"{r.path} {r.status} {r.body[:600].decode(errors='replace')}")
        print(f"--- {self.label}: console log {self.container.console_log if self.container else ''}")


class RpmRelease(Release):
    """The .rpm, installed with rpm --root into a copy of a Debian root before its first boot (with
    --nodeps: Debian's dpkg, not rpm, knows the root's libraries and tools), then the same checks,
    an upgrade with rpm -U and an erase with rpm -e on the booted system."""

    # Debian's rpm keeps its database in root's home and may default to Berkeley DB; a RHEL host's is here.
    RPM_DATABASE = ["--dbpath", "/var/lib/rpm", "--define", "_db_backend sqlite"]
    RPM = shlex.join(["rpm", *RPM_DATABASE])
    installed_when = "after the first boot"

    def __init__(self, debian, work, package, upgrade):
        super().__init__(debian, work, package, upgrade)
        self.number, self.label = "rpm", f"rpm on Debian {debian.number}"

    def root(self):
        return rpm_root(self.debian)

    def package_version(self):
        return packages.rpm_query(self.package, "%{VERSION}")

    def installed_version(self):
        return self.container.out(f"{self.RPM} -q --qf '%{{VERSION}}-%{{RELEASE}}' tolv-agent")

    def prepare(self, root):
        """Installs the package into the root before its first boot; install() checks how that went."""
        say(f"{self.number}: rpm --root {root} -i --nodeps {os.path.basename(self.package)}")
        self.install_output = run(["rpm", "--root", root, *self.RPM_DATABASE, "-i", "--nodeps", self.package],
                                  capture_output=True, text=True, check=False)

    def install(self):
        """Needs the booted system the package went into; leaves its unit enabled, not configured."""
        done = self.install_output
        if not self.check("install with rpm --root", done.returncode == 0, done.stdout[-2000:] + done.stderr):
            raise Fatal("the package did not install")
        version = self.installed_version()
        self.check("install: the booted system's rpm knows it", version == packages.rpm_version(self.package),
                   version)
        enabled = self.container.out("systemctl is-enabled tolv-agent")
        self.check("install: the unit is enabled", enabled == "enabled", enabled)

    def upgrade_and_remove(self):
        self.upgrade_erase()

    def upgrade_erase(self):
        """Needs the agent running; leaves the package erased."""
        c = self.container
        config = self.edit_settings()
        pid = self.unit("MainPID")["MainPID"]
        say(f"{self.number}: rpm -U {os.path.basename(self.upgrade)}")
        upgraded = c.sh(f"{self.RPM} -U --nodeps {PACKAGES}/{os.path.basename(self.upgrade)}", timeout=300)
        version = self.installed_version()
        self.check("upgrade: installs the higher version", upgraded.returncode == 0 and
                   version == packages.rpm_version(self.upgrade), version + upgraded.stderr)
        self.check("upgrade: keeps the edited config.env", c.out(f"sha256sum {CONFIG}") == config)
        self.check("upgrade: settings still 0600 root's", c.out(f"stat -c '%a %U' {CONFIG}") == "600 root")
        self.check_restarted(pid)

        before = c.out(STORE_LISTING)
        erased = c.sh(f"{self.RPM} -e tolv-agent", timeout=300)
        leftovers = c.out("ls -d /usr/sbin/tolv-agent /usr/lib/systemd/system/tolv-agent.service "
                          "/lib/systemd/system/tolv-agent.service "
                          "/etc/systemd/system/multi-user.target.wants/tolv-agent.service 2>/dev/null")
        self.check("erase: binary and unit gone", erased.returncode == 0 and not leftovers,
                   f"{leftovers} {erased.stderr.strip()}")
        state = c.out("systemctl show -p ActiveState --value tolv-agent")
        running = c.out("pgrep -x tolv-agent")
        self.check("erase: the service stopped", state in ("inactive", "") and not running,
                   f"ActiveState={state}, running {running}")
        # rpm keeps an edited config file as .rpmsave when it erases its package.
        kept = c.out(f"for f in {CONFIG} {CONFIG}.rpmsave; do test -e $f && sha256sum $f; done")
        say(f"{self.number}: after the erase: {kept or 'no settings'}")
        self.check("erase: keeps the edited settings (or their .rpmsave)",
                   config.split()[0] in kept.split(), kept or "no settings left")
        self.check("erase: the certificate store byte for byte", c.out(STORE_LISTING) == before and before)
        system = c.out("systemctl is-system-running")
        self.check("after erase: system not degraded", system != "degraded",
                   system + ": " + c.out("systemctl --failed --no-legend"))


class TrustStoreBoot(Release):
    """A root whose only trust store is a bundle where RHEL keeps it, holding only a test CA, and a
    server with a certificate from that CA: the agent's exchanges succeed only if it found that
    bundle, and fail closed once it is gone."""

    def __init__(self, debian, work, package, upgrade):
        super().__init__(debian, work, package, upgrade)
        self.number, self.label = "trust", f"RHEL trust store on Debian {debian.number}"

    def make_server(self):
        self.ca, cert, key = make_test_ca(os.path.join(self.work, "ca"))
        certs = os.path.join(self.work, f"certs-{self.number}")
        os.makedirs(certs)
        return TlsDevServer(cert, key, KEY, certs_dir=certs).start()

    def prepare(self, root):
        """The test CA as the root's only trust store, where RHEL keeps its bundle."""
        for store in ("etc/ssl/certs", "usr/lib/ssl/certs", "usr/lib/ssl/cert.pem", "etc/pki"):
            path = os.path.join(root, store)
            if os.path.lexists(path):
                raise Fatal(f"the root already has a trust store at /{store}")
        write(root, RHEL_BUNDLE, open(self.ca).read())

    def steps(self):
        c = self.container
        self.boot_bare()
        say(f"{self.number}: apt install --no-install-recommends {os.path.basename(self.package)}")
        installed = self.apt(f"{PACKAGES}/{os.path.basename(self.package)}", "--no-install-recommends")
        if not self.check("install with apt", installed.returncode == 0, installed.stdout[-2000:] + installed.stderr):
            raise Fatal("the package did not install")
        debian_store = c.out("ls -d /etc/ssl/certs/* /usr/lib/ssl/cert.pem 2>/dev/null")
        self.check("the root's only trust store is the RHEL bundle", not debian_store, debian_store)

        say(f"{self.number}: configure {self.server.url} and restart")
        c.sh(f"cat >> {CONFIG}", input=f"TOLV_URL={self.server.url}\nREPORTING_KEY={KEY}\n" + INTERVALS)
        c.sh("systemctl restart tolv-agent")
        for path, loop in ((HEARTBEAT_PATH, r"Heartbeat \d+"), (CURRENT_PATH, "Current state update"),
                           (CERTS_PATH, "Certificate sync")):
            # Until the server has the loop's report, or the journal says the loop failed.
            wait_until(lambda: self.server.requests_on(path) or
                       any(re.search(loop + " failed", line) for line in self.failures()), 30)
            got = self.server.requests_on(path)
            failed = [line for line in self.failures() if re.search(loop + " failed", line)]
            self.check(f"TLS: {path} accepted over TLS", got and 200 <= got[0].status < 300,
                       f"received {[r.status for r in got]}; the agent refused the server's certificate "
                       f"{len(self.server.refused)} times {sorted(set(self.server.refused))}; "
                       + "; ".join(failed[-1:]))
        self.received["heartbeats"] = len(self.server.requests_on(HEARTBEAT_PATH))
        named = [line for line in self.journal().splitlines() if RHEL_BUNDLE in line]
        self.check(f"journal: names the bundle {RHEL_BUNDLE}", named, "no line names it")

        say(f"{self.number}: remove the bundle and restart")
        c.sh(f"rm {RHEL_BUNDLE}")
        starts = self.journal().count("Starting tolv-agent")
        c.sh("systemctl restart tolv-agent")
        since = len(self.server.requests)
        failed = wait_until(lambda: self.failures(after_start=starts + 1), 30)
        self.check("no trust store: the heartbeat fails", failed, "no failure in the journal")
        after = self.server.requests[since:]
        self.check("no trust store: the server receives nothing", not after,
                   f"{[(r.path, r.status) for r in after]}")

    def failures(self, after_start=0):
        """The agent's "... failed: ..." journal lines, from its after_start-th start on (0: all)."""
        runs = self.journal().split("Starting tolv-agent")
        text = "".join(runs[after_start:]) if len(runs) > after_start else ""
        return [line for line in text.splitlines() if re.search(r"(Heartbeat \d+|update|sync) failed", line)]
