#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins for apt-get, dpkg-query and
# systemctl, in a mount namespace of its own: /usr/sbin (where the start
# policy goes), /var/lib (where the script writes down the services enabled
# before it installs) and /etc/systemd/system (the services that start at
# boot) are empty file systems there, so nothing of the machine is read or
# changed and no package is installed. A run killed with SIGKILL during its
# install is finished by the next run: the start policy it left is taken
# away (the machine's own is kept) and what it enabled is stopped and
# disabled, also when the next run has nothing to install.
#
#   install_deps_test.sh <source tree>
set -euo pipefail
src=$(cd "$1" && pwd)

if [ "${INSTALL_DEPS_TEST_INSIDE:-}" != 1 ]; then
  if ! unshare --mount --map-root-user true 2>/dev/null; then
    echo "skipped: no mount namespace can be made here (unshare --mount --map-root-user)"
    exit 77
  fi
  exec env INSTALL_DEPS_TEST_INSIDE=1 unshare --mount --map-root-user --propagation private "$0" "$@"
fi

# From here on in the namespace: nothing below may reach the machine's own
# files, so every mount must hold before the script runs.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for d in /usr/sbin /var/lib /etc/systemd/system; do
  mount -t tmpfs tmpfs "$d"
  [ -z "$(find "$d" -mindepth 1)" ]
done

tree=$work/tree
mkdir -p "$tree/scripts/deps" "$work/bin"
cp "$src/scripts/install-deps.sh" "$tree/scripts/"
echo sensor-test-tool > "$tree/scripts/deps/base.txt"
: > "$tree/scripts/deps/store.txt"
log=$work/calls.log
wants=/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"

# apt-get: `install` notes what the start policy answers, enables the
# services named in $work/enable and, when $work/kill exists, kills the
# script that ran it, as kill -9 would.
cat > "$work/bin/apt-get" <<STUB
#!/bin/sh
[ "\$1" = install ] || exit 0
if [ -x /usr/sbin/policy-rc.d ]; then
  /usr/sbin/policy-rc.d sensor-test start; echo "policy \$?" >> "$log"
else
  echo "policy none" >> "$log"
fi
for s in \$(cat "$work/enable" 2>/dev/null); do ln -s /lib/systemd/system/\$s.service "$wants/\$s.service"; done
if [ -e "$work/kill" ]; then kill -KILL \$PPID; fi
exit 0
STUB
# dpkg-query: every package is missing, unless $work/installed exists.
cat > "$work/bin/dpkg-query" <<STUB
#!/bin/sh
[ -e "$work/installed" ] && printf 'install ok installed'
exit 0
STUB
cat > "$work/bin/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >> "$log"
[ "\$1" = disable ] && rm -f /etc/systemd/system/*.wants/"\$2".service
exit 0
STUB
chmod +x "$work/bin/"*
export PATH=$work/bin:$PATH

failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failed=1
  fi
}
enabled() { [ -L "$wants/$1.service" ]; }
run() {
  # The script's status and what it printed, in $status and $out.
  : > "$log"
  status=0
  out=$(bash "$tree/scripts/install-deps.sh" run 2>&1) || status=$?
}
set_up() {
  # $1: what the next install enables; $2: "kill" to kill the run during it.
  echo "$1" > "$work/enable"
  rm -f "$work/kill"
  [ "${2:-}" != kill ] || touch "$work/kill"
}

ln -s /lib/systemd/system/sensor-kept.service "$wants/sensor-kept.service"

echo "== a run killed during its install"
set_up sensor-first kill
run
check "it was killed" [ "$status" -eq 137 ]
check "starts were refused while it installed" grep -qx "policy 101" "$log"
check "it left its start policy behind" grep -q "install-deps.sh" /usr/sbin/policy-rc.d
check "the service it enabled is enabled" enabled sensor-first

echo "== the next run"
set_up ""
run
check "it ended well" [ "$status" -eq 0 ]
check "starts were refused while it installed" grep -qx "policy 101" "$log"
check "the start policy is gone" [ ! -e /usr/sbin/policy-rc.d ]
check "what the killed run enabled is disabled" eval '! enabled sensor-first'
check "and stopped, as it says" grep -q "leaving the service sensor-first disabled and stopped" <<< "$out"
check "what was enabled before is kept" enabled sensor-kept
check "nothing is left for a next run" [ ! -e /var/lib/install-deps/services-before ]

echo "== a run killed beside the machine's own start policy, then one with nothing to install"
printf '#!/bin/sh\n# the machine'"'"'s own\nexit 0\n' > /usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
machine=$(cat /usr/sbin/policy-rc.d)
set_up sensor-second kill
run
check "it was killed" [ "$status" -eq 137 ]
check "the machine's policy answered" grep -qx "policy 0" "$log"
touch "$work/installed"
set_up ""
run
rm -f "$work/installed"
check "it ended well" [ "$status" -eq 0 ]
check "it installed nothing" eval '! grep -q "^policy" "$log"'
check "what the killed run enabled is disabled" eval '! enabled sensor-second'
check "the machine's policy is as it was" [ "$(cat /usr/sbin/policy-rc.d)" = "$machine" ]
check "what was enabled before is kept" enabled sensor-kept
rm -f /usr/sbin/policy-rc.d

echo "== a run that ends by itself"
set_up sensor-third
run
check "it ended well" [ "$status" -eq 0 ]
check "starts were refused while it installed" grep -qx "policy 101" "$log"
check "the start policy is gone" [ ! -e /usr/sbin/policy-rc.d ]
check "what it enabled is disabled" eval '! enabled sensor-third'
check "what was enabled before is kept" enabled sensor-kept
check "nothing is left for a next run" [ ! -e /var/lib/install-deps/services-before ]

exit "$failed"
