#!/bin/bash
# parrystep's health check beside crowds, each parrystep given (before and
# after a change, say) in turn, in a network namespace of its own with a
# veth pair to capture on:
#   - RECONNECTING (9000) clients that each send part of a request head and
#     connect again whenever the server closes them, with the open-files
#     limit at the hard one this shell has (which should be well above the
#     crowd);
#   - SILENT (4000) connections that send nothing, under the soft open-files
#     limit services usually get (1024) with that higher hard one;
#   - the same under a hard limit of 1024 too, which cannot be raised.
# Each time checks as a load balancer makes them (responder_health_bench
# crowd): a whole GET every 0.2 s with 1 s each, CHECKS (100) of them beside
# the reconnecting clients and SILENT_CHECKS (20, all within the 5 s the
# silent ones have for a head) beside the silent ones. Then a checker that
# keeps its connection alive between checks, as load balancers do
# (responder_health_bench kept): every 1 s and every 2 s beside the
# reconnecting clients, and every 0.25 s beside SILENT clients that send
# nothing, under the hard limit of 1024; here the silent ones connect again
# when closed too; KEPT_SECONDS (20) of checks each. Needs root; not run by
# CI.
#
#   health_netns_bench.sh PARRYSTEP...
#
# Environment: RECONNECTING, SILENT, CHECKS, SILENT_CHECKS, KEPT_SECONDS; BENCH
# (responder_health_bench, taken from beside the last PARRYSTEP).
set -u
[ $# -ge 1 ] || { echo "usage: $0 PARRYSTEP..." >&2; exit 2; }
. "$(cd "$(dirname "$0")" && pwd)/netns_lib.sh"
absolute_paths "$@"
bench=${BENCH:-$(dirname "${bins[-1]}")/responder_health_bench}
RECONNECTING=${RECONNECTING:-9000}
SILENT=${SILENT:-4000}
CHECKS=${CHECKS:-100}
SILENT_CHECKS=${SILENT_CHECKS:-20}
KEPT_SECONDS=${KEPT_SECONDS:-20}
HARD=$(ulimit -Hn)

N="parrystep-hb-$$$RANDOM"
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  remove_netns "$N"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
timeout 10 ip netns add "$N" || exit 1
timeout 10 ip -n "$N" link set lo up
timeout 10 ip -n "$N" link add d0 type veth peer name d1 || exit 1
timeout 10 ip -n "$N" link set d0 up
timeout 10 ip -n "$N" link set d1 up

# Runs parrystep $1 with open-files limit $2 (soft:hard), then the bench
# in mode $3 with the rest of the arguments after its port.
run_bench() {
  local bin=$1 limit=$2 mode=$3
  shift 3
  ip netns exec "$N" prlimit --nofile="$limit" "$bin" -ifs d0 -health -healthPort 8080 \
    >/dev/null 2>&1 &
  pid=$!
  await_health_check "$N"
  echo "  open files, soft and hard, started with $limit: $(awk '/^Max open files/ {print $4 ":" $5}' /proc/$pid/limits)"
  ip netns exec "$N" "$bench" "$mode" 8080 "$@"
  end_process "$pid"
  wait "$pid" 2>/dev/null
  pid=
  # The server's closes linger a moment in TIME_WAIT; the next run starts afresh.
  sleep 2
}

# Runs parrystep $1 with open-files limit $2 (soft:hard), then $5 checks
# beside $3 reconnecting clients and $4 silent connections.
run() { run_bench "$1" "$2" crowd "$3" "$4" "$5"; }

# Runs parrystep $1 with open-files limit $2, then checks on one kept
# connection every $5 ms for KEPT_SECONDS beside $3 reconnecting clients and
# $4 silent ones.
run_kept() { run_bench "$1" "$2" kept "$3" "$4" $(( KEPT_SECONDS * 1000 / $5 )) "$5"; }

echo "load average: $(cut -d" " -f1-3 /proc/loadavg) on $(nproc) processors"
for b in "${bins[@]}"; do
  echo "== $b"
  echo "-- $RECONNECTING reconnecting clients sending part of a head"
  run "$b" "$HARD:$HARD" "$RECONNECTING" 0 "$CHECKS"
  echo "-- $SILENT silent connections, soft open-files limit 1024, hard $HARD"
  run "$b" "1024:$HARD" 0 "$SILENT" "$SILENT_CHECKS"
  echo "-- $SILENT silent connections, soft and hard open-files limit 1024"
  run "$b" 1024:1024 0 "$SILENT" "$SILENT_CHECKS"
  echo "-- a kept-alive checker every 1 s, $RECONNECTING reconnecting clients sending part of a head"
  run_kept "$b" "$HARD:$HARD" "$RECONNECTING" 0 1000
  echo "-- a kept-alive checker every 2 s, $RECONNECTING reconnecting clients sending part of a head"
  run_kept "$b" "$HARD:$HARD" "$RECONNECTING" 0 2000
  echo "-- a kept-alive checker every 0.25 s, $SILENT silent clients, soft and hard open-files limit 1024"
  run_kept "$b" 1024:1024 0 "$SILENT" 250
done
echo "load average now: $(cut -d" " -f1-3 /proc/loadavg)"
