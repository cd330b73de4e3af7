#!/usr/bin/env bash
# The demo: builds everything, serves the reference engine, a splash picture
# and a demo page from a loopback web server, and opens the page in our host
# program, kivhost, which loads the plug-in as a browser does. The window
# shows the splash and "Click to start"; a click makes the plug-in fetch the
# engine's signed release description, download the engine it names (sent
# slowly, so the progress bar shows), check its size and SHA-256 against the
# description, install it under a temporary home directory and run it in the
# window. The release is signed with a throw-away minisign key made here,
# whose public half is built into the demo's plug-in.
#
# With a display the window appears there: click it, type page-script
# commands on the terminal (get 0 running, get 0 server, set 0 map string
# e1m2, quit) or close the window to end. Without a display the demo runs on
# a virtual X server (Xvfb), clicks for you and saves screenshots of each
# stage.
#   scripts/demo.sh            KIV_DEMO_PORT=28380 by default
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh test demo

echo "== Building everything"
cmake --preset default >/dev/null
cmake --build --preset default

# A loopback port for the engine download; it is compiled into the demo's
# copy of the plug-in, so a fixed one keeps rebuilds small.
port="${KIV_DEMO_PORT:-28380}"
port_free() { python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null; }
if ! port_free "$port"; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
engine="$root/build/engine/kivengine"
url="http://127.0.0.1:$port/quenbo/linux_amd64/kivarena.gl64"
release="$url.release"

work=$(mktemp -d /tmp/kivdemo.XXXXXX)
mkdir -p "$work/site/quenbo/linux_amd64" "$work/home" "$work/key"
cp "$engine" "$work/site/quenbo/linux_amd64/kivarena.gl64"

echo "== Making a throw-away publisher key and signing the engine's release"
minisign -G -W -p "$work/key/demo.pub" -s "$work/key/demo.key" >/dev/null
pubkey=$(sed -n 2p "$work/key/demo.pub")
KEY="$work/key/demo.key" scripts/release-engine.sh "$work/site/quenbo/linux_amd64/kivarena.gl64" kivarena.gl64 1 \
  >/dev/null

echo "== Building the demo's plug-in (release description $release)"
# The key is new each time, so the plug-in's configuration is rebuilt; no
# pinned digest, which would be refused beside the keys.
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_TESTS=OFF \
  -DKIV_ENGINE_URL="$url" -DKIV_ENGINE_SHA256= -DKIV_ENGINE_PUBKEYS="$pubkey" \
  -DKIV_ENGINE_RELEASE_URL="$release" >/dev/null
cmake --build build-demo --target npkivarena
python3 scripts/demo_splash.py "$work/site/splash.png" 640 360
cat >"$work/site/demo.html" <<HTML
<html><head><title>Kivarena demo</title></head><body>
<h1>Kivarena demo</h1>
<p>Click the game window to download and start the engine.</p>
<embed type="application/x-kivplugin" id="game" width="480" height="360"
       game="q1" server="127.0.0.1:27500" playername="Visitor" team="blue"
       splash="http://127.0.0.1:$port/splash.png">
</body></html>
HTML

server_pid=""
xvfb_pid=""
cleanup() {
  # The killed children's statuses are not the demo's: ignore them.
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work/site" "$work/home" "$work/key"
  true
}
trap cleanup EXIT

# The engine at about 500 kB/s: a few seconds of progress bar.
python3 scripts/demo_server.py "$port" "$work/site" 500000 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" 2>/dev/null && break
  sleep 0.1
done
page="http://127.0.0.1:$port/demo.html"
host=(build/host/kivhost --plugin build-demo/npapi/npkivarena.so "$page")
echo "== Serving $page (release: $release)"

if [ -n "${DISPLAY:-}" ]; then
  echo "== Opening the page in kivhost on $DISPLAY; HOME for the engine is $work/home"
  echo "   Click the window to start the engine. Commands: get 0 running, get 0 server, quit."
  HOME="$work/home" "${host[@]}"
  exit 0
fi

echo "== No display: using a virtual one (Xvfb)"
dispfile="$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$dispfile" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$dispfile" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$dispfile")"
shots="$root/build-demo"
rm -f "$shots"/demo-*.png
HOME="$work/home" "${host[@]}" - <<CMDS
echo instances on the page:
instances
sleep 1
snapshot 0 $shots/demo-idle.png
echo click in the window:
click 0
# Long enough for the download's speed to show (measured over a second or more).
sleep 3
snapshot 0 $shots/demo-download.png
wait 0 running 1 30
wait 0 server 127.0.0.1:27500 30
echo running:
get 0 running
echo server:
get 0 server
echo page script steers the engine:
set 0 playername string Visitor
set 0 map string e1m2
sleep 1
snapshot 0 $shots/demo-engine.png
destroy 0
quit
CMDS
missing=0
for stage in idle download engine; do
  if [ -s "$shots/demo-$stage.png" ]; then
    echo "== Screenshot ($stage): $shots/demo-$stage.png"
  else
    echo "demo: no $stage screenshot was made" >&2
    missing=1
  fi
done
exit "$missing"
