#!/usr/bin/env bash
# Checks that the Debian packages build reproducibly: reprotest builds the
# binary packages twice from this tree's source package, the second time in
# another folder, at another time (faketime), with another umask, locale, time zone,
# home folder, PATH, kernel name, number of processors, file order
# (disorderfs) and host and domain name, and compares the .deb files byte
# for byte (diffoscope shows what differs, into build-reprotest/). Run as
# root (reprotest's null server builds on this machine; the build as nobody
# needs root to switch to it).
#   scripts/reprotest.sh              the check
#   scripts/reprotest.sh --leak-path  the same with the build folder compiled
#                                     into the plug-in: reprotest must find
#                                     the difference (proves the check bites)
#
# The building user, which reprotest varies only through sudo and spare
# accounts, is varied by one more build as nobody, compared with the same
# bytes. The tests are not built (DEB_BUILD_OPTIONS=nocheck): they do not
# reach the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out="$top/build-reprotest"
scripts/deps.sh package

build='DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b --no-sign'
expect=same
if [ "${1:-}" = --leak-path ]; then
  # A compiled-in setting that names the folder the build runs in.
  build='DEB_BUILD_OPTIONS=nocheck KIV_CMAKE_ARGS="-DKIV_ENGINE_URL=http://localhost$(pwd)/engine" dpkg-buildpackage -b --no-sign'
  expect=different
elif [ $# -gt 0 ]; then
  echo "usage: scripts/reprotest.sh [--leak-path]" >&2
  exit 2
fi

rm -rf "$out"
mkdir -p "$out"
# Built from the source package's tree, as scripts/package.sh builds.
(cd "$out" && dpkg-source -b "$top" && dpkg-source -x ./*.dsc src) >"$out/source.log" 2>&1 ||
  { cat "$out/source.log"; exit 1; }
rc=0
(cd "$out/src" && reprotest --verbosity=1 --min-cpus=2 --vary=-user_group --store-dir="$out/result" \
    -c "$build" . '../*.deb' -- null) >"$out/reprotest.log" 2>&1 || rc=$?
# What reprotest set for its two builds.
grep -E 'INFO:reprotest.build:.*variation' "$out/reprotest.log" | sed 's/^INFO:reprotest.build://' | sort -u || true
# The variations' locales are not installed: perl says so at every step.
grep -v -e '^INFO:' -e '^DEBUG:' -e '^perl: warning' -e '^\s*LANGUAGE = ' -e '^\s*LC_ALL = ' -e '^\s*LANG = ' \
     -e '^\s*are supported and installed' "$out/reprotest.log" | tail -25
echo "reprotest exit status $rc (log: $out/reprotest.log; builds and diffoscope output: $out/result/)"
case "$expect:$rc" in
  same:0) echo "the two builds gave the same .deb bytes" ;;
  different:1) echo "the leaked build folder was found, as it must be"; exit 0 ;;
  *) exit 1 ;;
esac

# The building user, which reprotest left alone: one more build as nobody,
# in yet another folder, must give the same bytes as reprotest's first. It
# runs below /tmp, which nobody can reach wherever this checkout lies.
userdir=$(mktemp -d /tmp/kiv-reprotest-user.XXXXXX)
trap 'rm -rf "$userdir"' EXIT
chmod 0755 "$userdir"
mkdir "$userdir/src"
tar -C "$out/src" -cf - . | tar -C "$userdir/src" -xf -
chown -R nobody:nogroup "$userdir"
(cd "$userdir/src" && runuser -u nobody -- env HOME="$userdir" DEB_BUILD_OPTIONS=nocheck \
    dpkg-buildpackage -b --no-sign) >"$out/user.log" 2>&1 || { tail -20 "$out/user.log"; exit 1; }
(cd "$out/result/control" && sha256sum ./*.deb) >"$out/control.sha256"
if (cd "$userdir" && sha256sum -c --quiet "$out/control.sha256"); then
  echo "a build as nobody gave the same .deb bytes"
else
  echo "a build as nobody gave other .deb bytes (log: $out/user.log)"
  exit 1
fi
