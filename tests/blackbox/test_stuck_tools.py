"""Tools stuck in the kernel: a FUSE file system that never answers a read puts every process
reading its one file in D state, where SIGKILL cannot end it (a dead iSCSI, NBD or NFS mount does
the same). Fake lsblk and uname read that file (lsblk itself, uname through a child): the agent
must leave one stuck process of each, not one per heartbeat, keep its heartbeat going, and say
once which tool is stuck."""

import errno
import os
import select
import struct
import subprocess
import threading
import time
import unittest
from pathlib import Path

from agent_harness import (EMULATOR, EVENT_WAIT, HEARTBEAT_PATH, AgentTestCase, FakeTools, namespace_prefix,
                           namespace_problem, wait_until)


# The kernel's FUSE protocol (linux/fuse.h), only what one read-only file needs.
LOOKUP, FORGET, GETATTR, OPEN, READ, INIT, INTERRUPT, BATCH_FORGET = 1, 2, 3, 14, 15, 26, 36, 42
IN_HEADER = struct.Struct("<IIQQIIIHH")   # len, opcode, unique, nodeid, uid, gid, pid, extlen, pad
OUT_HEADER = struct.Struct("<IiQ")        # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")  # ino, size, blocks, a/m/ctime, their nsec, mode, nlink,
#                                            uid, gid, rdev, blksize, flags
FOPEN_DIRECT_IO = 1  # every read goes to the server, none is served from the page cache
ROOT, FILE = 1, 2
FILE_NAME = "stuck"


def attr(node):
    if node == ROOT:
        return ATTR.pack(ROOT, 0, 0, 0, 0, 0, 0, 0, 0, 0o040755, 2, 0, 0, 0, 4096, 0)
    return ATTR.pack(FILE, 4096, 8, 0, 0, 0, 0, 0, 0, 0o100644, 1, 0, 0, 0, 4096, 0)


class NeverReadingFuse:
    """A FUSE server on /dev/fuse in a thread of this process: it answers INIT, LOOKUP of one file,
    GETATTR and OPEN, and never answers READ (nor INTERRUPT), so a reader waits for ever, killed
    or not. The connection ends when it is aborted or the device is closed."""

    def __init__(self):
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        self.reads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _reply(self, unique, payload=b"", error=0):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)
        except OSError:
            pass  # the request was interrupted or the connection is gone

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self.fd], [], [], 0.2)[0]:
                continue
            try:
                request = os.read(self.fd, 1 << 17)
            except OSError as e:
                if e.errno == errno.EPERM:  # not mounted yet: the device is not a connection
                    time.sleep(0.05)
                    continue
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV: aborted or unmounted
            _, opcode, unique, node, *_ = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:]
            if opcode == INIT:
                major, minor = struct.unpack_from("<II", body)
                # major, minor, max_readahead, flags, max_background, congestion_threshold,
                # max_write, time_gran, max_pages, map_alignment, flags2, unused[7]
                self._reply(unique, struct.pack("<IIIIHHIIHHI7I", major, minor, 0, 0, 0, 0, 4096, 1,
                                                0, 0, 0, *[0] * 7))
            elif opcode == LOOKUP:
                if node == ROOT and body.split(b"\0")[0].decode() == FILE_NAME:
                    self._reply(unique, struct.pack("<QQQQII", FILE, 0, 3600, 3600, 0, 0) + attr(FILE))
                else:
                    self._reply(unique, error=errno.ENOENT)
            elif opcode == GETATTR:
                self._reply(unique, struct.pack("<QII", 3600, 0, 0) + attr(node))
            elif opcode == OPEN:
                self._reply(unique, struct.pack("<QII", 1, FOPEN_DIRECT_IO, 0))
            elif opcode == READ:
                self.reads += 1  # never answered
            elif opcode in (FORGET, BATCH_FORGET, INTERRUPT):
                pass  # these take no answer; an interrupted read stays unanswered
            else:
                self._reply(unique, error=errno.ENOSYS)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        os.close(self.fd)


def fuse_problem():
    if os.geteuid() != 0:
        return "mounting a FUSE file system in a private mount namespace needs root"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse does not exist (no FUSE in this kernel or container)"
    if namespace_problem():
        return namespace_problem()
    if EMULATOR:
        return "the stuck tools must be children of the agent, not of qemu-user"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        return f"/dev/fuse cannot be opened: {e.strerror}"
    return None


