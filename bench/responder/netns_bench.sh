#!/bin/bash
# Reflection rate, loss and added latency of parrystep between two network
# namespaces, beside the rate at which tcpdump merely captures the same
# sender's frames on the same interface. Needs root; not run by CI.
#   netns_bench.sh PARRYSTEP [FRAMES]
# The inline reference (responder_inline_reference) is taken from beside
# PARRYSTEP.
set -u
bin=$(readlink -f "$1")
ref=$(dirname "$bin")/responder_inline_reference
N=${2:-20000}
here=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
tool() { timeout 600 "$PY" "$here/bench_tool.py" "$@"; }

tag="$$$RANDOM"
R="parrystep-br-$tag" S="parrystep-bs-$tag"
work=$(mktemp -d)
pids=()
made=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for ns in "${made[@]}"; do
    for p in $(timeout 5 ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    timeout 10 ip netns del "$ns" 2>/dev/null
  done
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
RMAC=$(ip -n "$R" -br link show dev pr0 | awk '{print $3}')
SMAC=$(ip -n "$S" -br link show dev ps0 | awk '{print $3}')

echo "load average: $(cut -d" " -f1-3 /proc/loadavg) on $(nproc) processors"
tool make "$work/burst.pcap" "$N" "$SMAC" "$RMAC"
tool make "$work/paced.pcap" 2000 "$SMAC" "$RMAC"

# tcpdump in namespace $1 on $2 with extra options $4..., writing $3.
capture() {
  local ns=$1 ifc=$2 out=$3
  shift 3
  ip netns exec "$ns" timeout 300 tcpdump -i "$ifc" -B 65536 -n -w "$out" "$@" "udp port 6081" \
    2>"$out.err" &
  cpid=$!
  pids+=("$cpid")
  for _ in $(seq 100); do grep -q "listening on" "$out.err" && return; sleep 0.1; done
  echo "tcpdump did not start"; exit 1
}
stop_capture() {
  kill -TERM "$cpid"
  for _ in $(seq 100); do kill -0 "$cpid" 2>/dev/null || break; sleep 0.1; done
  grep -h "dropped by kernel" "$1.err" | sed 's/^/  tcpdump: /'
}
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
replay() {
  timeout 300 ip netns exec "$S" tcpreplay -q -K -i ps0 "$@" 2>&1 | grep -E "Actual|Rated" | sed 's/^/  tcpreplay: /'
}

# parrystep (or the inline reference) in R, waited for until it answers or
# has had a second to open its capture.
start_in_r() {
  ip netns exec "$R" "$@" >"$work/r.out" 2>&1 &
  rpid=$!
  pids+=("$rpid")
  for _ in $(seq 50); do
    [ "$(ip netns exec "$R" curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/ 2>/dev/null)" = 204 ] && return
    sleep 0.1
  done
}
stop_in_r() {
  kill -TERM "$rpid"
  for _ in $(seq 100); do kill -0 "$rpid" 2>/dev/null || break; sleep 0.1; done
  grep -h "^Capture on" "$work/r.out" | sed 's/^/  /'
}
# One run: replay options $1, frames file $2, frame count $3.
measure() {
  capture "$S" ps0 "$work/run.pcap"
  replay $1 "$2"
  settle "$work/run.pcap"
  stop_capture "$work/run.pcap"
  echo "  $(tool pair "$work/run.pcap" "$3")"
}

echo "== baseline: $N frames at top speed, merely captured by tcpdump in R"
capture "$R" pr0 "$work/base.pcap" -Q in
replay --topspeed "$work/burst.pcap"
settle "$work/base.pcap"
stop_capture "$work/base.pcap"
echo "  captured: $(tool rate "$work/base.pcap")"

echo "== reference: reflection inline in the capture loop, one thread, no hand-overs"
start_in_r "$ref" pr0
measure --topspeed "$work/burst.pcap" "$N"
stop_in_r

for c in 1 100; do
  start_in_r "$bin" -ifs pr0 -concurrency "$c" -debug -health -healthPort 8080
  echo "== parrystep, concurrency $c: $N frames at top speed"
  measure --topspeed "$work/burst.pcap" "$N"
  echo "== parrystep, concurrency $c: 2000 frames at 2000 frames/s (latency without load)"
  measure --pps=2000 "$work/paced.pcap" 2000
  for pps in 50000 100000 200000; do
    echo "== parrystep, concurrency $c: $N frames at $pps frames/s"
    measure --pps=$pps "$work/burst.pcap" "$N"
  done
  stop_in_r
done
