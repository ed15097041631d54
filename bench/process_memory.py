"""Memory figures of a running process, read from /proc, shared by the footprint benchmarks."""

from pathlib import Path


def status_kib(pid):
    """VmRSS, VmHWM and RssAnon from /proc/PID/status, and Private (clean + dirty pages only this
    process maps) from smaps_rollup, all in KiB."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "VmHWM", "RssAnon"):
            values[key] = int(rest.split()[0])
    private = 0
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("Private_Clean", "Private_Dirty"):
            private += int(rest.split()[0])
    values["Private"] = private
    return values
