"""The certificate store under the real agent when writing goes wrong: a full disk (a small tmpfs in a
private mount namespace of the agent alone), links and FIFOs planted inside the store, the agent
killed at every step of an update or one step failing (faults injected with strace), and a name
removed and written in every answer while another process keeps reading the pair."""

import os
import shutil
import threading
import unittest
from pathlib import Path

from agent_harness import (EMULATOR, EVENT_WAIT, CERTS_PATH, NEW_CHAIN, NEW_KEY, NO_UPDATES, OLD_CHAIN,
                           OLD_KEY, SCRIPT, SCRIPT_RAN, Answer, StoreTestCase, answer_with, fingerprint,
                           namespace_prefix, namespace_problem, pair_in, put_pair)

BIG_KEY = "-----BEGIN PRIVATE KEY-----\n" + "k" * 64 * 1024 + "\n-----END PRIVATE KEY-----\n"

# The system calls of one update of an existing pair, in order, each with how often the sync thread
# has made it by then, and whether the post-issue script is due once the agent is killed there: the
# old files get second names, the directory is flushed, each new text is written and flushed, the
# store's due mark is made and flushed, both texts are renamed into place, the directory is flushed,
# the second names go. From the due mark on, the next start runs the script, changed pair or not.
UPDATE_STEPS = [("linkat", 1, False), ("linkat", 2, False), ("fsync", 1, False), ("fsync", 2, False),
                ("fsync", 3, False), ("fsync", 4, True), ("renameat", 1, True), ("renameat", 2, True),
                ("fsync", 5, True), ("unlinkat", 1, True), ("unlinkat", 2, True)]
# Under qemu-user one kill costs some 16 s (about 1 s natively), and the recovery it checks is the same
# code on every architecture: one kill per kind of step, before, between and after the renames, stands
# for the whole list there.
TRACED = "trace=linkat,fsync,renameat,unlinkat"
KILLED_STEPS = ([step for step in UPDATE_STEPS if step[:2] in
                 (("linkat", 2), ("fsync", 4), ("renameat", 2), ("unlinkat", 1))] if EMULATOR
                else UPDATE_STEPS)


