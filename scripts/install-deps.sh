#!/usr/bin/env bash
# Installs every Debian package listed in scripts/deps/*.txt (or in the list files given as
# arguments) that is not installed yet. Idempotent; needs root (or sudo) on a Debian 12 machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=("$here"/deps/*.txt)
# One or more package names per line; "#" starts a comment.
mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' | tr -s '[:space:]' '\n' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
