#!/usr/bin/env bash
# Builds the benchmarks (preset bench, build-bench/) and runs them.
#   scripts/bench.sh           every benchmark with its own number of rounds
#                              (several minutes; figures as in docs/install.md)
#   scripts/bench.sh --smoke   that they still build and work: the SHA-256
#                              check against OpenSSL, and one round of the
#                              install, download and fetch helper
#                              benchmarks (no figures)
# The install and download benchmarks listen on loopback ports; on a shared
# machine run this in a network namespace of its own (see docs/install.md).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake --preset bench
cmake --build --preset bench
b=build-bench/bench
if [ "${1:-}" = "--smoke" ]; then
  "$b/bench_sha256" --benchmark_filter='^$'
  "$b/bench_plugin_install" 1
  "$b/bench_http_download" 1
  "$b/bench_fetch" 1
  exit 0
fi
"$b/bench_plugin_install"
"$b/bench_http_download"
"$b/bench_fetch"
"$b/bench_plugin_start"
"$b/bench_sha256"
"$b/bench_image"
"$b/bench_view"
