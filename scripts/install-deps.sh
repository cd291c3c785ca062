#!/usr/bin/env bash
# Installs every Debian package the project builds or tests with. Idempotent:
# packages already present are left alone, and apt runs only when one is missing.
# Package lists live in scripts/deps/*.txt, one file per component.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

want=$(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for p in $want; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo -E)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages used by tests (pinned in package.json)
if [ -f "$here/../package.json" ] && command -v npm >/dev/null 2>&1; then
  cd "$here/.."
  if [ ! -d node_modules ] || [ package.json -nt node_modules ]; then
    npm install --no-audit --no-fund --loglevel=error
    touch node_modules
  fi
fi
