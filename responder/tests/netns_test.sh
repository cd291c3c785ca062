#!/bin/bash
# Runs parrystep for real between two network namespaces joined by a veth
# pair, with TEST-NET-1 addresses that exist only inside them.
#   netns_test.sh SCENARIO PARRYSTEP GENEVE_TOOL
# Exits 77 (skipped) where namespaces cannot be made.
set -u
scenario=$1 bin=$2 tool=$3
PY=/usr/bin/python3
SKIP=77
skip() { echo "SKIP: $*"; exit $SKIP; }
fail() { echo "FAIL: $*"; for f in "$work"/r.out "$work"/r.err; do echo "--- $f"; tail -n 40 "$f"; done; exit 1; }

[ "$(id -u)" = 0 ] || skip "network namespaces need root"
for t in ip tcpdump tshark curl timeout; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
timeout 30 "$PY" -c 'import scapy.all' 2>/dev/null || skip "python3-scapy is not installed"

if [ "$scenario" = readme ]; then
  # responder/README.md's try on one machine, word for word, in a network
  # and mount namespace of its own (so that its names cannot meet anyone
  # else's), from a directory whose build/bin/parrystep is the one under test.
  readme="$(dirname "$tool")/../README.md"
  command -v unshare >/dev/null || skip "unshare is not installed"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  awk '/^the tree:$/{f=1; next} /^The health check answers/{f=0} f' "$readme" | sed -e 's/^    //' \
    >"$work/recipe.sh"
  grep -q '^ip netns add parry$' "$work/recipe.sh" || fail "no recipe found in $readme"
  mkdir -p "$work/build/bin"
  ln -s "$(readlink -f "$bin")" "$work/build/bin/parrystep"
  timeout 120 unshare --net --mount bash -c \
    'mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns && cd "$1" && bash recipe.sh' \
    recipe "$work" >"$work/r.out" 2>"$work/r.err" || fail "the recipe failed"
  for line in "Starting health check listener..." 204 "PACKET: 92 bytes" "Shutting down..." \
      "All routines exited" "Shutdown health check listener..." "exit status 1"; do
    grep -qxF "$line" "$work/r.out" || fail "no line \"$line\""
  done
  # The kernel's count, which as responder/README.md says may take in a
  # frame that crossed pr0 while the capture was being opened.
  grep -Eqx "Capture on pr0: [12] frames received, 0 dropped" "$work/r.out" \
    || fail "no line \"Capture on pr0: 1 frames received, 0 dropped\" (or 2)"
  grep -Eq ' > 02:00:00:00:00:01, ethertype IPv4 \(0x0800\), length 92: 192\.0\.2\.2\.40000 > 192\.0\.2\.1\.6081: Geneve' \
    "$work/r.out" || fail "tcpdump saw no reflection"
  echo "PASS: $scenario"
  exit 0
fi

tag="$$$RANDOM"
R="parrystep-r-$tag" S="parrystep-s-$tag"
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
  timeout 10 ip netns add "$ns" 2>/dev/null || skip "cannot create network namespaces"
  made+=("$ns")
done
timeout 10 ip link add name pr0 netns "$R" type veth peer name ps0 netns "$S" 2>/dev/null \
  || skip "cannot create a veth pair"
for pair in "$R pr0 192.0.2.1" "$S ps0 192.0.2.2"; do
  set -- $pair
  timeout 10 ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 >/dev/null 2>&1
  timeout 10 ip -n "$1" link set lo up || fail "lo up in $1"
  timeout 10 ip -n "$1" addr add "$3/24" dev "$2" || fail "address on $2"
  timeout 10 ip -n "$1" link set "$2" up || fail "$2 up"
done
RMAC=$(timeout 10 ip -n "$R" -br link show dev pr0 | awk '{print $3}')
SMAC=$(timeout 10 ip -n "$S" -br link show dev ps0 | awk '{print $3}')

# The status a plain GET of the health check on 8080 in R is answered with.
health_status() {
  timeout 5 ip netns exec "$R" curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/ 2>/dev/null
}

# A second veth pair in R, pg0 and pg1, both up.
add_second_pair() {
  timeout 10 ip -n "$R" link add name pg0 type veth peer name pg1 || fail "second veth pair"
  timeout 10 ip -n "$R" link set pg0 up
  timeout 10 ip -n "$R" link set pg1 up
}

