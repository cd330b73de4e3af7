#!/usr/bin/python3
"""Runs the named unittest cases (module.Class or module.Class.test) and
exits 77 when every one of them was skipped, so CTest reports a skip with
the reason instead of a pass. The cases run in a network of their own
(private_network.py) where one can be had; KIV_SHARED_NETWORK=1 keeps the
shared one."""

import os
import sys
import unittest

SKIPPED = 77


def main():
    sys.dont_write_bytecode = True  # nothing is written into the source tree
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import private_network

    # First of all: no thread, server or child may exist yet.
    if os.environ.get("KIV_SHARED_NETWORK") != "1":
        os.environ["KIV_PRIVATE_NETWORK"] = "1" if private_network.enter() else "0"
    suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
