#!/usr/bin/env bash
# Builds the Debian source and binary packages from this tree and checks them.
#   scripts/package.sh [build] [lintian] [check] [autopkgtest]   (all four when none is named)
#
#   build        dpkg-buildpackage -us -uc on the tree of this checkout's
#                source package in build-package/src/, so that its results (.dsc, .tar.xz,
#                .deb, -dbgsym .deb, .buildinfo, .changes) land in
#                build-package/ and not beside the checkout. The tests are
#                not built there (DEB_BUILD_OPTIONS=nocheck, as
#                scripts/test.sh runs them); KIV_PACKAGE_CHECK=1 runs them
#                in the package build as well.
#   lintian      lintian on the .changes (source and binaries), failing on
#                any error or warning; info, pedantic and experimental tags
#                are shown.
#   check        tests/package/check_debs.sh on the built packages.
#   autopkgtest  debian/tests on the built packages, installed on this
#                machine (autopkgtest's null server, as root). The package is
#                removed again afterwards unless it was installed before.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out="$top/build-package"
# From the change log's first line ("NAME (VERSION) unstable; ..."), without
# dpkg-dev, which the build step installs only after this.
source=$(sed -n '1s/^\([^ ]*\) (.*/\1/p' debian/changelog)
version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' debian/changelog)
changes="$out/${source}_${version}_amd64.changes"

build() {
  if [ "${KIV_PACKAGE_CHECK:-0}" = 1 ]; then scripts/deps.sh package test; else scripts/deps.sh package; fi
  rm -rf "$out"
  mkdir -p "$out/src"
  # The tree the package is built from is the source package itself: what
  # debian/source/options leaves out (build folders and the like) is not there.
  (cd "$out/src" && dpkg-source -b "$top" && dpkg-source -x ./*.dsc "$source-$version")
  local tree="$out/src/$source-$version"
  local options="${DEB_BUILD_OPTIONS:-}"
  [ "${KIV_PACKAGE_CHECK:-0}" = 1 ] || options="${options:+$options }nocheck"
  (cd "$tree" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -us -uc)
  # dpkg-buildpackage writes beside the tree it builds (the source package
  # again, the same bytes).
  find "$out/src" -maxdepth 1 -type f -exec mv -f -t "$out" {} +
  rm -rf "$out/src"
  ls -l "$out"
}

run_lintian() {
  lintian --pedantic --info --display-experimental --fail-on error,warning --tag-display-limit 0 "$changes"
}

check() {
  tests/package/check_debs.sh "$out"
}

run_autopkgtest() {
  [ "$(id -u)" -eq 0 ] || { echo "package.sh: the autopkgtest installs packages: run it as root" >&2; return 1; }
  local had
  had=$(dpkg-query -W -f='${Status}' browser-plugin-kivarena 2>/dev/null || true)
  local rc=0
  autopkgtest --no-built-binaries "$changes" -- null || rc=$?
  case "$had" in
    *"install ok installed"*) ;;
    *) dpkg --purge browser-plugin-kivarena >/dev/null ;;
  esac
  return "$rc"
}

[ $# -gt 0 ] || set -- build lintian check autopkgtest
for what in "$@"; do
  case "$what" in
    build) build ;;
    lintian) run_lintian ;;
    check) check ;;
    autopkgtest) run_autopkgtest ;;
    *) echo "package.sh: unknown step '$what'" >&2; exit 2 ;;
  esac
done
