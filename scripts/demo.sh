#!/usr/bin/env bash
# Builds the plug-in and its reference engine, then runs the engine's own
# self-check: the engine starts a copy of itself on pipes and speaks the
# plug-in's line protocol to it. With a display (or Xvfb when there is none)
# the copy shows its window while the check runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
cmake --preset default >/dev/null
cmake --build --preset default --target kivengine npkivarena
engine=build/engine/kivengine

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null; true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  dispfile=$(mktemp)
  Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 >"$dispfile" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -s "$dispfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$dispfile")"
  rm -f "$dispfile"
  echo "No display: using a virtual one ($DISPLAY)."
fi
"$engine" --self-check
