"""The certificate sync under the faults a field host meets: one certificate the store cannot take
among others, the agent killed or a step failing after the new pair is in place, a script that cannot
start or is cut short by a stop, a slow disk during a stop, and leftovers of an update that someone
else has changed since (a deleted second name, a link, a FIFO or a directory at an update's names).
Faults come from strace, which traces the real agent."""

import os
import shutil
import signal
import subprocess
import unittest
from pathlib import Path

from agent_harness import (EMULATOR, EVENT_WAIT, NEW_CHAIN, NEW_KEY, NO_UPDATES, OLD_CHAIN, OLD_KEY, SCRIPT, SCRIPT_RAN,
                           StoreTestCase, answer_with, fingerprint, namespace_prefix, namespace_problem, pair_in,
                           put_pair, wait_until)

DUE_LINE = "Certificate sync runs the post-issue script still due from an earlier cycle"
UPDATED = "Certificate sync updated one or more certificates"
DUE_MARK = ".post-issue-script.tolv-due"


class CertFaultsTest(StoreTestCase):
    def due_script_runs_once_at_the_next_start(self, store):
        """The agent started afresh on store, once it has run the script an earlier one left due and
        cleared the mark."""
        self.answer = dict(NO_UPDATES, post_issue_script=SCRIPT)
        agent = self.run_agent(store)
        self.logged(agent, SCRIPT_RAN)
        self.next_requests(2)
        self.assertEqual(self.count(agent, SCRIPT_RAN), 1)
        self.assertFalse((store / DUE_MARK).exists())
        return agent

    def test_a_certificate_the_store_cannot_take_holds_up_none_of_the_others(self):
        store, outside = self.work / "store", self.work / "outside"
        outside.mkdir()
        (outside / "target.pem").write_text("not the store's")
        (store / "web5").mkdir(parents=True)
        (store / "web5" / "fullchain.pem").symlink_to(outside / "target.pem")
        (store / "web6" / "privkey.pem").mkdir(parents=True)
        self.answer = answer_with(("alpha", NEW_CHAIN, NEW_KEY), ("web5", NEW_CHAIN, NEW_KEY),
                                  ("web6", NEW_CHAIN, NEW_KEY), ("zulu", NEW_CHAIN, NEW_KEY))
        agent = self.run_agent(store)
        failure = self.logged(agent, "Certificate sync failed:")
        self.answer = NO_UPDATES
        self.assertTrue(failure.endswith(
            f" Certificate sync failed: open {store}/web5/fullchain.pem: too many levels of symbolic links; "
            f"open {store}/web6/privkey.pem: is a directory"), failure)
        for name in ("alpha", "zulu"):
            self.assertEqual(pair_in(store / name), (NEW_CHAIN, NEW_KEY), name)
            self.assertEqual(sorted(os.listdir(store / name)), ["fullchain.pem", "privkey.pem"])
        self.assertEqual(self.count(agent, SCRIPT_RAN), 1)
        self.assertLess(agent.lines.index(next(line for line in agent.lines if SCRIPT_RAN in line)),
                        agent.lines.index(failure))
        self.assertEqual((outside / "target.pem").read_text(), "not the store's")
        self.assertFalse((store / DUE_MARK).exists())
        listed, = self.next_requests(1)
        self.assertEqual([c["name"] for c in listed["known_certs"]], ["alpha", "zulu"])

    def test_a_script_due_when_the_agent_was_killed_after_both_renames_runs_at_the_next_start(self):
        # One update of a held pair flushes its folder twice: once the old files have second names,
        # and once both renames are done; the first unlinkat in the folder removes what the update
        # leaves once the pair is in place.
        for killed_at in ("fsync:signal=SIGKILL:when=2", "unlinkat:signal=SIGKILL:when=1"):
            with self.subTest(killed_at=killed_at):
                store = self.work / f"killed-{killed_at.split(':')[0]}"
                put_pair(store / "site", OLD_CHAIN, OLD_KEY)
                self.answer = answer_with(("site", NEW_CHAIN, NEW_KEY))
                killed = self.traced_agent(store, ["-e", "trace=fsync,unlinkat", "-P", str(store / "site"),
                                                   f"--inject={killed_at}"])
                killed.proc.wait(timeout=EVENT_WAIT)
                self.assertEqual(pair_in(store / "site"), (NEW_CHAIN, NEW_KEY))
                self.assertEqual(self.count(killed, SCRIPT_RAN), 0)
                self.assertTrue((store / DUE_MARK).is_file())

                agent = self.due_script_runs_once_at_the_next_start(store)
                self.assertIsNotNone(agent.wait_for_line(DUE_LINE, 0))
                self.assertEqual(pair_in(store / "site"), (NEW_CHAIN, NEW_KEY))
                self.assertEqual(sorted(os.listdir(store / "site")), ["fullchain.pem", "privkey.pem"])
                agent.stop()

    def test_a_failing_flush_after_both_renames_does_not_fail_the_update(self):
        store = self.work / "store"
        put_pair(store / "site", OLD_CHAIN, OLD_KEY)
        self.answer = answer_with(("site", NEW_CHAIN, NEW_KEY))
        # The folder's second flush is the one after both renames.
        agent = self.traced_agent(store, ["-e", "trace=fsync", "-P", str(store / "site"),
                                          "--inject=fsync:error=EIO:when=2"])
        self.logged(agent, UPDATED)
        self.answer = NO_UPDATES
        self.assertEqual(self.count(agent, "Certificate sync failed"), 0, agent.lines)
        self.assertEqual(self.count(agent, SCRIPT_RAN), 1)
        self.assertEqual(pair_in(store / "site"), (NEW_CHAIN, NEW_KEY))
        listed, = self.next_requests(1)
        self.assertEqual([c["name"] for c in listed["known_certs"]], ["site"])
        self.assertEqual(sorted(os.listdir(store / "site")), ["fullchain.pem", "privkey.pem"])
        self.assertFalse((store / DUE_MARK).exists())

    @unittest.skipIf(EMULATOR, "qemu-user runs the clone that starts a program as a plain fork: a script "
                               "that cannot start shows as one that ran and exited with 127")
    def test_a_script_that_could_not_start_runs_at_the_next_cycle_that_can(self):
        store = self.work / "store"
        self.answer = answer_with(("site", NEW_CHAIN, NEW_KEY))
        no_bash = self.run_agent(store, env={"PATH": str(self.work / "empty")})
        failure = self.logged(no_bash, "Certificate sync failed:")
        self.assertIn("certificate post-issue script failed: exec bash:", failure)
        self.assertEqual(pair_in(store / "site"), (NEW_CHAIN, NEW_KEY))
        no_bash.stop()
        self.assertTrue((store / DUE_MARK).is_file())

        agent = self.due_script_runs_once_at_the_next_start(store)
        self.assertIsNotNone(agent.wait_for_line(DUE_LINE, 0))
        self.assertEqual(self.count(agent, "Certificate sync failed"), 0)

    def test_a_script_cut_short_by_the_stop_runs_at_the_next_start(self):
        store = self.work / "store"
        started = self.work / "started"
        self.answer = answer_with(("site", NEW_CHAIN, NEW_KEY), script=f"touch {started}; sleep 1000")
        agent = self.run_agent(store, env={"TOLV_SCRIPT_STOP_GRACE_MS": "300"})
        self.assertTrue(wait_until(started.exists), "the script never started")
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(timeout=EVENT_WAIT), 0)
        self.assertIsNotNone(agent.wait_for_line("Certificate post-issue script ended: the agent is stopping", EVENT_WAIT))
        self.assertTrue((store / DUE_MARK).is_file())

        self.due_script_runs_once_at_the_next_start(store)

    def test_the_stop_on_a_slow_store_finishes_the_certificate_in_hand_and_its_script(self):
        store = self.work / "store"
        names = [f"site{i:03}" for i in range(300)]
        texts = {name: (f"{NEW_CHAIN}{name}\n", f"{NEW_KEY}{name}\n") for name in names}
        self.answer = answer_with(*[(name, *texts[name]) for name in names])
        # Every flush takes 200 ms: the whole answer would take minutes.
        agent = self.traced_agent(store, ["-e", "trace=fsync", "--inject=fsync:delay_exit=200000"])
        wait_until(lambda: pair_in(store / names[0]) == texts[names[0]])
        self.assertEqual(pair_in(store / names[0]), texts[names[0]], "no certificate was written")
        os.kill(self.agent_pid(agent), signal.SIGTERM)
        self.assertEqual(agent.proc.wait(timeout=EVENT_WAIT), 0, agent.lines[-8:])
        agent.wait_for_line("Stopping on SIGTERM", EVENT_WAIT)
        written = [name for name in names if (store / name).exists()]
        self.assertLess(len(written), len(names))
        for name in written:
            self.assertEqual(pair_in(store / name), texts[name], name)
            self.assertEqual(sorted(os.listdir(store / name)), ["fullchain.pem", "privkey.pem"], name)
        self.assertEqual(self.count(agent, SCRIPT_RAN), 1, agent.lines[-8:])
        self.assertEqual(self.count(agent, "left the rest of the answer for the next start"), 1)
        self.assertEqual(self.count(agent, UPDATED), 1)
        self.assertFalse((store / DUE_MARK).exists())

    def test_leftovers_someone_else_changed_are_repaired_without_losing_a_live_file(self):
        outside = self.work / "outside"
        outside.mkdir()
        (outside / "planted.pem").write_text("not the store's")

        def key_second_name_deleted(folder):
            os.link(folder / "fullchain.pem", folder / ".fullchain.pem.tolv-old")
            (folder / ".fullchain.pem.tolv-new").write_text(NEW_CHAIN)

        def link_at_chain_second_name_chain_placed(folder):
            os.link(folder / "privkey.pem", folder / ".privkey.pem.tolv-old")
            (folder / ".privkey.pem.tolv-new").write_text(NEW_KEY)
            (folder / "fullchain.pem").write_text(NEW_CHAIN)
            (folder / ".fullchain.pem.tolv-old").symlink_to(outside / "planted.pem")

        def fifo_at_chain_new_name(folder):
            os.link(folder / "fullchain.pem", folder / ".fullchain.pem.tolv-old")
            os.mkfifo(folder / ".fullchain.pem.tolv-new")

        def directory_at_key_second_name(folder):
            (folder / ".privkey.pem.tolv-old").mkdir()
            (folder / ".privkey.pem.tolv-old" / "inside").write_text("x")

        def link_at_key_new_name_chain_placed(folder):
            os.link(folder / "fullchain.pem", folder / ".fullchain.pem.tolv-old")
            os.link(folder / "privkey.pem", folder / ".privkey.pem.tolv-old")
            (folder / "fullchain.pem").unlink()
            (folder / "fullchain.pem").write_text(NEW_CHAIN)
            (folder / ".privkey.pem.tolv-new").symlink_to(outside / "planted.pem")

        # (shape, pair after the repair, whether a file a reader sees changed)
        shapes = [(key_second_name_deleted, (OLD_CHAIN, OLD_KEY), False),
                  (link_at_chain_second_name_chain_placed, (NEW_CHAIN, NEW_KEY), True),
                  (fifo_at_chain_new_name, (OLD_CHAIN, OLD_KEY), False),
                  (directory_at_key_second_name, (OLD_CHAIN, OLD_KEY), False),
                  (link_at_key_new_name_chain_placed, (OLD_CHAIN, OLD_KEY), True)]
        self.answer = dict(NO_UPDATES, post_issue_script=SCRIPT)
        for shape, after, changed in shapes:
            with self.subTest(shape.__name__):
                store = self.work / shape.__name__
                folder = store / "site"
                put_pair(folder, OLD_CHAIN, OLD_KEY)
                shape(folder)
                agent = self.run_agent(store)
                listed, _ = self.next_requests(2)
                self.assertEqual(pair_in(folder), after)
                self.assertEqual(sorted(os.listdir(folder)), ["fullchain.pem", "privkey.pem"])
                self.assertEqual(listed["known_certs"],
                                 [{"name": "site", "fingerprint": fingerprint(after[0])}])
                self.assertEqual(self.count(agent, SCRIPT_RAN), 1 if changed else 0)
                self.assertEqual((outside / "planted.pem").read_text(), "not the store's")
                self.assertEqual(sorted(os.listdir(outside)), ["planted.pem"])
                agent.stop()

        # A folder whose key is gone is not held, so the server sends the pair again.
        store = self.work / "key-gone"
        put_pair(store / "site", OLD_CHAIN, OLD_KEY)
        (store / "site" / "privkey.pem").unlink()
        self.run_agent(store)
        listed, = self.next_requests(1)
        self.assertEqual(listed["known_certs"], [])


    def vfat_agent(self, name, options):
        """The agent on a store in a fresh vfat image mounted through FUSE with options, in a private
        mount namespace, and the store's path as the agent sees it."""
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        if not (shutil.which("mkfs.vfat") and shutil.which("fusefat") and os.path.exists("/dev/fuse")):
            self.skipTest("mkfs.vfat, fusefat or /dev/fuse is missing")
        image, mount_point, daemon = self.work / f"{name}.img", self.work / name, self.work / f"{name}.pid"
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.vfat", str(image)], check=True, capture_output=True)
        mount_point.mkdir()
        store = mount_point / "store"
        prefix = namespace_prefix('mount --make-rprivate /\n'
                                  '{ fusefat -f -o "$4" "$1" "$2" >/dev/null 2>&1 & echo $! > "$3"; }\n'
                                  'for i in $(seq 600); do grep -q " $2 " /proc/self/mounts && break; sleep 0.1; done',
                                  image, mount_point, daemon, options)
        agent = self.run_agent(store, prefix)
        self.addCleanup(lambda: daemon.exists() and os.kill(int(daemon.read_text()), signal.SIGTERM))
        return agent, Path(f"/proc/{agent.proc.pid}/root") / store.relative_to("/")

    def test_a_vfat_store_through_fuse_keeps_its_key_to_the_owner_across_updates(self):
        # The kernel's own vfat is not on every machine; fusefat reads and writes the same image.
        # It makes new files 0700 and has neither links nor chmod.
        self.answer = answer_with(("site", OLD_CHAIN, OLD_KEY))
        agent, seen = self.vfat_agent("vfat", "rw+")
        self.logged(agent, UPDATED)
        self.assertEqual(pair_in(seen / "site"), (OLD_CHAIN, OLD_KEY))

        # The update replaces files that exist.
        self.answer = answer_with(("site", NEW_CHAIN, NEW_KEY))
        self.logged(agent, UPDATED, after=len(agent.lines))
        self.answer = NO_UPDATES
        self.assertEqual(pair_in(seen / "site"), (NEW_CHAIN, NEW_KEY))
        self.assertEqual(sorted(os.listdir(seen / "site")), ["fullchain.pem", "privkey.pem"])
        self.assertEqual(os.stat(seen / "site" / "privkey.pem").st_mode & 0o077, 0)
        self.assertEqual(self.count(agent, "Certificate sync failed"), 0, agent.lines)
        self.assertEqual(self.count(agent, SCRIPT_RAN), 2)

    def test_a_store_that_would_leave_the_key_readable_by_others_is_refused(self):
        # Mounted so that every file reads as 0755, which chmod cannot change.
        self.answer = answer_with(("site", NEW_CHAIN, NEW_KEY))
        agent, seen = self.vfat_agent("open-vfat", "rw+,umask=0022")
        failure = self.logged(agent, "Certificate sync failed:")
        self.answer = NO_UPDATES
        self.assertIn("/site/privkey.pem: function not implemented (the file would stay open to other users)",
                      failure)
        self.assertFalse((seen / "site" / "privkey.pem").exists())
        self.assertEqual(sorted(os.listdir(seen / "site")), [])
        self.assertEqual(self.count(agent, SCRIPT_RAN), 0)


if __name__ == "__main__":
    unittest.main()
