"""The certificate store under the real agent when writing goes wrong: a full disk (a small tmpfs in a
private mount namespace of the agent alone) and links planted inside the store. The pair on disk
stays as it was, the cycle fails with the file error, and the post-issue script does not run."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from agent_harness import CERTS_PATH, Agent, Answer, start_server

OLD_CHAIN = "-----BEGIN CERTIFICATE-----\nold\n-----END CERTIFICATE-----\n"
OLD_KEY = "-----BEGIN PRIVATE KEY-----\nold-secret\n-----END PRIVATE KEY-----\n"
NEW_CHAIN = "-----BEGIN CERTIFICATE-----\nnew\n-----END CERTIFICATE-----\n"
BIG_KEY = "-----BEGIN PRIVATE KEY-----\n" + "k" * 64 * 1024 + "\n-----END PRIVATE KEY-----\n"
NO_UPDATES = {"certs": [], "remove_certs": [], "post_issue_script": "", "updates_available": False}
SCRIPT = "echo script ran"
WAIT = 15  # seconds; cycles run every second


def answer_with(*certs):
    return {"certs": [{"name": name, "fullchain_pem": chain, "privkey_pem": key,
                       "fingerprint": hashlib.sha256(chain.encode()).hexdigest(),
                       "updated_at": "2024-01-02T03:04:05Z"} for name, chain, key in certs],
            "remove_certs": [], "post_issue_script": SCRIPT, "updates_available": True}


def mount_problem():
    """Why a private tmpfs cannot be mounted here, or None when it can."""
    unshare, mount = shutil.which("unshare"), shutil.which("mount")
    if not unshare or not mount:
        return "unshare or mount is not installed"
    with tempfile.TemporaryDirectory() as tmp:
        probe = subprocess.run([unshare, "-m", mount, "-t", "tmpfs", "-o", "size=64k", "tmpfs", tmp],
                               capture_output=True, text=True)
    return None if probe.returncode == 0 else f"cannot mount a private tmpfs: {probe.stderr.strip()}"


class CertStoreTest(unittest.TestCase):
    def setUp(self):
        self.server = start_server()
        self.addCleanup(self.server.stop)
        self.answer = NO_UPDATES
        self.server.hooks[CERTS_PATH] = lambda _request: Answer.json(self.answer)
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = Path(work.name)

    def run_agent(self, store, prefix=None):
        settings = {"CERT_SYNC_INTERVAL_SECONDS": "1", "HEARTBEAT_INTERVAL_SECONDS": "3600",
                    "CERT_SYNC_DIR": str(store)}
        agent = Agent(self.server, env=settings, prefix=prefix).start()
        self.addCleanup(agent.stop)
        return agent

    def wait_for_new_line(self, agent, text):
        """The first line holding text that was logged after this call."""
        seen = len(agent.lines)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            found = [line for line in agent.lines[seen:] if text in line]
            if found:
                return found[0]
            time.sleep(0.1)
        self.fail(f"no line with {text!r}; log ends: {agent.lines[-5:]}")

    def script_runs(self, agent):
        return len([line for line in agent.lines if "post-issue script output: script ran" in line])

    def test_full_disk_keeps_the_old_pair_until_space_is_freed(self):
        problem = mount_problem()
        if problem:
            self.skipTest(problem)
        disk = self.work / "disk"
        disk.mkdir()
        store = disk / "store"
        mount = shutil.which("mount")
        prefix = [shutil.which("unshare"), "-m", "/bin/sh", "-c",
                  f'{mount} -t tmpfs -o size=256k tmpfs "$0" && exec "$@"', str(disk)]
        agent = self.run_agent(store, prefix)
        # The agent's own view of its private tmpfs; unshare and sh exec into the agent.
        seen = Path(f"/proc/{agent.proc.pid}/root") / store.relative_to("/")

        self.answer = answer_with(("site", OLD_CHAIN, OLD_KEY))
        self.wait_for_new_line(agent, "Certificate sync updated one or more certificates")
        self.answer = NO_UPDATES
        os.chmod(seen / "site" / "privkey.pem", 0o640)

        filler = seen.parent / "filler"
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        size = 0
        try:
            while True:
                size += os.write(fd, b"x" * 4096)
        except OSError:
            pass
        os.ftruncate(fd, size - 8192)  # room for the new chain, not for the key
        os.close(fd)

        self.answer = answer_with(("site", NEW_CHAIN, BIG_KEY))
        failure = self.wait_for_new_line(agent, "Certificate sync failed:")
        self.assertTrue(failure.endswith(
            f" Certificate sync failed: write {store}/site/privkey.pem: no space left on device"), failure)
        self.assertEqual((seen / "site" / "fullchain.pem").read_text(), OLD_CHAIN)
        self.assertEqual((seen / "site" / "privkey.pem").read_text(), OLD_KEY)
        self.assertEqual(sorted(os.listdir(seen / "site")), ["fullchain.pem", "privkey.pem"])
        self.assertEqual(self.script_runs(agent), 1)

        filler.unlink()
        self.wait_for_new_line(agent, "Certificate sync updated one or more certificates")
        self.assertEqual(self.script_runs(agent), 2)
        self.assertEqual((seen / "site" / "fullchain.pem").read_text(), NEW_CHAIN)
        self.assertEqual((seen / "site" / "privkey.pem").read_text(), BIG_KEY)
        self.assertEqual(os.stat(seen / "site" / "privkey.pem").st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(seen / "site")), ["fullchain.pem", "privkey.pem"])
        self.assertFalse([line for line in agent.lines if "old-secret" in line or "kkkk" in line])

    def test_links_inside_the_store_are_refused_and_nothing_outside_changes(self):
        store, outside = self.work / "store", self.work / "outside"
        outside.mkdir()
        (outside / "target.pem").write_text("not the store's")
        (store / "site").mkdir(parents=True)
        (store / "site" / "privkey.pem").symlink_to(outside / "target.pem")
        (store / "folder").symlink_to(outside, target_is_directory=True)
        cases = [
            ("folder", f"mkdir {store}/folder: not a directory"),
            ("site", f"open {store}/site/privkey.pem: too many levels of symbolic links"),
        ]
        agent = self.run_agent(store)
        for name, error in cases:
            with self.subTest(name):
                self.answer = answer_with((name, NEW_CHAIN, OLD_KEY))
                failure = self.wait_for_new_line(agent, "Certificate sync failed:")
                self.assertTrue(failure.endswith(f" Certificate sync failed: {error}"), failure)
        self.answer = NO_UPDATES
        self.assertEqual(sorted(os.listdir(outside)), ["target.pem"])
        self.assertEqual((outside / "target.pem").read_text(), "not the store's")
        self.assertEqual(os.stat(outside / "target.pem").st_mode & 0o777, 0o644)
        self.assertEqual(os.listdir(store / "site"), ["privkey.pem"])
        self.assertEqual(self.script_runs(agent), 0)


if __name__ == "__main__":
    unittest.main()
