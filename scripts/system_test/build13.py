"""This tree built and tested inside the Debian 13 root, and Debian 13's lintian on the .deb."""

import os
import shutil
import time

from .common import CACHE, REPO, Fatal, run, say
from .roots import Overlay, build_root, nspawn_run


def build_on_13(deb):
    root = build_root()
    ccache = os.path.join(CACHE, "trixie-build-ccache")
    os.makedirs(ccache, exist_ok=True)
    overlay = Overlay(root)
    try:
        files = run(["git", "-C", REPO, "ls-files", "-co", "--exclude-standard", "-z"],
                    capture_output=True).stdout.split(b"\0")
        source = os.path.join(overlay.merged, "src/tolv-agent")
        for name in filter(None, (f.decode() for f in files)):
            if os.path.isfile(os.path.join(REPO, name)):
                os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
                shutil.copy2(os.path.join(REPO, name), os.path.join(source, name))
        binds = [f"--bind={ccache}:/var/cache/ccache", "--setenv=CCACHE_DIR=/var/cache/ccache",
                 f"--bind-ro={os.path.dirname(deb)}:/mnt/tolv-system-test"]

        def step(name, command):
            began = time.monotonic()
            if nspawn_run(overlay.merged, binds, command, check=False).returncode != 0:
                raise Fatal(f"Debian 13: {name} failed")
            say(f"13: {name}: passed in {time.monotonic() - began:.0f}s")

        say(f"13: Debian 13's lintian on {os.path.basename(deb)}")
        step("lintian", f"lintian --version && lintian --fail-on error /mnt/tolv-system-test/{os.path.basename(deb)}")
        tools = nspawn_run(overlay.merged, binds, "g++ --version | head -n 1; curl-config --version",
                           capture_output=True, text=True).stdout.strip().replace("\n", "; ")
        say(f"13: building the tree with {tools}")
        step("build", "cd /src/tolv-agent && cmake -S . -B /build -G Ninja -DTOLV_WERROR=ON -DTOLV_BUILD_TESTS=ON "
             "-DTOLV_LTO=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null && nice cmake --build /build -j2")
        step("unit and black-box suites", "cd /build && ctest --output-on-failure -j2")
    finally:
        overlay.remove()
