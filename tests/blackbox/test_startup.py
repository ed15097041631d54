"""Start-up of the real binary: the version query, the required settings,
the start line and the environment file at /etc/tolv-agent/config.env.

Runs that start the agent happen in a private mount namespace whose /etc is
an overlay with a test-owned /etc/tolv-agent, so a file on this host can
neither help nor break them and the host's /etc is never written.
"""

import datetime
import os
import pathlib
import re
import socket
import tempfile
import unittest

from agent_harness import agent_env, namespace_problem, run_once, run_with_env_file
from wire_server import WireServer

PREFIX = r"(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) "
FATAL = re.compile("^" + PREFIX + "TOLV_URL and REPORTING_KEY are required\n$")
START = re.compile("^" + PREFIX + r"Starting tolv-agent v0\.1\.10 for (.*)\n")
VERSION = re.compile(r"^tolv-agent 0\.1\.10 \(commit: [0-9a-f]{7}\)\n$")


def assert_logs_in_zone(test, offset_hours, **run_args):
    """Runs the agent; its fatal line is dated within the run, in the zone offset_hours from UTC."""
    zone = datetime.timezone(datetime.timedelta(hours=offset_hours))
    began = datetime.datetime.now(zone).replace(tzinfo=None, microsecond=0)
    result = run_with_env_file(**run_args)
    ended = datetime.datetime.now(zone).replace(tzinfo=None)
    match = FATAL.match(result.stderr)
    test.assertIsNotNone(match, result.stderr)
    logged = datetime.datetime(*map(int, match.groups()))
    test.assertTrue(began <= logged <= ended, f"logged {logged}, run from {began} to {ended}")


class VersionTest(unittest.TestCase):
    def test_version_query_prints_and_exits_before_anything_else(self):
        with WireServer() as server:
            env = agent_env(TOLV_URL=server.url, REPORTING_KEY="k")
            for args in (["--version"], ["-v"], ["-v", "--ignored"], ["--version", "x"]):
                for settings in (agent_env(), env):
                    with self.subTest(args=args, settings=sorted(settings)):
                        result = run_once(args, settings)
                        self.assertEqual(result.returncode, 0)
                        self.assertRegex(result.stdout, VERSION)
                        self.assertEqual(result.stderr, "")
            self.assertEqual(server.recorded(), [])

    def test_other_arguments_mean_a_normal_start(self):
        for args in (["--Version"], ["-V"], ["--version=1"], ["version"], ["-v "],
                     ["x", "--version"], ["", "-v"]):
            with self.subTest(args=args):
                result = run_with_env_file(args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertRegex(result.stderr, FATAL)


class SettingsTest(unittest.TestCase):
    def test_missing_url_or_key_is_fatal_and_sends_nothing(self):
        with WireServer() as server:
            cases = [{"TOLV_URL": server.url}, {"REPORTING_KEY": "k"}, {},
                     {"TOLV_URL": server.url, "REPORTING_KEY": ""},
                     {"TOLV_URL": "", "REPORTING_KEY": "k"}]
            for settings in cases:
                with self.subTest(settings=settings):
                    result = run_with_env_file(env=agent_env(**settings))
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, "")
                    self.assertRegex(result.stderr, FATAL)
            self.assertEqual(server.recorded(), [])

    def test_start_line_names_version_and_host(self):
        with WireServer() as server:
            result = run_with_env_file(env=agent_env(TOLV_URL=server.url, REPORTING_KEY="k"), until=START)
        match = START.search(result.stderr)
        self.assertIsNotNone(match, result.stderr)
        self.assertEqual(match.start(), 0, result.stderr)
        self.assertEqual(match.group(7), socket.gethostname())

    def test_log_time_is_local_time(self):
        for tz, offset in (("UTC0", 0), ("<+14>-14", 14), ("<-0930>+9:30", -9.5)):
            with self.subTest(tz=tz):
                assert_logs_in_zone(self, offset, env=agent_env(TZ=tz))


