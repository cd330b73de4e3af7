"""The browser tests' own network: a listener on a loopback port outside
takes that port from a run in the shared network, and not from a run that
entered its own (as root, and as another user through a user namespace)."""

import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The system's interpreter, which another user may run too.
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable

# Binds and listens on the port, then connects to itself: exit 0 when the
# port was free and the loopback works, 3 when the port was taken.
PROBE = r"""
import errno, socket, sys
sys.path.insert(0, sys.argv[1])
import private_network
if sys.argv[3] == "private" and not private_network.enter():
    sys.exit(77)
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[2])))
except OSError as e:
    sys.exit(3 if e.errno == errno.EADDRINUSE else 4)
s.listen()
socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10).close()
"""


def nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


class PrivateNetworkTest(unittest.TestCase):
    def setUp(self):
        self.taken = socket.socket()
        self.taken.bind(("127.0.0.1", 0))
        self.taken.listen()
        self.addCleanup(self.taken.close)
        self.port = self.taken.getsockname()[1]

    def probe(self, network, as_user=None):
        return subprocess.run([PYTHON, "-c", PROBE, HERE, str(self.port), network],
                              preexec_fn=as_user, timeout=60).returncode

    def test_the_port_is_ours_only_in_a_network_of_our_own(self):
        cases = [("shared", None, 3), ("private", None, 0)]
        if os.geteuid() == 0:
            cases.append(("private", nobody, 0))  # through a user namespace
        for network, user, expected in cases:
            with self.subTest(network=network, user=user.__name__ if user else "self"):
                code = self.probe(network, user)
                if code == 77:
                    self.skipTest("no private network to be had here as %s" % (user.__name__ if user else "self"))
                self.assertEqual(code, expected)


if __name__ == "__main__":
    unittest.main()
