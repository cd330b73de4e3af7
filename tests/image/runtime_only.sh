#!/bin/sh
# Runs a program in a private mount namespace in which the development
# symlinks of libpng and libjpeg (libpng.so, libpng16.so, libjpeg.so) are
# hidden, as on a machine with only the runtime packages installed. The
# host's files are not touched: the directory is overlaid for this process
# alone. Skips (77) where that cannot be arranged (not root, no namespaces).
set -u
prog="$1"
libdir=$(dirname "$(readlink -f /usr/lib/x86_64-linux-gnu/libpng16.so.16 2>/dev/null || echo /nonexistent/x)")
[ "$(id -u)" = 0 ] && [ -d "$libdir" ] && command -v unshare >/dev/null || exit 77
tmp=$(mktemp -d) || exit 77
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/up" "$tmp/work"
# Inside a chroot or a restricted container a private namespace may be refused.
unshare --mount --propagation private true 2>/dev/null || exit 77
unshare --mount --propagation private sh -c '
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/up,workdir=$2/work" "$1" || exit 77
    rm -f "$1/libpng.so" "$1/libpng16.so" "$1/libjpeg.so"
    exec "$3"
' sh "$libdir" "$tmp" "$prog"
