#!/usr/bin/env bash
# Installs everything the program and its tests need on Debian 12. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

mapfile -t pkgs < <(grep -vE '^\s*(#|$)' "$here/deps-debian.txt" | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm: the ones on the machine when present, else Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# Page and test-peer packages, exactly as locked.
for d in ui tests/peers; do
  if [ -f "$root/$d/package-lock.json" ]; then
    stamp="$root/$d/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$root/$d/package-lock.json" "$stamp"; then
      (cd "$root/$d" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$root/$d/package-lock.json" "$stamp"
    fi
  fi
done
