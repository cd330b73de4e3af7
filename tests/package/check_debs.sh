#!/usr/bin/env bash
# Checks the Debian packages in a folder (scripts/package.sh build leaves
# them in build-package/): what the plug-in's package ships and declares,
# and that its -dbgsym package holds the debug information the stripped
# plug-in was cut from.
#   tests/package/check_debs.sh FOLDER
# Prints one line per check and "N passed, N failed"; exits non-zero when
# any failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:?usage: check_debs.sh FOLDER}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
deb="$dir/browser-plugin-kivarena_${version}_amd64.deb"
dbgsym="$dir/browser-plugin-kivarena-dbgsym_${version}_amd64.deb"
plugin_path=usr/lib/mozilla/plugins/npkivarena.so

passed=0
failed=0
# check NAME COMMAND...: one check, passed when the command succeeds.
check() {
  local name="$1"
  shift
  if "$@"; then
    echo "ok      $name"
    passed=$((passed + 1))
  else
    echo "FAILED  $name"
    failed=$((failed + 1))
  fi
}
# has LIST PACKAGE: the package field LIST ("a (>= 1), b | c, d") names
# PACKAGE as one of its items or alternatives.
has() { tr ',|' '\n\n' <<<"$1" | awk -v p="$2" '$1 == p { found = 1 } END { exit !found }'; }

for f in "$deb" "$dbgsym"; do
  [ -f "$f" ] || { echo "no $f: build the packages first (scripts/package.sh build)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/pkg"
dpkg-deb -x "$dbgsym" "$work/dbg"
plugin="$work/pkg/$plugin_path"

# The version of the package is the tree's own.
project_version=$(sed -n 's/^project(kivarena VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
check "package version $version is the project's ($project_version)" test "$version" = "$project_version"

# Exactly the plug-in and its documents, with Debian's modes: a browser maps
# the plug-in, it never executes it.
files=$(cd "$work/pkg" && find . -type f | sort | tr '\n' ' ')
expected="./usr/lib/mozilla/plugins/kivfetch ./$plugin_path ./usr/share/doc/browser-plugin-kivarena/README.md.gz ./usr/share/doc/browser-plugin-kivarena/changelog.gz ./usr/share/doc/browser-plugin-kivarena/copyright "
check "ships the plug-in, its fetch helper, README, changelog and copyright only (got: $files)" test "$files" = "$expected"
check "plug-in mode 0644" test "$(stat -c %a "$plugin")" = 644
check "fetch helper mode 0755" test "$(stat -c %a "$work/pkg/usr/lib/mozilla/plugins/kivfetch")" = 755
check "copyright file is DEP-5 with License: MIT" \
  grep -qx 'License: MIT' "$work/pkg/usr/share/doc/browser-plugin-kivarena/copyright"
check "changelog.gz is this version's" \
  bash -c "gzip -dc '$work/pkg/usr/share/doc/browser-plugin-kivarena/changelog.gz' | head -1 | grep -qF '($version)'"

# Every member owned by root and dated at the change log's entry, as
# reproducible builds need, whenever and by whom the package was built.
epoch=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Timestamp)
for p in "$deb" "$dbgsym"; do
  stamps=$(dpkg-deb --fsys-tarfile "$p" | TZ=UTC tar -tv --full-time | awk '{ print $2, $4 "T" $5 }' | sort -u)
  check "$(basename "$p"): members root/root, dated $(date -u -d "@$epoch" +%FT%T)" \
    test "$stamps" = "root/root $(date -u -d "@$epoch" +%FT%T)"
done

# Stripped, with its debug information in the -dbgsym package under its
# build id.
sections=$(readelf -W -S "$plugin")
check "plug-in has no debug sections" bash -c "! grep -q '\.debug_' <<<'$sections'"
check "plug-in has no symbol table" bash -c "! grep -q '\.symtab' <<<'$sections'"
buildid=$(readelf -n "$plugin" | sed -n 's/^ *Build ID: *//p')
check "plug-in has a build id" test -n "$buildid"
debugfile="$work/dbg/usr/lib/debug/.build-id/${buildid:0:2}/${buildid:2}.debug"
check "dbgsym holds usr/lib/debug/.build-id/${buildid:0:2}/${buildid:2}.debug" test -f "$debugfile"
check "that file has the debug information" bash -c "readelf -W -S '$debugfile' 2>/dev/null | grep -q '\.debug_info'"
check "that file has the same build id" \
  test "$(readelf -n "$debugfile" 2>/dev/null | sed -n 's/^ *Build ID: *//p')" = "$buildid"

# Hardened as Debian's own packages: every symbol bound at load, read-only
# relocations, fortified libc calls.
check "plug-in bound at load (BIND_NOW)" bash -c "readelf -W -d '$plugin' | grep -q 'BIND_NOW'"
check "plug-in has read-only relocations (GNU_RELRO)" bash -c "readelf -W -l '$plugin' | grep -q 'GNU_RELRO'"
check "plug-in calls fortified libc functions" bash -c "readelf -W --dyn-syms '$plugin' | grep -q '_chk@'"

# Dependencies: the libraries the plug-in loads at run time by hand (no tool
# sees them), the runtimes it links through dpkg-shlibdeps, and only
# recommendations for those it works without.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for p in libx11-6 libpng16-16 libjpeg62-turbo libssl3; do
  check "Depends names $p (loaded at run time)" has "$depends" "$p"
done
for p in libxt6 libxext6 libxcomposite1 libxdamage1 libxfixes3; do
  check "Recommends names $p, Depends does not" bash -c "$(declare -f has); has '$recommends' $p && ! has '$depends' $p"
done
check "Depends has a versioned libc6 from dpkg-shlibdeps ($depends)" bash -c "grep -qE 'libc6 \(>= [0-9]' <<<'$depends'"
# Every library the plug-in records as needed comes from a package named in
# Depends (on this machine's own architecture, not a 32-bit copy).
for lib in $(readelf -W -d "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  owner=$(dpkg-query -S "*x86_64-linux-gnu/$lib" 2>/dev/null | head -1 | cut -d: -f1)
  check "needed $lib comes from ${owner:-no package}, which Depends names" \
    bash -c "$(declare -f has); [ -n '$owner' ] && has '$depends' '$owner'"
done
check "dbgsym is marked as the plug-in's debug symbols" test "$(dpkg-deb -f "$dbgsym" Auto-Built-Package)" = debug-symbols
check "dbgsym depends on this very plug-in package" \
  test "$(dpkg-deb -f "$dbgsym" Depends)" = "browser-plugin-kivarena (= $version)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
