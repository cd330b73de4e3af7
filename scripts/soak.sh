#!/usr/bin/env bash
# The soak, fault and abuse campaign over the whole plug-in: kivhost under
# Xvfb with the built plug-in, the reference engine and loopback servers
# (tests/soak). Builds what it needs for each build it is given and runs:
#   - the soak: a page of 20 instances in rounds of random starts, stops,
#     script writes, resizes and destroys, for the chosen time;
#   - the fault table: engine and download-server faults, in the core and
#     through kivhost, each while other instances are destroyed;
#   - the abuse cases: hostile page values, a planted log link, an engine
#     directory of others.
#
#   scripts/soak.sh [--short | --long | --seconds N] [default] [asan] [tsan]
#
# --short soaks 45 s per build (CI runs it), --long 600 s; the default is
# 120 s. Without builds named it runs default, asan and tsan. The figures go
# to build*/soak-report.txt. It uses the plug-in's end-to-end copy, whose
# engine download comes from 127.0.0.1:28391, so that port must be free.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=120
presets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --short) seconds=45 ;;
    --long) seconds=600 ;;
    --seconds) seconds="$2"; shift ;;
    default|asan|tsan) presets+=("$1") ;;
    *) echo "usage: scripts/soak.sh [--short|--long|--seconds N] [default] [asan] [tsan]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)
scripts/deps.sh test

status=0
for preset in "${presets[@]}"; do
  dir=build
  [ "$preset" = default ] || dir="build-$preset"
  echo "== $preset: building the campaign"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target soak_tests
  report="$dir/soak-report.txt"
  rm -f "$report"
  echo "== $preset: soak ${seconds}s, fault table, abuse"
  start=$(date +%s)
  # Sanitizer reports end the process that has them; the campaign also reads
  # every host's log for them.
  if env KIV_SOAK_SECONDS="$seconds" KIV_SOAK_REPORT="$(pwd)/$report" \
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
      "$dir/tests/soak/soak_tests" --gtest_color=no >"$dir/soak.log" 2>&1; then
    echo "== $preset: passed in $(( $(date +%s) - start ))s"
  else
    echo "== $preset: FAILED (see $dir/soak.log)" >&2
    grep -E '^\[  FAILED  \]|Failure' "$dir/soak.log" | head -n 40 >&2 || true
    echo "== $preset: last lines of $dir/soak.log" >&2
    tail -n 60 "$dir/soak.log" >&2
    status=1
  fi
  echo "soak.preset $preset" >>"$report"
  echo "campaign.seconds $(( $(date +%s) - start ))" >>"$report"
  grep -E '^(soak\.|campaign\.)' "$report" || true
done
exit $status
