"""The system test's parts: common (output, waits), roots (cached Debian roots and overlays of them),
container (a root booted under its own systemd), packages (what is installed, and its upgrade), tls
(a test CA and a TLS front for the development server) and checklist (the checks on one boot)."""