def abort_connection(connection):
    """Ends every request of the FUSE connection (readers get ENOTCONN and die of the SIGKILL
    they hold), through fusectl, mounted for this in a private namespace when the host has not."""
    abort = f"/sys/fs/fuse/connections/{connection}/abort"
    script = ("grep -q ' /sys/fs/fuse/connections ' /proc/mounts || "
              "mount -t fusectl fusectl /sys/fs/fuse/connections\n"
              f"echo 1 > {abort}")
    subprocess.run(namespace_prefix(script) + ["/bin/true"], capture_output=True, timeout=60)


def processes_reading(path):
    """Pids of the processes whose command line names path."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if path.encode() in Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0"):
                found.append(int(pid))
        except OSError:
            pass
    return found


@unittest.skipIf(fuse_problem(), fuse_problem())
class StuckToolTest(AgentTestCase):
    def test_a_tool_stuck_in_the_kernel_runs_once_and_the_heartbeat_goes_on(self):
        mountpoint = self.work / "mnt"
        mountpoint.mkdir()
        stuck_file = str(mountpoint / FILE_NAME)
        tools = FakeTools(self.work / "tools")
        # lsblk itself sits in the kernel, as a real one probing a dead device does; uname leaves
        # a process of its own there, which outlives it.
        for name, command in (("lsblk", "exec /bin/cat"), ("uname", "/bin/cat")):
            tools.add_script(name, f"{command} {stuck_file}\n")

        server = self.server
        fuse = NeverReadingFuse()
        self.addCleanup(fuse.close)
        # -i: mount.fuse, where installed, would take the source for a program to run. The agent
        # itself does not get the device.
        mount = (f"mount -i -t fuse -o fd={fuse.fd},rootmode=40000,user_id=0,group_id=0 tolv-stuck \"$1\"\n"
                 f"exec {fuse.fd}<&-")
        agent = self.start_agent({"HEARTBEAT_INTERVAL_SECONDS": "1", "TOLV_TOOL_TIME_LIMIT_MS": "300"}, tools.dir,
                                 namespace_prefix(mount, mountpoint), pass_fds=(fuse.fd,))

        def connection():
            """The FUSE connection's number (its device minor), read without asking the file
            system anything: a request that is never answered would hang this test."""
            try:
                for line in Path(f"/proc/{agent.proc.pid}/mountinfo").read_text().splitlines():
                    fields = line.split()
                    if fields[4] == str(mountpoint) and "tolv-stuck" in fields:
                        return int(fields[2].split(":")[1])
            except OSError:
                pass
            return None
        self.assertTrue(wait_until(connection, EVENT_WAIT), "the FUSE file system was never mounted")
        number = connection()

        def release_stuck():
            abort_connection(number)
            self.assertTrue(wait_until(lambda: not processes_reading(stuck_file), EVENT_WAIT),
                            "stuck processes outlived the end of their FUSE connection")
        self.addCleanup(release_stuck)

        first = agent.wait_for_line("Tool stuck: lsblk", EVENT_WAIT)
        self.assertIsNotNone(first, agent.lines)
        self.assertIsNotNone(agent.wait_for_line("Tool stuck: uname", EVENT_WAIT), agent.lines)
        seen = len(server.requests_on(HEARTBEAT_PATH))
        counts = []
        for n in range(1, 9):
            got = server.wait_for(HEARTBEAT_PATH, seen + n, EVENT_WAIT)
            self.assertGreaterEqual(len(got), seen + n, "the heartbeat stopped")
            counts.append(len(processes_reading(stuck_file)))
        self.assertEqual(counts, [2] * 8, "one stuck lsblk and one stuck uname, never more")
        last = server.requests_on(HEARTBEAT_PATH)[-1].payload
        self.assertEqual(last["system"]["kernel_version"], "", "a stuck uname gives no kernel release")
        self.assertFalse(last["inventory"]["disks"], "a stuck lsblk gives no disks")
        stuck_lines = [line for line in agent.lines if "Tool stuck:" in line]
        self.assertEqual(len(stuck_lines), 2, stuck_lines)
        self.assertIn("Tool stuck: lsblk -J -b -o", stuck_lines[0] + stuck_lines[1])
        self.assertIn("did not end when killed; it is not run again until it has ended", stuck_lines[0])

        # Once the connection dies the stuck runs end, are reaped, and the tools run again.
        abort_connection(number)
        self.assertTrue(wait_until(lambda: not processes_reading(stuck_file), EVENT_WAIT),
                        "the stuck processes did not end with their FUSE connection")
        self.assertIsNotNone(agent.wait_for_line("Tool no longer stuck: lsblk", EVENT_WAIT), agent.lines)
        self.assertIsNotNone(agent.wait_for_line("Tool no longer stuck: uname", EVENT_WAIT), agent.lines)
        agent.stop()
        self.assertGreaterEqual(fuse.reads, 2)


if __name__ == "__main__":
    unittest.main()
