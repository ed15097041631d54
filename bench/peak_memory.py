#!/usr/bin/env python3
"""The agent's peak memory (VmHWM) when its largest bounded inputs arrive, to size the unit's
MemoryHigh= and MemoryMax=: at rest, a tool that prints without end (cut at 16 MiB), an lsblk
listing and a systemctl unit listing just under 16 MiB, and certificate answers of 4,096 certificates of real size and one just
under the answer bound. Each case runs a fresh agent against the development server with fake tools;
the store lives on /dev/shm so that flushing 4,096 folders is quick. Prints figures only.

Usage: bench/peak_memory.py [--cases idle,endless-tool,big-lsblk,big-units,certs-real,certs-bound]"""

import argparse
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "blackbox"))
sys.path.insert(0, str(HERE))
from agent_harness import CERTS_PATH, CURRENT_PATH, HEARTBEAT_PATH, Agent, FakeTools, answer_once, start_server  # noqa: E402
from process_memory import status_kib  # noqa: E402

CERTS = 4096
ANSWER_BOUND = 64 << 20


def pem(kind, body_bytes):
    """A PEM block of about body_bytes of base64 in 64-character lines."""
    line = "A" * 64
    lines = [line] * (body_bytes // 64)
    return f"-----BEGIN {kind}-----\n" + "\n".join(lines) + f"\n-----END {kind}-----\n"


def cert_answer(chain_bytes, key_bytes):
    # A chain of leaf and intermediate, an RSA key: each entry its own text, as real ones are.
    certs = []
    for i in range(CERTS):
        chain = pem("CERTIFICATE", chain_bytes // 2) + pem("CERTIFICATE", chain_bytes // 2)
        chain = chain.replace("AAAA", f"{i:04d}", 1)
        certs.append({"name": f"site-{i:04d}.example.com", "fullchain_pem": chain,
                      "privkey_pem": pem("PRIVATE KEY", key_bytes).replace("AAAA", f"{i:04d}", 1),
                      "fingerprint": "0" * 64, "updated_at": "2027-01-01T00:00:00Z"})
    return {"certs": certs, "remove_certs": [], "post_issue_script": "", "updates_available": True}


def big_lsblk(limit):
    devices, size = [], 0
    while size < limit - 400:
        entry = {"name": f"sd{len(devices)}", "path": f"/dev/sd{len(devices)}", "type": "disk",
                 "size": 1000, "model": "M" * 40, "serial": "S" * 20, "tran": "sata", "mountpoint": None}
        size += len(json.dumps(entry)) + 2
        devices.append(entry)
    return json.dumps({"blockdevices": devices})


def run_case(name, work):
    server = start_server()
    tools = FakeTools(work / "bin")
    tools.add("df", "")
    tools.add("uname", "6.1.0-fake\n")
    tools.add("lsblk", '{"blockdevices": []}')
    (tools.dir / "bash").symlink_to(shutil.which("bash"))
    store = Path(tempfile.mkdtemp(prefix="tolv-peak.", dir="/dev/shm"))
    detail = ""
    if name == "endless-tool":
        (tools.dir / "lsblk").write_text("#!/bin/sh\nexec /usr/bin/yes aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n")
    elif name == "big-lsblk":
        (tools.dir / "lsblk.out").write_text(big_lsblk((16 << 20) - 4096))
        detail = f"{(tools.dir / 'lsblk.out').stat().st_size / 2**20:.1f} MiB of JSON"
    elif name == "big-units":
        line = "unit-{:06d}.service loaded active running A unit with a description of common length\n"
        count = ((16 << 20) - 4096) // len(line.format(0))
        tools.add("systemctl", "".join(line.format(i) for i in range(count)))
        detail = f"{count} units, {(tools.dir / 'systemctl.out').stat().st_size / 2**20:.1f} MiB per listing"
    elif name.startswith("certs"):
        # Real: a 2-certificate RSA-2048 chain (about 3.6 KB) and an RSA-4096 key (3.2 KB).
        chain, key = (3600, 3200) if name == "certs-real" else (9000, 6000)
        answer = cert_answer(chain, key)
        body = json.dumps(answer).encode()
        while name == "certs-bound" and len(body) > ANSWER_BOUND - 4096:
            chain -= 64
            answer = cert_answer(chain, key)
            body = json.dumps(answer).encode()
        detail = f"{CERTS} certificates, answer {len(body) / 2**20:.1f} MiB"
        server.hooks[CERTS_PATH] = answer_once(answer)
    agent = Agent(server, env={"CERT_SYNC_DIR": str(store / "certs"), "CERT_SYNC_INTERVAL_SECONDS": "3600"},
                  path=tools.dir).start()
    try:
        if name.startswith("certs"):
            done = agent.wait_for_line("Certificate sync", 600)
            detail += f"; {done.split(' ', 2)[2] if done else 'no sync line'}"
        elif name == "big-units":
            server.wait_for(CURRENT_PATH, 1, 300)
        else:
            server.wait_for(HEARTBEAT_PATH, 4, 120)
            if name == "endless-tool":
                line = agent.wait_for_line("lsblk", 5)
                detail = line.split(" ", 2)[2] if line else "no lsblk line"
        time.sleep(0.5)
        kib = status_kib(agent.proc.pid)
        print(f"{name:13s} VmHWM {kib['VmHWM'] / 1024:6.1f} MiB  VmRSS after {kib['VmRSS'] / 1024:6.1f} MiB  {detail}",
              flush=True)
    finally:
        agent.stop()
        server.stop()
        shutil.rmtree(store, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", default="idle,endless-tool,big-lsblk,big-units,certs-real,certs-bound")
    args = parser.parse_args()
    for name in args.cases.split(","):
        with tempfile.TemporaryDirectory() as work:
            run_case(name, Path(work))


if __name__ == "__main__":
    main()
