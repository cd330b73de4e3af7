#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# bounded time from its committed seed corpus.
#   scripts/fuzz.sh [seconds-per-target]     (default 60)
# Runs every target, then fails when any of them found a crash, a leak or a
# sanitizer report, naming each.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work="build-fuzz/corpus-run"
mkdir -p "$work"
failed=""
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name="${bin##*/fuzz_}"
  mkdir -p "$work/$name"
  seeds="fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  echo "== $name: ${seconds}s"
  # shellcheck disable=SC2086
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$name-" "$work/$name" $seeds 2>"$work/$name.log"; then
    grep -E '^(stat::number_of_executed_units|Done)' "$work/$name.log" | tail -n 2
  else
    tail -n 60 "$work/$name.log"
    echo "fuzz target $name failed (log: $work/$name.log)" >&2
    failed="$failed $name"
  fi
done
if [ -n "$failed" ]; then
  echo "failing fuzz targets:$failed" >&2
  exit 1
fi
