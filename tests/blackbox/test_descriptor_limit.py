"""The agent with almost no descriptors left: an exchange that cannot open its socket says so,
rather than that the server could not be reached."""

import resource
import unittest

from agent_harness import EMULATOR, EVENT_WAIT, SANITIZED, AgentTestCase


# Standard input, output and error and the stop descriptor: the agent starts and its loops run,
# but no socket can be opened.
DESCRIPTOR_LIMIT = 4


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


@unittest.skipIf(EMULATOR or SANITIZED, "the emulator and the sanitizers hold descriptors of their own")
class DescriptorLimitTest(AgentTestCase):
    def test_an_exchange_without_a_socket_names_the_descriptor_limit(self):
        agent = self.start_agent(preexec_fn=limit_descriptors)
        failed = agent.wait_for_line("Heartbeat 1 failed: ", EVENT_WAIT)
        self.assertIsNotNone(failed, agent.lines)
        self.assertTrue(failed.endswith(f'Post "{self.server.url}/api/v1/agent/heartbeat": '
                                        "open socket: too many open files"), failed)
        self.assertEqual([line for line in agent.lines if "connect to server" in line], [])


if __name__ == "__main__":
    unittest.main()
