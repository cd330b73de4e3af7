#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   scripts/test.sh            normal build (build/)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh tsan       ThreadSanitizer (build-tsan/)
#   scripts/test.sh clang      normal build with clang (build-clang/)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
case "$preset" in
  clang) scripts/deps.sh test fuzz ;;
  *) scripts/deps.sh test ;;
esac
cmake --workflow --preset "$preset" --fresh