# Starts parrystep in R with the health check on 8080 and waits until it
# answers: the capture handles are open before the health check starts.
# With WRAP set (a command and its arguments), parrystep runs under it, and
# rpid is still parrystep's own process; with NOFILE (soft:hard), it starts
# with that open-files limit.
WRAP=()
NOFILE=
start_responder() {
  ip netns exec "$R" ${NOFILE:+prlimit --nofile="$NOFILE"} "${WRAP[@]}" "$bin" -health -healthPort 8080 "$@" \
    >"$work/r.out" 2>"$work/r.err" &
  rpid=$! wpid=$!
  pids+=("$rpid")
  if [ "${#WRAP[@]}" -gt 0 ]; then
    # Looked for by its name: strace forks children of its own that end at
    # once, to see what the kernel lets it do, before the one that runs
    # parrystep.
    local name
    name=$(basename "$bin" | cut -c1-15)
    for _ in $(seq 100); do
      child=$(pgrep -P "$rpid" -x "$name" | head -n 1)
      [ -n "$child" ] && break
      sleep 0.1
    done
    [ -n "$child" ] || fail "parrystep did not start under ${WRAP[0]}"
    rpid=$child
    pids+=("$rpid")
  fi
  for _ in $(seq 100); do
    [ "$(health_status)" = 204 ] && return 0
    kill -0 "$rpid" 2>/dev/null || fail "parrystep ended during start-up"
    sleep 0.1
  done
  fail "health check never answered"
}

# Waits (bounded) for parrystep to end after its stop signals; sets rstatus.
await_exit() {
  for _ in $(seq 100); do
    kill -0 "$rpid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$rpid" 2>/dev/null && fail "parrystep still running 10s after its stop signals"
  wait "$wpid"
  rstatus=$?
}

# Sends SIGTERM and waits (bounded) for the exit status.
stop_responder() {
  kill -TERM "$rpid"
  await_exit
}

# Captures what arrives at S on the veth, or in namespace $1 on interface $2.
start_capture() {
  ip netns exec "${1:-$S}" timeout 120 tcpdump -i "${2:-ps0}" -Q in -U -n -w "$work/got.pcap" \
    "udp port 6081" 2>"$work/tcpdump.err" &
  tpid=$!
  pids+=("$tpid")
  for _ in $(seq 100); do
    grep -q "listening on" "$work/tcpdump.err" && return 0
    sleep 0.1
  done
  fail "tcpdump did not start: $(cat "$work/tcpdump.err")"
}

stop_capture() {
  kill -TERM "$tpid" 2>/dev/null
  for _ in $(seq 50); do
    kill -0 "$tpid" 2>/dev/null || break
    sleep 0.1
  done
}

tool() { timeout 120 "$PY" "$tool" "$@"; }

# Replays $1 from S with the tcpreplay options after $3, waits for $2
# reflections at S and checks them; $3 names the case in a failure.
replay_and_check() {
  local pcap=$1 n=$2 what=$3
  shift 3
  start_capture
  timeout 60 ip netns exec "$S" tcpreplay -q "$@" -i ps0 "$pcap" >/dev/null || fail "tcpreplay failed"
  tool wait "$work/got.pcap" "$n" 30 || fail "frames lost: $what"
  sleep 1.5
  stop_capture
  tool check "$pcap" "$work/got.pcap" "$n" || fail "reflections differ: $what"
}

