#!/usr/bin/env bash
# Writes and signs the release description of an engine file.
#   scripts/release-engine.sh ENGINE URL VERSION [DAYS]
# ENGINE is the engine program, URL where it will be served (absolute, or
# relative to the description's own URL), VERSION a positive integer higher
# than every earlier release's, DAYS how long the description stays valid
# (default 30). MINIMUM (environment, default 1) is the lowest version still
# allowed to run; KEY (default ~/.minisign/minisign.key) the secret key.
# Writes ENGINE.release and signs it with minisign into ENGINE.release.minisig;
# publish both at the URL the plug-in was built with (KIV_ENGINE_RELEASE_URL).
set -euo pipefail
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: $0 ENGINE URL VERSION [DAYS]" >&2
  exit 2
fi
engine="$1" url="$2" version="$3" days="${4:-30}"
minimum="${MINIMUM:-1}"
key="${KEY:-$HOME/.minisign/minisign.key}"
case "$version" in ''|0|0*|*[!0-9]*) echo "VERSION must be a positive integer" >&2; exit 2 ;; esac
case "$minimum" in ''|*[!0-9]*) echo "MINIMUM must be a number" >&2; exit 2 ;; esac
case "$days" in ''|*[!0-9]*) echo "DAYS must be a number of days" >&2; exit 2 ;; esac
if [ "$minimum" -gt "$version" ]; then
  echo "MINIMUM may not exceed VERSION" >&2
  exit 2
fi
case "$url" in *[[:space:]]*) echo "URL may not hold blanks" >&2; exit 2 ;; esac
command -v minisign >/dev/null || { echo "minisign is needed (apt-get install minisign)" >&2; exit 1; }
[ -f "$engine" ] || { echo "no engine file $engine" >&2; exit 1; }
desc="$engine.release"
{
  echo "version = $version"
  echo "url = $url"
  echo "size = $(stat -c %s "$engine")"
  echo "sha256 = $(sha256sum "$engine" | cut -d' ' -f1)"
  echo "expires = $(date -u -d "+$days days" +%Y-%m-%dT%H:%M:%SZ)"
  echo "minimum = $minimum"
} > "$desc"
minisign -S -s "$key" -m "$desc" -t "kivarena engine release $version"
echo "$desc"
echo "$desc.minisig"
