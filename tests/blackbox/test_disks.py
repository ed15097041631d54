"""Disk figures seen from the server on fake hosts: a file system counts toward the disk it lives on
however it is stacked (a logical volume on a partition, a whole disk formatted without partitions),
and an lsblk too old for the PATH column still gives the disks. lsblk and df are fakes on PATH; the
server names every disk of the inventory for detail."""

import json
import shlex
import unittest

from agent_harness import EVENT_WAIT, HEARTBEAT_PATH, AgentTestCase, FakeTools

COLUMNS = "NAME,PATH,TYPE,SIZE,MODEL,SERIAL,TRAN,FSTYPE,MOUNTPOINT"
COLUMNS_WITHOUT_PATH = "NAME,TYPE,SIZE,MODEL,SERIAL,TRAN,FSTYPE,MOUNTPOINT"



def device(name, kind, size, fstype=None, mountpoint=None, children=None, path=None):
    entry = {"name": name, "path": path or f"/dev/{name}", "type": kind, "size": size, "model": None,
             "serial": None, "tran": None, "fstype": fstype, "mountpoint": mountpoint}
    if children is not None:
        entry["children"] = children
    return entry


# Ubuntu Server's default layout on sda (/ on ubuntu-vg/ubuntu-lv over sda3) and a cloud data
# volume vdb formatted whole.
LVM_AND_WHOLE_DISK = json.dumps({"blockdevices": [
    device("sda", "disk", 500107862016, children=[
        device("sda1", "part", 1127219200, "vfat", "/boot/efi"),
        device("sda2", "part", 2147483648, "ext4", "/boot"),
        device("sda3", "part", 496831062016, "LVM2_member", children=[
            device("ubuntu--vg-ubuntu--lv", "lvm", 107374182400, "ext4", "/",
                   path="/dev/mapper/ubuntu--vg-ubuntu--lv")])]),
    device("vdb", "disk", 107374182400, "ext4", "/data")]}, indent=3)

# RHEL 8's lsblk (util-linux 2.32): no PATH column, every value a string.
RHEL8_WITHOUT_PATH = """{
   "blockdevices": [
      {"name": "sda", "type": "disk", "size": "21474836480", "model": "VBOX HARDDISK   ", "serial": "VB2c1d3e4f", "tran": "sata", "fstype": null, "mountpoint": null,
         "children": [
            {"name": "sda1", "type": "part", "size": "1073741824", "model": null, "serial": null, "tran": null, "fstype": "xfs", "mountpoint": "/boot"},
            {"name": "sda2", "type": "part", "size": "20400046080", "model": null, "serial": null, "tran": null, "fstype": "LVM2_member", "mountpoint": null,
               "children": [
                  {"name": "rhel-root", "type": "lvm", "size": "18249416704", "model": null, "serial": null, "tran": null, "fstype": "xfs", "mountpoint": "/"},
                  {"name": "rhel-swap", "type": "lvm", "size": "2147483648", "model": null, "serial": null, "tran": null, "fstype": "swap", "mountpoint": "[SWAP]"}
               ]
            }
         ]
      }
   ]
}
"""

# Second lines of df -PB1 for each mount point (total, used); any other mount point fails.
DF_LINES = {
    "/boot/efi": "/dev/sda1 1124999168 6334464 1118664704 1% /boot/efi",
    "/boot": "/dev/sda2 2040373248 130396160 1788854272 7% /boot",
    "/": "/dev/mapper/root 105089261568 94580335411 5124370157 95% /",
    "/data": "/dev/vdb 105089261568 52544630784 47165378560 53% /data",
}