# Waits up to $3 tenths of a second for a line matching $2 in file $1.
await_line() {
  for _ in $(seq "$3"); do
    grep -q "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}

# parrystep's processor time so far, in hundredths of a second.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$rpid/stat"; }

# The shutdown ran to its end: one "Shutting down...", then the capture
# counts and "All routines exited", and exit status 1; with $2 "health"
# (parrystep ran with -health and -debug), the health check's last line
# after them, once.
check_shutdown() {
  [ "$rstatus" = 1 ] || fail "$1: exit status $rstatus, want 1"
  n=$(grep -cx "Shutting down..." "$work/r.out")
  [ "$n" = 1 ] || fail "$1: \"Shutting down...\" printed $n times"
  grep -Eqx "Capture on pr0: [0-9]+ frames received, [0-9]+ dropped" "$work/r.out" \
    || fail "$1: no capture counts; the shutdown was cut short"
  grep -qx "All routines exited" "$work/r.out" || fail "$1: no \"All routines exited\""
  local last
  last=$(awk '/^All routines exited$/ {f = 1; next} f' "$work/r.out")
  if [ "${2:-}" = health ]; then
    [ "$last" = "Shutdown health check listener..." ] \
      || fail "$1: after \"All routines exited\" came \"$last\", want \"Shutdown health check listener...\""
    n=$(grep -cx "Shutdown health check listener..." "$work/r.out")
    [ "$n" = 1 ] || fail "$1: \"Shutdown health check listener...\" printed $n times"
  else
    [ -z "$last" ] || fail "$1: after \"All routines exited\" came \"$last\""
  fi
}

# Sends frame set $1 (with count $2) from S, waits for $3 frames at S, gives
# strays a moment to show, and checks exactly $3 reflections.
reflect_and_check() {
  start_capture
  timeout 60 ip netns exec "$S" "$PY" "$tool" send "$1" ps0 "$SMAC" "$RMAC" "$work/sent.pcap" "$2" \
    || fail "sending"
  tool wait "$work/got.pcap" "$3" 30 || fail "reflections missing"
  sleep 1.5
  stop_capture
  tool check "$work/sent.pcap" "$work/got.pcap" "$3" || fail "reflections differ"
}

case "$scenario" in
  reflect)
    # One handler; debug prints every frame, the IPv6 one that is dropped too.
    start_responder -ifs pr0 -concurrency 1 -debug
    reflect_and_check basic 0 5
    n=$(grep -c '^PACKET: ' "$work/r.out")
    [ "$n" = 6 ] || fail "debug printed $n frames, want 6"
    stop_responder
    [ "$rstatus" = 1 ] || fail "exit status $rstatus, want 1"
    ;;
  burst)
    start_responder -ifs pr0 -concurrency 100
    reflect_and_check burst 300 300
    stop_responder
    ;;
  repeated)
    # The same interface three times is opened once: one reflection each.
    start_responder -ifs pr0,pr0~zeek,pr0 -concurrency 10
    reflect_and_check burst 5 5
    stop_responder
    ;;
  outbound)
    # GENEVE that R itself sends out of pr0 is not captured and reflected.
    start_responder -ifs pr0 -concurrency 10
    start_capture
    timeout 60 ip netns exec "$R" "$PY" "$tool" send burst pr0 "$RMAC" "$SMAC" "$work/sent.pcap" 3 \
      || fail "sending from R"
    tool wait "$work/got.pcap" 3 30 || fail "frames from R missing"
    sleep 1.5
    stop_capture
    n=$(tool count "$work/got.pcap")
    [ "$n" = 3 ] || fail "$n frames arrived at S, want 3 (outbound frames were reflected)"
    stop_responder
    ;;
  gone)
    # An interface that is down at start ends the program; one that
    # disappears later ends only its own capture.
    add_second_pair
    timeout 10 ip -n "$R" link set pg0 down || fail "pg0 down"
    ip netns exec "$R" timeout 20 "$bin" -ifs pr0,pg0 -health -healthPort 8080 >"$work/r.out" 2>"$work/r.err"
    rstatus=$?
    [ "$rstatus" = 1 ] || fail "pg0 down at start: exit status $rstatus, want 1 (124: still running)"
    grep -Eqx '[0-9/]{10} [0-9:]{8} Failed to create PCAP handle: pg0: That device is not up' "$work/r.err" \
      || fail "pg0 down at start: no \"Failed to create PCAP handle: pg0: That device is not up\""
    timeout 10 ip -n "$R" link set pg0 up || fail "pg0 up"
    start_responder -ifs pg0,pr0 -concurrency 4
    timeout 10 ip -n "$R" link del pg0 || fail "deleting pg0"
    sleep 0.5
    kill -0 "$rpid" 2>/dev/null || fail "parrystep ended with the interface"
    reflect_and_check burst 5 5
    code=$(health_status)
    [ "$code" = 204 ] || fail "health check answered $code after the interface went"
    stop_responder
    [ "$rstatus" = 1 ] || fail "exit status $rstatus, want 1"
    ;;
  rate)
    # 2000 frames at 1000 a second, replayed by tcpreplay: all come back, and
    # while they are handled no task spins or yields the processor (strace
    # stops parrystep only at sched_yield, so it runs at its own pace).
    command -v tcpreplay >/dev/null || skip "tcpreplay is not installed"
    command -v strace >/dev/null || skip "strace is not installed"
    tool write burst "$SMAC" "$RMAC" "$work/rate.pcap" 2000 || fail "writing the frames"
    WRAP=(strace --seccomp-bpf -f -ttt -e trace=sched_yield -o "$work/yields")
    start_responder -ifs pr0
    WRAP=()
    start_capture
    cpu0=$(cpu_ticks)
    t0=$(date +%s.%N)
    timeout 60 ip netns exec "$S" tcpreplay -q --pps=1000 -i ps0 "$work/rate.pcap" >/dev/null \
      || fail "tcpreplay failed"
    tool wait "$work/got.pcap" 2000 30 || fail "frames lost at 1000 frames/s"
    t1=$(date +%s.%N)
    cpu1=$(cpu_ticks)
    sleep 1.5
    stop_capture
    tool check "$work/rate.pcap" "$work/got.pcap" 2000 || fail "reflections differ"
    yields=$(awk -v a="$t0" -v b="$t1" '/ sched_yield\(/ && $2 >= a && $2 <= b' "$work/yields" | wc -l)
    echo "2000 frames at 1000/s: $yields sched_yield calls, $(( cpu1 - cpu0 ))/100 s of processor time"
    [ "$yields" -le 20 ] || fail "$yields sched_yield calls while 2000 frames were handled (a spinning hand-over)"
    stop_responder
    # A single handler keeps up as well, and reflects one frame at a time in
    # the order they were handed over.
    start_responder -ifs pr0 -concurrency 1
    replay_and_check "$work/rate.pcap" 1000 "1000 frames/s, one handler" --pps=1000 --limit=1000
    tool order "$work/rate.pcap" "$work/got.pcap" || fail "one handler reflected out of order"
    stop_responder
    ;;
  wakeups)
    # Frames one at a time, each sent once the last has come back: the
    # capture reader, woken by the frame, hands it over and reflects it
    # itself with a waiting handler's decoding state, so the one wake-up is
    # the reader's. A forwarder and a handler woken for each frame as well
    # would sleep again after it: three voluntary context switches a frame.
    start_responder -ifs pr0
    switches() { cat /proc/"$rpid"/task/*/status | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
    sw0=$(switches)
    timeout 120 ip netns exec "$S" "$PY" "$tool" pingpong burst ps0 "$SMAC" "$RMAC" "$work/sent.pcap" 300 \
      || fail "frames one at a time"
    sw1=$(switches)
    echo "300 frames one at a time: $(( sw1 - sw0 )) voluntary context switches"
    [ $(( sw1 - sw0 )) -le 600 ] || fail "$(( sw1 - sw0 )) voluntary context switches for 300 frames (tasks woken for each)"
    stop_responder
    ;;
  flood)
    # 600 frames as fast as tcpreplay sends them: the capture ring holds
    # them all, however late the reader comes to it (and the kernel's own
    # queue of frames in flight on a processor, 1000, holds them too).
    command -v tcpreplay >/dev/null || skip "tcpreplay is not installed"
    tool write burst "$SMAC" "$RMAC" "$work/flood.pcap" 600 || fail "writing the frames"
    start_responder -ifs pr0
    replay_and_check "$work/flood.pcap" 600 "a flood" --topspeed
    stop_responder
    ;;
  signals)
    # A second stop signal during the shutdown is the same stop. Two at once
    # of different kinds (one of a kind that is still pending is merged by
    # the kernel), then as `timeout` stops a program: SIGTERM to it and then
    # to its process group.
    for round in 1 2 3; do
      start_responder -ifs pr0 -debug
      kill -TERM "$rpid"
      kill -INT "$rpid"
      await_exit
      check_shutdown "SIGTERM and SIGINT, round $round" health
    done
    # Every stop ends the same way, the health check's last line included,
    # also with every thread on one processor, where the health check's
    # task is the last to run.
    cpu=$(taskset -c -p $$ | sed 's/.*: //; s/[,-].*//')
    for round in $(seq 15); do
      start_responder -ifs pr0 -debug
      taskset -a -c -p "$cpu" "$rpid" >/dev/null || fail "taskset"
      stop_responder
      check_shutdown "on processor $cpu alone, round $round" health
    done
    for round in 1 2 3; do
      ip netns exec "$R" timeout --preserve-status -s TERM 1 "$bin" -ifs pr0 -debug \
        >"$work/r.out" 2>"$work/r.err"
      rstatus=$?
      check_shutdown "under timeout, round $round"
    done
    ;;
  lifecycle)
    start_responder -ifs pr0 -debug
    for m in GET POST PUT DELETE PATCH OPTIONS; do
      for path in / /healthz "/a/b?c=d"; do
        out=$(timeout 10 ip netns exec "$R" curl -s -X "$m" -o "$work/body" -w '%{http_code}' \
          "http://127.0.0.1:8080$path")
        [ "$out" = 204 ] || fail "$m $path answered $out"
        [ -s "$work/body" ] && fail "$m $path answered with a body"
      done
    done
    out=$(timeout 10 ip netns exec "$R" curl -s -I -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/x)
    [ "$out" = 204 ] || fail "HEAD answered $out"
    stop_responder
    [ "$rstatus" = 1 ] || fail "exit status $rstatus after SIGTERM, want 1"
    grep -qx "Shutting down..." "$work/r.out" || fail "no 'Shutting down...' on standard output"
    grep -qx "All routines exited" "$work/r.out" || fail "no 'All routines exited' with -debug"
    grep -qx "Starting health check listener..." "$work/r.out" || fail "no health start line"
    check_shutdown "SIGTERM" health
    # A health check that cannot listen, its port held by another program,
    # says so with that line at start, and not again at the stop.
    ip netns exec "$R" timeout 120 "$PY" -c 'import socket, time
