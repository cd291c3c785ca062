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

# The services that start at boot: systemd's wanted units and the SysV
# scripts linked into the multi-user runlevels, by name.
boot_services() {
  {
    find /etc/systemd/system -path '*.wants/*' -printf '%f\n' 2>/dev/null |
      sed -n 's/\.service$//p'
    find /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d -name 'S[0-9]*' -printf '%f\n' 2>/dev/null |
      sed 's/^S[0-9]*//'
  } | sort -u
}

# Some test packages come with a service that Debian enables and starts when
# it installs them (prometheus listening on :9090, inetutils-inetd,
# inetutils-syslogd). The tests start what they need themselves, so what is
# installed here is neither started (a policy that refuses every start while
# apt runs, unless the machine has a policy of its own) nor left enabled.
# The policy is taken away again however the script ends; one that a run
# killed outright left behind is known by its marker line and taken away by
# the next run. The services enabled before the install are written down
# first, so that the next run also stops and disables what an interrupted
# one enabled.
policy=/usr/sbin/policy-rc.d
policy_marker='# install-deps.sh: no service starts while it installs'
record_dir=/var/lib/install-deps
record=$record_dir/services-before
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -E)
own_policy=
remove_own_policy() {
  [ -z "$own_policy" ] || "${as_root[@]}" rm -f "$own_policy"
  own_policy=
}
trap remove_own_policy EXIT
is_own_policy() {
  [ -f "$policy" ] && grep -qxF -- "$policy_marker" "$policy"
}
# Stops and disables each service that starts at boot now and is not in the
# list `$1` of those that did before the install.
disable_new_services() {
  local before=$1 after s
  after=$(boot_services)
  for s in $(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after")); do
    echo "install-deps: leaving the service $s disabled and stopped"
    if [ -d /run/systemd/system ]; then
      "${as_root[@]}" systemctl stop "$s" >/dev/null 2>&1 || true
    elif [ -x "/etc/init.d/$s" ] && "/etc/init.d/$s" status >/dev/null 2>&1; then
      "${as_root[@]}" "/etc/init.d/$s" stop >/dev/null 2>&1 || true
    fi
    if command -v systemctl >/dev/null 2>&1; then
      "${as_root[@]}" systemctl disable "$s" >/dev/null 2>&1 || true
    fi
    if [ -x "/etc/init.d/$s" ] && command -v update-rc.d >/dev/null 2>&1; then
      "${as_root[@]}" update-rc.d "$s" disable >/dev/null 2>&1 || true
    fi
  done
}
# What a run that was killed during its install left: its start policy, and
# the services it enabled.
finish_interrupted_run() {
  if is_own_policy; then
    echo "install-deps: removing the start policy an interrupted run left in $policy"
    "${as_root[@]}" rm -f "$policy"
  fi
  if [ -f "$record" ]; then
    disable_new_services "$(cat "$record")"
    "${as_root[@]}" rm -f "$record"
  fi
}
install_without_services() {
  local rc=0
  boot_services | "${as_root[@]}" sh -c "mkdir -p '$record_dir' && cat > '$record.new' && mv '$record.new' '$record'"
  if [ ! -e "$policy" ]; then
    own_policy=$policy
    printf '#!/bin/sh\n%s\nexit 101\n' "$policy_marker" | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
  fi
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "$@" || rc=$?
  remove_own_policy
  disable_new_services "$(cat "$record")"
  "${as_root[@]}" rm -f "$record"
  return "$rc"
}

if is_own_policy || [ -f "$record" ]; then
  finish_interrupted_run
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! { "${as_root[@]}" apt-get update -q &&
         install_without_services "${missing[@]}"; }; then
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