def fake_host(directory, lsblk_output, lsblk_refuses_path=False):
    tools = FakeTools(directory)
    (tools.dir / "lsblk.json").write_text(lsblk_output)
    refuse = ('case "$4" in *PATH*) echo "lsblk: unknown column: ${4#NAME,}" >&2; exit 1 ;; esac\n'
              if lsblk_refuses_path else "")
    tools.add_script("lsblk", refuse + f"exec /bin/cat {shlex.quote(str(tools.dir / 'lsblk.json'))}\n", record=True)
    cases = "".join(f"  {shlex.quote(mountpoint)}) echo {shlex.quote('Filesystem 1-blocks Used Available Capacity Mounted on')};"
                    f" echo {shlex.quote(line)} ;;\n" for mountpoint, line in DF_LINES.items())
    tools.add_script("df", f'case "$2" in\n{cases}  *) echo "df: $2: No such file" >&2; exit 1 ;;\nesac\n',
                     record=True)
    tools.add("smartctl", "smartctl 7.3 (fake)\nSMART overall-health self-assessment test result: PASSED\n")
    tools.add("uname", "6.1.0-fake\n")
    return tools


def figures(disk):
    return {"used": disk["used_bytes"], "total": disk["total_bytes"],
            "percent": round(disk["usage_percent"], 2),
            "partitions": [(p["path"], p["mountpoint"], p["used_bytes"], p["total_bytes"])
                           for p in disk["partitions"]]}


class DiskFiguresTest(AgentTestCase):
    """The development server names every disk of the inventory in its answer."""

    def measured_heartbeat(self, tools):
        self.start_agent(path=tools.dir)
        beats = self.server.wait_for(HEARTBEAT_PATH, 2, EVENT_WAIT)
        self.assertGreaterEqual(len(beats), 2, "the second heartbeat never arrived")
        return beats[1].payload

    def test_logical_volume_and_whole_disk_count_toward_their_disks(self):
        tools = fake_host(self.work / "bin", LVM_AND_WHOLE_DISK)
        beat = self.measured_heartbeat(tools)

        self.assertEqual([d["path"] for d in beat["inventory"]["disks"]], ["/dev/sda", "/dev/vdb"])
        disks = {d["device"]: figures(d) for d in beat["metrics"]["disks"]}
        self.assertEqual(disks, {
            "/dev/sda": {"used": 6334464 + 130396160 + 94580335411,
                         "total": 1124999168 + 2040373248 + 105089261568, "percent": 87.49,
                         "partitions": [("/dev/sda1", "/boot/efi", 6334464, 1124999168),
                                        ("/dev/sda2", "/boot", 130396160, 2040373248),
                                        ("/dev/sda3", "", 94580335411, 105089261568)]},
            "/dev/vdb": {"used": 52544630784, "total": 105089261568, "percent": 50.0,
                         "partitions": []},
        })
        self.assertEqual([c for c in tools.calls("lsblk") if c != ["-J", "-b", "-o", COLUMNS]], [])
        # One df per mounted file system of each measured disk.
        self.assertEqual([c for c in tools.calls("df")][:4],
                         [["-PB1", "/boot/efi"], ["-PB1", "/boot"], ["-PB1", "/"], ["-PB1", "/data"]])

    def test_lsblk_without_the_path_column_is_asked_again_without_it(self):
        tools = fake_host(self.work / "bin", RHEL8_WITHOUT_PATH, lsblk_refuses_path=True)
        beat = self.measured_heartbeat(tools)

        inventory = beat["inventory"]["disks"]
        self.assertEqual([(d["name"], d["path"], d["model"], d["size_bytes"]) for d in inventory],
                         [("sda", "/dev/sda", "VBOX HARDDISK", 21474836480)])
        (disk,) = beat["metrics"]["disks"]
        self.assertEqual(disk["device"], "/dev/sda")
        self.assertEqual(figures(disk)["partitions"],
                         [("/dev/sda1", "/boot", 130396160, 2040373248),
                          ("/dev/sda2", "", 94580335411, 105089261568)])
        self.assertEqual(tools.calls("smartctl")[0][-1], "/dev/sda")
        # Every lsblk run refused is followed by one without PATH.
        runs = [c[-1] for c in tools.calls("lsblk")]
        self.assertGreaterEqual(len(runs), 4)
        self.assertEqual(runs[:4], [COLUMNS, COLUMNS_WITHOUT_PATH] * 2)


if __name__ == "__main__":
    unittest.main()