@unittest.skipIf(namespace_problem(), "unshare -m is not permitted here (needs root): "
                                      "cannot give the agent its own /etc/tolv-agent")
class EnvFileTest(unittest.TestCase):
    def test_file_supplies_settings_unless_the_process_has_them(self):
        with WireServer() as server:
            url = server.url
            cases = [
                ("plain", f"TOLV_URL={url}\nREPORTING_KEY=k\n", {}, True),
                ("crlf and quotes", f"# settings\r\nTOLV_URL=\"{url}\"\r\nREPORTING_KEY='k\"\r\n",
                 {}, True),
                ("process key set but empty", "REPORTING_KEY=k\n",
                 {"TOLV_URL": url, "REPORTING_KEY": ""}, True),
                ("process values only", "", {"TOLV_URL": url, "REPORTING_KEY": "k"}, True),
                ("blanks around equals", f"TOLV_URL = {url}\nREPORTING_KEY=k\n", {}, False),
                ("export keyword", f"export TOLV_URL={url}\nREPORTING_KEY=k\n", {}, False),
                ("commented out", f"#TOLV_URL={url}\nREPORTING_KEY=k\n", {}, False),
                ("empty value", "TOLV_URL=\nREPORTING_KEY=k\n", {}, False),
            ]
            for name, content, settings, starts in cases:
                with self.subTest(name):
                    result = run_with_env_file(env=agent_env(**settings), env_file=content,
                                               until=START if starts else None)
                    if starts:
                        self.assertRegex(result.stderr, START)
                    else:
                        self.assertEqual(result.returncode, 1)
                        self.assertRegex(result.stderr, FATAL)

    def test_time_zone_from_the_file_dates_the_log(self):
        for content, settings, offset in (
                ("TZ=<+14>-14\n", {}, 14),
                ("TZ=<-0930>+9:30\n", {"TZ": ""}, -9.5),
                ("TZ=<+14>-14\n", {"TZ": "UTC0"}, 0)):
            with self.subTest(content=content, settings=settings):
                assert_logs_in_zone(self, offset, env=agent_env(**settings), env_file=content)

    def test_only_a_regular_file_of_at_most_one_mebibyte_is_read(self):
        with WireServer() as server, tempfile.TemporaryDirectory() as tmp:
            settings = f"TOLV_URL={server.url}\nREPORTING_KEY=k\n"
            regular = pathlib.Path(tmp, "regular.env")
            regular.write_text(settings)
            link = pathlib.Path(tmp, "link.env")
            link.symlink_to(regular)
            fifo = pathlib.Path(tmp, "fifo.env")
            os.mkfifo(fifo)  # nobody ever writes to it
            zero = pathlib.Path(tmp, "zero.env")
            zero.symlink_to("/dev/zero")
            large = pathlib.Path(tmp, "large.env")
            large.write_text(settings + "#" * (1 << 20))
            skipped = ("^" + PREFIX + "Skipping environment file /etc/tolv-agent/config.env: %s\n"
                       + START.pattern[1:])
            cases = [(link, START),
                     (fifo, re.compile(skipped % "not a regular file")),
                     (zero, re.compile(skipped % "not a regular file")),
                     (large, re.compile(skipped % "larger than 1 MiB"))]
            for env_file, want in cases:
                with self.subTest(env_file.name):
                    # The process supplies the settings a skipped file would have.
                    env = agent_env() if env_file is link else agent_env(TOLV_URL=server.url, REPORTING_KEY="k")
                    # A start that waits on the file never comes: the wait is the bound.
                    result = run_with_env_file(env=env, env_file=env_file, until=want)
                    self.assertRegex(result.stderr, want)

    def test_no_file_leaves_the_process_environment_alone(self):
        result = run_with_env_file(env=agent_env(REPORTING_KEY="k"), env_file=None)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, FATAL)


if __name__ == "__main__":
    unittest.main()
