#!/bin/bash
# parrystep between two network namespaces joined by a veth pair: tcpreplay
# sends FRAMES GENEVE frames from one end at 5,000, 20,000 and 100,000
# frames/s and at its top speed; each parrystep given (before and after a
# change, say) runs at the other end in turn, beside tcpdump merely
# capturing the same stream there (as it does by default, frames gathered
# into blocks, and as parrystep captures, in immediate mode: woken for each
# frame) and the inline reference (the same capture and reflection done by
# one thread in the capture loop, with no hand-overs: what it cannot keep up
# with, no arrangement of tasks can). For
# each run it reports the frames sent, the reflections that came back, the
# drops in the capture ring, the processor time the program used and the
# latency of a reflection; then the median of each over the rounds. Needs
# root; not run by CI.
#
#   netns_bench.sh PARRYSTEP...
#
# Environment: FRAMES (100000), ROUNDS (3), RATES ("5000 20000 100000 top"),
# CONCURRENCY (parrystep's -concurrency; its own default when unset),
# FAR_END ("inline" or "thread", below). The inline reference is taken from
# beside the last PARRYSTEP.
#
# A veth pair has no wire: a frame sent on one end is received by the other
# end's network stack inside the send call, so the processor time of the
# sender's far end (its captures, its IPv4 and UDP input, the ICMP "port
# unreachable" it answers a reflection with) is counted as the subject's.
# With FAR_END=inline (the default) the subject's figure holds that, as the
# kernel counts it; FAR_END=thread has the far end receive in a kernel thread
# of its own (threaded NAPI on ps0, which takes ethtool), as a peer on
# another host would, and the figure holds the subject's own work and the
# wake-up of that thread. That thread's queue holds 256 frames, and a frame
# sent while it is full is lost in the send, so at high rates count the
# frames lost with the default.
set -u
[ $# -ge 1 ] || { echo "usage: $0 PARRYSTEP..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netns_lib.sh"
absolute_paths "$@"
ref=$(dirname "${bins[-1]}")/responder_inline_reference
N=${FRAMES:-100000}
ROUNDS=${ROUNDS:-3}
case ${FAR_END:=inline} in
  inline | thread) ;;
  *) echo "FAR_END is inline or thread" >&2; exit 2 ;;
esac
RATES=${RATES:-5000 20000 100000 top}
PY=/usr/bin/python3
tool() { timeout 600 "$PY" "$here/bench_tool.py" "$@"; }

tag="$$$RANDOM"
R="parrystep-br-$tag" S="parrystep-bs-$tag"
work=$(mktemp -d)
pids=()
made=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for ns in "${made[@]}"; do remove_netns "$ns"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

for ns in "$R" "$S"; do
  timeout 10 ip netns add "$ns" || exit 1
  made+=("$ns")
done
timeout 10 ip link add name pr0 netns "$R" type veth peer name ps0 netns "$S" || exit 1
for pair in "$R pr0 192.0.2.1" "$S ps0 192.0.2.2"; do
  set -- $pair
  timeout 10 ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  timeout 10 ip -n "$1" link set lo up
  timeout 10 ip -n "$1" addr add "$3/24" dev "$2"
  timeout 10 ip -n "$1" link set "$2" up
done
case $FAR_END in
  inline) ;;
  thread)
    timeout 10 ip netns exec "$S" ethtool -K ps0 gro on rx-udp-gro-forwarding on >/dev/null &&
      timeout 10 ip netns exec "$S" sh -c 'echo 1 >/sys/class/net/ps0/threaded' ||
      { echo "cannot have ps0 receive in a thread of its own" >&2; exit 1; } ;;
esac
RMAC=$(ip -n "$R" -br link show dev pr0 | awk '{print $3}')
SMAC=$(ip -n "$S" -br link show dev ps0 | awk '{print $3}')
tool make "$work/frames.pcap" "$N" "$SMAC" "$RMAC" || exit 1

