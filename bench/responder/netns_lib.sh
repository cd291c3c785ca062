# What the benches that run parrystep in a network namespace share; sourced.

# The programs named on the command line, as absolute paths, into `bins`.
absolute_paths() {
  bins=()
  for b in "$@"; do bins+=("$(readlink -f "$b")"); done
}

# Waits up to 10 s for a health check on 127.0.0.1:8080 in network
# namespace $1 to answer 204; false when none does.
await_health_check() {
  for _ in $(seq 100); do
    [ "$(ip netns exec "$1" curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/ 2>/dev/null)" = 204 ] \
      && return 0
    sleep 0.1
  done
  return 1
}

# Ends process $1: SIGTERM, then SIGKILL if it still runs 10 s later.
end_process() {
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
}

# Kills what still runs in network namespace $1 and deletes it.
remove_netns() {
  for p in $(timeout 5 ip netns pids "$1" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  timeout 10 ip netns del "$1" 2>/dev/null
}
