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
# base.test.txt are shared by all. A package that brings a command (nodejs
# brings node, npm brings npm) counts as present when that command is on the
# PATH already, so a node installed some other way is kept.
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
declare -A command_of=([nodejs]=node [npm]=npm)
missing=()
for p in $want; do
  if [ -n "${command_of[$p]:-}" ] && command -v "${command_of[$p]}" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo -E)
  export DEBIAN_FRONTEND=noninteractive
  if ! { "${as_root[@]}" apt-get update -q &&
         "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; }; then
    echo "install-deps: apt-get could not install ${missing[*]} (see its messages above)" >&2
    exit 1
  fi
fi

# npm packages used by tests (pinned in package.json): the object-store test
# servers and the browser driver.
if [ "$set_name" = all ] && [ -f "$here/../package.json" ]; then
  for c in node npm; do
    if ! command -v "$c" >/dev/null 2>&1; then
      echo "install-deps: '$c' is still missing after installing nodejs and npm;" \
           "the object-store and browser tests need it: install Debian's nodejs and npm" >&2
      exit 1
    fi
  done
  cd "$here/.."
  if [ ! -d node_modules ] || [ package.json -nt node_modules ]; then
    if ! npm install --no-audit --no-fund --loglevel=error; then
      echo "install-deps: npm install failed (see its messages above);" \
           "the object-store and browser tests need the packages of package.json" >&2
      exit 1
    fi
    touch node_modules
  fi
fi
