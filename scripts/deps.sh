#!/usr/bin/env bash
# Installs the Debian packages a task needs when any is missing.
#   scripts/deps.sh build|test|fuzz|bench|demo|browser|package ...
# As root it runs apt-get; otherwise it prints the commands to run (with sudo,
# or su -c where there is no sudo) and fails.
set -euo pipefail

# libssl-dev for OpenSSL's headers only: the plug-in links no part of it.
build_pkgs="g++ cmake ninja-build pkg-config binutils libx11-dev libxt-dev libpng-dev libjpeg62-turbo-dev libgtk-3-dev
            libssl-dev"
# nginx, squid and openssl (the program) serve the TLS and proxy tests;
# libssl3 is what secure downloads load at run time; minisign makes the
# publisher keys and signatures of the signed-release tests (and the demo's).
test_pkgs="libgtest-dev libgmock-dev xvfb xauth xfonts-base xdotool x11-utils libstb-dev python3 curl
           nginx squid openssl libssl3 strace minisign"
# The Debian packages' build (debhelper runs dh_strip_nondeterminism and
# makes the -dbgsym package), their checks, the autopkgtest (which builds the
# test host and engine) and the reproducibility check (reprotest, diffoscope's
# minimal build to show any difference, disorderfs and faketime for the
# variations it makes).
package_pkgs="debhelper dpkg-dev fakeroot lintian file autopkgtest xvfb xauth xfonts-base
              reprotest diffoscope-minimal disorderfs faketime"
fuzz_pkgs="clang libclang-rt-14-dev"
bench_pkgs="libbenchmark-dev libstb-dev curl nginx libssl-dev openssl minisign"
demo_pkgs="xvfb xauth xfonts-base x11-utils python3 minisign"
# Real browsers for tests/browser: QtWebKit for Debian's python3, and qutebrowser on it.
browser_pkgs="xvfb xauth xfonts-base xdotool python3 python3-pyqt5.qtwebkit qutebrowser qutebrowser-qtwebkit"

want=""
for group in "$@"; do
  case "$group" in
    build) want="$want $build_pkgs" ;;
    test) want="$want $build_pkgs $test_pkgs" ;;
    fuzz) want="$want $build_pkgs $fuzz_pkgs" ;;
    bench) want="$want $build_pkgs $bench_pkgs" ;;
    demo) want="$want $build_pkgs $demo_pkgs" ;;
    browser) want="$want $build_pkgs $browser_pkgs" ;;
    package) want="$want $build_pkgs $package_pkgs" ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=""
for pkg in $want; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) case " $missing " in *" $pkg "*) ;; *) missing="$missing $pkg" ;; esac ;;
  esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
else
  # The package lists of a fresh machine are empty: update them first.
  cmd="apt-get update && apt-get install -y --no-install-recommends$missing"
  echo "These Debian packages are missing:$missing" >&2
  echo "Install them as root, then run this command again:" >&2
  echo "  sudo sh -c '$cmd'" >&2
  echo "or, on a machine without sudo (asks for root's password):" >&2
  echo "  su -c '$cmd'" >&2
  exit 1
fi