s = socket.socket()
s.bind(("0.0.0.0", 8080))
s.listen()
print("listening", flush=True)
time.sleep(120)' >"$work/taken" 2>&1 &
    pids+=("$!")
    await_line "$work/taken" '^listening$' 300 || fail "the port was not taken: $(cat "$work/taken")"
    ip netns exec "$R" "$bin" -ifs pr0 -health -healthPort 8080 -debug >"$work/r.out" 2>"$work/r.err" &
    rpid=$! wpid=$!
    pids+=("$rpid")
    await_line "$work/r.out" '^Shutdown health check listener\.\.\.$' 300 \
      || fail "no \"Shutdown health check listener...\" from a health check that could not listen"
    stop_responder
    check_shutdown "SIGTERM, the health check not listening"
    n=$(grep -cx "Shutdown health check listener..." "$work/r.out")
    [ "$n" = 1 ] || fail "\"Shutdown health check listener...\" printed $n times by a health check that could not listen"
    ;;
  stalled)
    # Clients that never finish a request head hold only their own
    # connections, are dropped once the head is overdue, and do not hold up
    # a SIGTERM.
    slow="$(dirname "$tool")/slow_clients.py"
    start_responder -ifs pr0
    ip netns exec "$R" timeout 120 "$PY" "$slow" 8080 50 4 >"$work/slow1" 2>&1 &
    pids+=("$!")
    await_line "$work/slow1" '^ready$' 300 || fail "slow clients did not connect: $(cat "$work/slow1")"
    for _ in 1 2 3; do
      code=$(timeout 20 ip netns exec "$R" curl -s --max-time 10 -o /dev/null -w '%{http_code}' \
        http://127.0.0.1:8080/)
      [ "$code" = 204 ] || fail "health check beside stalled clients answered $code"
    done
    await_line "$work/slow1" '^closed 54$' 300 \
      || fail "stalled clients not closed by the server: $(tail -n 1 "$work/slow1")"
    ip netns exec "$R" timeout 120 "$PY" "$slow" 8080 50 4 >"$work/slow2" 2>&1 &
    pids+=("$!")
    await_line "$work/slow2" '^ready$' 300 || fail "slow clients did not connect again: $(cat "$work/slow2")"
    stop_responder
    [ "$rstatus" = 1 ] || fail "exit status $rstatus after SIGTERM, want 1"
    ;;
  idle)
    # A program that has nothing to do sleeps: no wake-ups with no frame and
    # no client, none either while an interface is down; the interface up
    # again, its frames are reflected again; one removed while it is down
    # ends its own capture (its reader and forwarder) and nothing else.
    add_second_pair
    start_responder -ifs pr0,pg0 -concurrency 4
    switches() { cat /proc/"$rpid"/task/*/status | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
    threads() { ls /proc/"$rpid"/task | wc -l; }
    # Wake-ups over 2 s, after $1 s (the health check's answering thread is
    # kept 2 s for the next check).
    wakeups() {
      sleep "$1"
      local a b
      a=$(switches)
      sleep 2
      b=$(switches)
      echo $(( b - a ))
    }
    n=$(wakeups 3)
    echo "idle, interfaces up: $n wake-ups in 2 s"
    [ "$n" -le 5 ] || fail "$n wake-ups in 2 s with nothing to do"
    timeout 10 ip -n "$R" link set pr0 down || fail "pr0 down"
    n=$(wakeups 0.5)
    echo "idle, pr0 down: $n wake-ups in 2 s"
    [ "$n" -le 5 ] || fail "$n wake-ups in 2 s with pr0 down"
    timeout 10 ip -n "$R" link set pr0 up || fail "pr0 up"
    for _ in $(seq 50); do
      timeout 5 ip -n "$S" link show ps0 | grep -q LOWER_UP && break
      sleep 0.1
    done
    reflect_and_check burst 5 5
    t0=$(threads)
    timeout 10 ip -n "$R" link set pg0 down || fail "pg0 down"
    n=$(wakeups 0.5)
    echo "idle, pg0 down: $n wake-ups in 2 s"
    [ "$n" -le 5 ] || fail "$n wake-ups in 2 s with pg0 down"
    timeout 10 ip -n "$R" link del pg0 || fail "deleting pg0"
    for _ in $(seq 50); do
      [ "$(threads)" -le $(( t0 - 2 )) ] && break
      sleep 0.1
    done
    [ "$(threads)" -le $(( t0 - 2 )) ] || fail "pg0's capture did not end when it was removed ($(threads) threads, $t0 before)"
    kill -0 "$rpid" 2>/dev/null || fail "parrystep ended with the interface"
    code=$(health_status)
    [ "$code" = 204 ] || fail "health check answered $code after pg0 went"
    reflect_and_check burst 5 5
    stop_responder
    [ "$rstatus" = 1 ] || fail "exit status $rstatus, want 1"
    ;;
  crowd)
    # Crowds that take more descriptors than parrystep has, under the soft
    # open-files limit services usually get and a hard one above it: the
    # soft limit is raised to the hard one, and for each newcomer it has no
    # descriptor for, the connection that has waited longest is closed, so
    # every check is answered: beside connections that send nothing, and
    # beside clients that each send part of a head and connect again as
    # soon as they are closed.
    crowd="$(dirname "$tool")/crowd_clients.py"
    [ "$(ulimit -Hn)" -ge 8192 ] || skip "the crowd takes more descriptors than the hard limit ($(ulimit -Hn))"
    # A crowd of $2 silent connections and $3 reconnecting clients, called
    # $1, for 4 s with ten checks beside it, each with 5 s and all to be
    # answered 204; sets `last` to the number on the crowd's last line
    # that begins with $4.
    beside() {
      local out="$work/crowd$2-$3"
      ip netns exec "$R" timeout 120 "$PY" "$crowd" 8080 "$2" "$3" 4 >"$out" 2>&1 &
      pids+=("$!")
      await_line "$out" '^ready$' 600 || fail "$1 did not connect: $(cat "$out")"
      for i in $(seq 10); do
        code=$(timeout 20 ip netns exec "$R" curl -s --max-time 5 -o /dev/null -w '%{http_code}' \
          http://127.0.0.1:8080/)
        [ "$code" = 204 ] || fail "check $i beside $1 answered $code"
      done
      await_line "$out" "^$4" 300 || fail "$1 did not end: $(cat "$out")"
      cat "$out"
      last=$(awk -v k="$4" 'index($0, k) == 1 {print $NF}' "$out")
    }
    NOFILE=1024:1536
    start_responder -ifs pr0
    NOFILE=
    limits=$(awk '/^Max open files/ {print $4 ":" $5}' /proc/"$rpid"/limits)
    [ "$limits" = 1536:1536 ] || fail "open-files limit $limits, want the soft one raised to 1536:1536"
    beside "2000 silent connections" 2000 0 "silent closed"
    [ "$last" -ge 464 ] || fail "the server closed $last of the 2000 silent connections, which need more descriptors than its 1536"
    beside "2000 reconnecting clients" 0 2000 reconnected
    [ "$last" -gt 0 ] || fail "the server closed none of the reconnecting clients"
    stop_responder
    [ "$rstatus" = 1 ] || fail "exit status $rstatus, want 1"
    ;;
  kept)
    # A checker that keeps its connection alive between checks has made
    # progress each time it is answered. Under a hard open-files limit of
    # 1024, which cannot be raised, beside clients that each send part of a
    # head (or nothing) and connect again as soon as they are closed, every
    # newcomer takes the place of a connection that waits: always one of
    # the crowd's, never the checker's, whose every check is answered on the
    # one connection it keeps.
    crowd="$(dirname "$tool")/crowd_clients.py"
    kept="$(dirname "$tool")/kept_checker.py"
    [ "$(ulimit -Hn)" -ge 4096 ] || skip "the crowd takes more descriptors than the hard limit ($(ulimit -Hn))"
    NOFILE=1024:1024
    start_responder -ifs pr0
    NOFILE=
    for send in half nothing; do
      out="$work/kept-$send"
      ip netns exec "$R" timeout 120 "$PY" "$crowd" 8080 0 1500 3 "$send" >"$out" 2>&1 &
      pids+=("$!")
      await_line "$out" '^ready$' 600 || fail "the crowd sending $send did not connect: $(cat "$out")"
      ip netns exec "$R" timeout 120 "$PY" "$kept" 8080 4 0.5 >"$work/checker" 2>&1 \
        || fail "the kept-alive checker beside 1500 clients sending $send: $(cat "$work/checker")"
      await_line "$out" '^reconnected' 300 || fail "the crowd sending $send did not end: $(cat "$out")"
      cat "$work/checker" "$out"
      n=$(awk '/^reconnected/ {print $2}' "$out")
      [ "$n" -gt 0 ] || fail "the server closed none of the crowd sending $send"
    done
    stop_responder
    [ "$rstatus" = 1 ] || fail "exit status $rstatus, want 1"
    ;;
  loopback)
    # A frame sent on lo comes back in on lo, so a reflection there would be
    # captured and reflected again without end: lo is refused at start, and
    # one GENEVE frame on lo stays one frame.
    LOMAC=00:00:00:00:00:00
    start_capture "$R" lo
    for ifs in lo pr0,lo "lo~zeek,pr0"; do
      ip netns exec "$R" timeout 5 "$bin" -ifs "$ifs" -debug >"$work/r.out" 2>"$work/r.err" &
      rpid=$!
      pids+=("$rpid")
      sleep 1
      timeout 60 ip netns exec "$R" "$PY" "$tool" send burst lo "$LOMAC" "$LOMAC" "$work/sent.pcap" 1 \
        || fail "sending on lo"
      wait "$rpid"
      rstatus=$?
      [ "$rstatus" = 1 ] || fail "-ifs $ifs: exit status $rstatus, want 1 (124: still running)"
      grep -Eq '^[0-9/]{10} [0-9:]{8} Failed to create PCAP handle: lo: is a loopback interface; ' \
        "$work/r.err" || fail "-ifs $ifs: no loopback refusal on standard error"
      grep -q '^PACKET: ' "$work/r.out" && fail "-ifs $ifs: a frame was handled"
    done
    sleep 1
    stop_capture
    n=$(tool count "$work/got.pcap")
    [ "$n" = 3 ] || fail "$n GENEVE frames on lo for 3 sent (reflections were captured again)"
    ;;
  *)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
