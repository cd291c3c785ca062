# Sourced by the real-terminal tests, which set `tmp` (their scratch folder)
# and keep `pids` (what their cleanup kills).

# start_host SCRIPT [ARGS...]: a scripted Python host in the background; its
# pid in $host and in `pids`, the port it prints in $port, its errors in
# $tmp/host.log.
start_host() {
    timeout 40 /usr/bin/python3 "$@" >"$tmp/port" 2>"$tmp/host.log" &
    host=$!
    pids+=("$host")
    for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
    port=$(head -1 "$tmp/port")
    [ -n "$port" ] || { cat "$tmp/host.log"; exit 1; }
}

# start_capture PCAP PORT [SECONDS]: tcpdump on lo for one TCP port, back
# once it listens; its pid in $dump and in `pids`.
start_capture() {
    timeout "${3:-40}" tcpdump -i lo --immediate-mode -U -w "$1" "tcp port $2" 2>"$tmp/tcpdump.log" &
    dump=$!
    pids+=("$dump")
    for _ in $(seq 100); do grep -q "listening on" "$tmp/tcpdump.log" && break; sleep 0.1; done
    grep -q "listening on" "$tmp/tcpdump.log" || { cat "$tmp/tcpdump.log"; exit 1; }
}