# The subject in R: tcpdump (either way), the inline reference or a
# parrystep; sets spid once it captures (a parrystep answers its health
# check once its capture is open; the others get a second).
start_subject() {
  case "$1" in
    tcpdump) ip netns exec "$R" tcpdump -i pr0 -Q in -n -w /dev/null "udp port 6081" >/dev/null 2>&1 & ;;
    tcpdump-immediate)
      # With the capture length parrystep takes on pr0 (its MTU, 1500, and 18).
      ip netns exec "$R" tcpdump --immediate-mode -s 1518 -i pr0 -Q in -n -w /dev/null \
        "udp port 6081" >/dev/null 2>&1 & ;;
    reference) ip netns exec "$R" "$ref" pr0 >/dev/null 2>&1 & ;;
    *) ip netns exec "$R" "$1" -ifs pr0 ${CONCURRENCY:+-concurrency "$CONCURRENCY"} -health \
         -healthPort 8080 >/dev/null 2>&1 & ;;
  esac
  spid=$!
  pids+=("$spid")
  case "$1" in
    tcpdump | tcpdump-immediate | reference) sleep 1; return ;;
  esac
  await_health_check "$R" && return
  echo "$1 did not start" >&2
  exit 1
}
stop_subject() { end_process "$spid"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$spid/stat"; }

# Waits until the file stops growing (at most 60 s).
settle() {
  local last=-1 size
  for _ in $(seq 60); do
    sleep 1
    size=$(stat -c %s "$1")
    [ "$size" = "$last" ] && return
    last=$size
  done
}

# One run of subject $2 at rate $3 in round $1: a line of figures to
# $work/results, and the same shown.
measure() {
  local round=$1 subject=$2 rate=$3 opt
  [ "$rate" = top ] && opt=--topspeed || opt=--pps=$rate
  start_subject "$subject"
  # Both directions at the sender, with room enough to lose nothing there.
  ip netns exec "$S" timeout 900 tcpdump -i ps0 -B 262144 -n -w "$work/s.pcap" "udp port 6081" \
    2>"$work/s.err" &
  local cpid=$!
  pids+=("$cpid")
  for _ in $(seq 100); do grep -q "listening on" "$work/s.err" && break; sleep 0.1; done
  ip netns exec "$R" "$PY" "$here/bench_tool.py" ring "$spid" >/dev/null  # counts start afresh
  local cpu0 cpu1 rated
  cpu0=$(cpu_ticks)
  rated=$(ip netns exec "$S" timeout 900 tcpreplay -q "$opt" -i ps0 "$work/frames.pcap" 2>&1 |
    sed -n 's/^Rated: .*, \([0-9.]*\) pps$/\1/p')
  settle "$work/s.pcap"
  cpu1=$(cpu_ticks)
  local ringc
  ringc=$(ip netns exec "$R" "$PY" "$here/bench_tool.py" ring "$spid")
  kill -TERM "$cpid"
  for _ in $(seq 100); do kill -0 "$cpid" 2>/dev/null || break; sleep 0.1; done
  stop_subject
  local sent back lat p99
  read -r sent back lat p99 < <(tool pair "$work/s.pcap")
  local line
  line="$round $subject $rate ${rated:-0} $sent $back $ringc $(echo "($cpu1 - $cpu0) / 100" | bc -l) $lat $p99"
  echo "$line" >>"$work/results"
  set -- $line
  printf '  round %s %-10s %8s frames/s (sent at %6.0f/s): sent %s, reflected %s, ring %s received %s dropped, %5.2f s CPU, latency %s us (p99 %s)\n' \
    "$1" "$(basename "$2")" "$3" "$4" "$5" "$6" "$7" "$8" "$9" "${10}" "${11}"
}

subjects=(tcpdump tcpdump-immediate)
[ -x "$ref" ] && subjects+=(reference)
subjects+=("${bins[@]}")
echo "load average: $(cut -d" " -f1-3 /proc/loadavg) on $(nproc) processors; $N frames a run; far end receives $FAR_END"
for s in "${subjects[@]}"; do echo "subject: $s"; done
for round in $(seq "$ROUNDS"); do
  for rate in $RATES; do
    echo "== round $round, $rate frames/s"
    for s in "${subjects[@]}"; do measure "$round" "$s" "$rate"; done
  done
done
echo "== medians over $ROUNDS rounds (load average now: $(cut -d" " -f1-3 /proc/loadavg)); ring drops and CPU seconds of the subject, reflected as seen by the sender"
tool summary "$work/results"
