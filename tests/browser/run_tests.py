#!/usr/bin/python3
"""Runs the named unittest cases (module.Class or module.Class.test) and
exits 77 when every one of them was skipped, so CTest reports a skip with
the reason instead of a pass."""

import os
import sys
import unittest

SKIPPED = 77


def main():
    sys.dont_write_bytecode = True  # nothing is written into the source tree
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
