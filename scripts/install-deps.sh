#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: packages already
# present are left alone, and apt runs only when one is missing.
#
#   scripts/install-deps.sh [all]   every component's build packages, every
#                                   test tool and the npm test servers
#   scripts/install-deps.sh run     only what `make run` needs: the toolchain
#                                   and what the store builds and runs with
#
# Lists live in scripts/deps/: COMPONENT.txt holds what a component builds
# and runs with, COMPONENT.test.txt what only its tests need; base.txt and
# base.test.txt are shared by all.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

set_name=${1:-all}
case "$set_name" in
  run) lists=("$here/deps/base.txt" "$here/deps/store.txt") ;;
  all) lists=("$here"/deps/*.txt) ;;
  *)
    echo "usage: $0 [all|run]" >&2
    exit 2
    ;;
esac

want=$(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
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
if [ "$set_name" = all ] && [ -f "$here/../package.json" ] && command -v npm >/dev/null 2>&1; then
  cd "$here/.."
  if [ ! -d node_modules ] || [ package.json -nt node_modules ]; then
    npm install --no-audit --no-fund --loglevel=error
    touch node_modules
  fi
fi