class CertStoreTest(StoreTestCase):
    def script_runs(self, agent):
        return self.count(agent, SCRIPT_RAN)

    def test_full_disk_keeps_the_old_pair_until_space_is_freed(self):
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        disk = self.work / "disk"
        disk.mkdir()
        store = disk / "store"
        agent = self.run_agent(store, namespace_prefix('mount -t tmpfs -o size=256k tmpfs "$1"', disk))
        # The agent's own view of its private tmpfs; unshare and the shell exec into the agent.
        seen = Path(f"/proc/{agent.proc.pid}/root") / store.relative_to("/")

        self.answer = answer_with(("site", OLD_CHAIN, OLD_KEY))
        self.logged_from_now(agent, "Certificate sync updated one or more certificates")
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
        failure = self.logged_from_now(agent, "Certificate sync failed:")
        self.assertTrue(failure.endswith(
            f" Certificate sync failed: write {store}/site/privkey.pem: no space left on device"), failure)
        self.assertEqual((seen / "site" / "fullchain.pem").read_text(), OLD_CHAIN)
        self.assertEqual((seen / "site" / "privkey.pem").read_text(), OLD_KEY)
        self.assertEqual(sorted(os.listdir(seen / "site")), ["fullchain.pem", "privkey.pem"])
        self.assertEqual(self.script_runs(agent), 1)

        filler.unlink()
        self.logged_from_now(agent, "Certificate sync updated one or more certificates")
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
                failure = self.logged_from_now(agent, "Certificate sync failed:")
                self.assertTrue(failure.endswith(f" Certificate sync failed: {error}"), failure)
        self.answer = NO_UPDATES
        self.assertEqual(sorted(os.listdir(outside)), ["target.pem"])
        self.assertEqual((outside / "target.pem").read_text(), "not the store's")
        self.assertEqual(os.stat(outside / "target.pem").st_mode & 0o777, 0o644)
        self.assertEqual(os.listdir(store / "site"), ["privkey.pem"])
        self.assertEqual(self.script_runs(agent), 0)

    def test_an_update_killed_at_any_step_is_whole_after_the_next_cycle(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        for call, count, script_due in KILLED_STEPS:
            with self.subTest(killed_at=f"{call} #{count}"):
                store = self.work / f"{call}-{count}"
                folder = store / "site"
                put_pair(folder, OLD_CHAIN, OLD_KEY)
                self.answer = answer_with(("site", NEW_CHAIN, NEW_KEY))
                killed = self.traced_agent(store, ["-e", TRACED, f"--inject={call}:signal=SIGKILL:when={count}"])
                # The traced agent dies at the injected step; the wait only guards against a hang.
                killed.proc.wait(timeout=EVENT_WAIT)
                left = pair_in(folder)

                # The next cycle gets no update: what it leaves is the repair alone.
                self.answer = dict(NO_UPDATES, post_issue_script=SCRIPT)
                agent = self.run_agent(store)
                listed, _ = self.next_requests(2)
                repaired = pair_in(folder)
                self.assertIn(repaired, [(OLD_CHAIN, OLD_KEY), (NEW_CHAIN, NEW_KEY)], f"left: {left}")
                self.assertEqual(sorted(os.listdir(folder)), ["fullchain.pem", "privkey.pem"])
                self.assertEqual(os.stat(folder / "privkey.pem").st_mode & 0o777, 0o600)
                self.assertEqual(listed["known_certs"],
                                 [{"name": "site", "fingerprint": fingerprint(repaired[0])}])
                # The next cycle runs the script due from the killed one, and the script alone: its
                # answer changes nothing, and the repair finds the pair a reader sees already whole.
                self.assertEqual(self.script_runs(agent), 1 if script_due else 0, f"left: {left}")
                agent.stop()

    def test_a_failing_step_leaves_a_whole_pair_and_the_next_cycle_updates_it(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        # Without hard links (vfat) every link is refused and the old files are kept as copies.
        no_links = ["--inject=linkat:error=EPERM"]
        cases = [("linkat #2", ["--inject=linkat:error=EIO:when=2"],
                  "link {store}/site/privkey.pem: input/output error"),
                 ("renameat #1", ["--inject=renameat:error=EIO:when=1"],
                  "rename {store}/site/fullchain.pem: input/output error"),
                 ("renameat #2", ["--inject=renameat:error=EIO:when=2"],
                  "rename {store}/site/privkey.pem: input/output error"),
                 ("no hard links, renameat #2", no_links + ["--inject=renameat:error=EIO:when=2"],
                  "rename {store}/site/privkey.pem: input/output error"),
                 ("no hard links", no_links, None)]
        for name, faults, error in cases:
            with self.subTest(failing=name):
                store = self.work / f"failing-{name.replace(' ', '-')}"
                folder = store / "site"
                put_pair(folder, OLD_CHAIN, OLD_KEY)
                self.answer = answer_with(("site", NEW_CHAIN, NEW_KEY))
                # The second answer waits until the pair the failed cycle left has been read.
                read, answered = threading.Event(), [0]
                self.addCleanup(read.set)

                def answer_after_the_read(_request):
                    answered[0] += 1
                    if answered[0] > 1:
                        read.wait(EVENT_WAIT)
                    return Answer.json(self.answer)
                self.server.hooks[CERTS_PATH] = answer_after_the_read
                agent = self.traced_agent(store, ["-e", TRACED] + faults)
                if error is not None:
                    failure = agent.wait_for_line("Certificate sync failed:", EVENT_WAIT)
                    self.assertIsNotNone(failure)
                    self.assertTrue(failure.endswith(error.format(store=store)), failure)
                    self.assertEqual(self.script_runs(agent), 0)
                    self.assertEqual(pair_in(folder), (OLD_CHAIN, OLD_KEY))
                    read.set()
                    self.logged_from_now(agent, "Certificate sync updated one or more certificates")
                else:
                    read.set()
                    self.assertIsNotNone(agent.wait_for_line("Certificate sync updated", EVENT_WAIT))
                self.assertEqual(pair_in(folder), (NEW_CHAIN, NEW_KEY))
                self.assertEqual(sorted(os.listdir(folder)), ["fullchain.pem", "privkey.pem"])
                self.assertEqual(os.stat(folder / "privkey.pem").st_mode & 0o777, 0o600)
                self.assertEqual(self.script_runs(agent), 1)
                agent.stop()

    def test_a_pair_removed_and_written_in_every_answer_is_never_missing(self):
        store = self.work / "store"
        folder = store / "site"
        texts = [(OLD_CHAIN, OLD_KEY), (NEW_CHAIN, NEW_KEY)]
        put_pair(folder, *texts[0])
        turn = [0]

        def replace_every_time(_request):
            turn[0] += 1
            chain, key = texts[turn[0] % 2]
            answer = answer_with(("site", chain, key))
            answer["remove_certs"] = ["site"]
            return Answer.json(answer)
        self.server.hooks[CERTS_PATH] = replace_every_time

        stop, missing, torn, reads = threading.Event(), [], [], [0]

        def poll():
            while not stop.is_set():
                for name, whole in (("fullchain.pem", (OLD_CHAIN, NEW_CHAIN)), ("privkey.pem", (OLD_KEY, NEW_KEY))):
                    try:
                        text = (folder / name).read_text()
                    except FileNotFoundError:
                        missing.append(name)
                        continue
                    reads[0] += 1
                    if text not in whole:
                        torn.append(text)
        poller = threading.Thread(target=poll)
        agent = self.run_agent(store)
        poller.start()
        try:
            self.next_requests(5)
        finally:
            stop.set()
            poller.join()
        self.assertEqual(missing, [], f"missing in {len(missing)} of {reads[0] + len(missing)} reads")
        self.assertEqual(torn, [])
        self.assertGreaterEqual(len([line for line in agent.lines if "updated one or more" in line]), 3)
        self.assertGreaterEqual(self.script_runs(agent), 3)

    def test_links_and_fifos_at_a_chain_are_not_read(self):
        store, outside = self.work / "store", self.work / "outside"
        outside.mkdir()
        (outside / "secret").write_text("root:x:0:0:root:/root:/bin/bash\n")
        put_pair(store / "good", OLD_CHAIN, OLD_KEY)
        (store / "linked").mkdir()
        (store / "linked" / "fullchain.pem").symlink_to(outside / "secret")
        (store / "fifo").mkdir()
        os.mkfifo(store / "fifo" / "fullchain.pem")  # no writer: opening it to read would wait for one
        self.run_agent(store)
        for listed in self.next_requests(3):
            self.assertEqual(listed["known_certs"], [{"name": "good", "fingerprint": fingerprint(OLD_CHAIN)}])


if __name__ == "__main__":
    unittest.main()
