# Sourced by the real-terminal tests. session_begin gives them a scratch
# folder in `tmp` and `pids`, what their cleanup kills.
session_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# session_begin NAME TOOL...: fails unless every tool is there; makes
# $tmp and ends every pid in `pids` and removes $tmp at exit (copying it to
# /tmp/kept-NAME first when KEEP is set, and its captures to
# $KEEP_CAPTURES/NAME.pcap when that names a folder). A test with more to
# end first defines session_cleanup_extra.
session_begin() {
    session_name=$1
    shift
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
    done
    tmp=$(mktemp -d "/tmp/analyzer-$session_name-XXXXXX")
    pids=()
    trap session_cleanup EXIT
}

session_cleanup() {
    [ -n "${KEEP:-}" ] && cp -r "$tmp" "/tmp/kept-$session_name"
    if [ -n "${KEEP_CAPTURES:-}" ]; then
        local f
        for f in "$tmp"/*.pcap; do [ -f "$f" ] && cp "$f" "$KEEP_CAPTURES/$session_name.pcap"; done
    fi
    if declare -F session_cleanup_extra >/dev/null; then session_cleanup_extra; fi
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}

# free_port: a TCP port on 127.0.0.1 that nothing holds now, for a server
# that a test starts there.
free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The first lines of the expect scripts of the telnetd sessions. `step TEXT`
# waits for TEXT from the session, `step eof` for its end, each for up to a
# minute however loaded the machine is; when it does not come, the script
# ends at once and says what it waited for. (expect's own timeout would go
# on with the next step, and a loaded machine would show as a session that
# does not end in time.) run_session bounds the whole script.
expect_steps='
proc step {what} {
    set timeout 60
    if {$what eq "eof"} {
        expect eof {} timeout { send_user "\nno end of the session within 60 s\n"; exit 1 }
    } else {
        expect -exact $what {} timeout {
            send_user "\nno \"$what\" within 60 s\n"; exit 1
        } eof {
            send_user "\nthe session ended before \"$what\"\n"; exit 1
        }
    }
}
'

# run_session SCRIPT: runs the expect SCRIPT, its transcript in
# $tmp/expect.log, for at most 200 s; on failure shows the transcript and
# inetd's log and fails.
run_session() {
    timeout 200 expect "$1" >"$tmp/expect.log" 2>&1 || {
        cat "$tmp/expect.log" "$tmp/inetd.log"
        exit 1
    }
}

# start_host SCRIPT [ARGS...]: a scripted Python host in the background; its
# pid in $host and in `pids`, the port it prints in $port, its errors in
# $tmp/host.log.
start_host() {
    timeout 40 /usr/bin/python3 "$@" >"$tmp/port" 2>"$tmp/host.log" &
    host=$!
    pids+=("$host")
    for _ in $(seq 300); do [ -s "$tmp/port" ] && break; sleep 0.1; done
    port=$(head -1 "$tmp/port")
    [ -n "$port" ] || { cat "$tmp/host.log"; exit 1; }
}

# start_capture PCAP PORT [SECONDS]: tcpdump on lo for one TCP port, back
# once it listens; its pid in $dump and in `pids`.
# tcpdump's ring holds only 16 packets on lo by default (frames sized for
# its 64 KiB MTU, and each packet taken twice, going out and coming in), so
# a tcpdump that a loaded machine leaves unscheduled for a moment drops
# packets in mid-session; 32 MiB holds 256.
start_capture() {
    timeout "${3:-40}" tcpdump -i lo -B 32768 --immediate-mode -U -w "$1" "tcp port $2" 2>"$tmp/tcpdump.log" &
    dump=$!
    pids+=("$dump")
    for _ in $(seq 300); do grep -q "listening on" "$tmp/tcpdump.log" && break; sleep 0.1; done
    grep -q "listening on" "$tmp/tcpdump.log" || { cat "$tmp/tcpdump.log"; exit 1; }
}

# listening PORT: true when a socket listens on 127.0.0.1:PORT (read from
# the kernel's table, without a connection that a capture would see).
listening() {
    local hex
    hex=$(printf '0100007F:%04X' "$1")
    awk -v a="$hex" '$2 == a && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}

# start_telnetd LOGIN PORT: inetutils-inetd on 127.0.0.1:PORT starting
# inetutils-telnetd with LOGIN as its login program for each connection,
# back once it listens there (fails after 20 s); it ends by itself after
# 240 s, beyond any run_session; its pid in `pids`, its log in
# $tmp/inetd.log.
start_telnetd() {
    echo "127.0.0.1:$2 stream tcp nowait root /usr/sbin/telnetd telnetd -h -E $1" >"$tmp/inetd.conf"
    timeout 240 /usr/sbin/inetutils-inetd -d -p "$tmp/inetd.pid" "$tmp/inetd.conf" >"$tmp/inetd.log" 2>&1 &
    local inetd=$!
    pids+=("$inetd")
    local deadline=$((SECONDS + 20))
    until listening "$2"; do
        if [ $SECONDS -ge $deadline ] || ! kill -0 "$inetd" 2>/dev/null; then
            echo "inetd does not listen on port $2"
            cat "$tmp/inetd.log"
            exit 1
        fi
        sleep 0.1
    done
}

# stop_capture PCAP: once the capture being written (tcpdump writes each
# packet as it takes it) holds the close of its connection, a FIN from each
# side or a reset, stops tcpdump ($dump). Fails after 30 s, and when the
# capture has holes (capture_holes.py): no analyzer could fill them.
stop_capture() {
    local deadline=$((SECONDS + 30)) fins
    until tcpdump -nr "$1" 'tcp[tcpflags] & tcp-rst != 0' 2>/dev/null | grep -q .; do
        fins=$(tcpdump -nr "$1" 'tcp[tcpflags] & tcp-fin != 0' 2>/dev/null | awk '{ print $3 }' | sort -u | wc -l)
        [ "$fins" -ge 2 ] && break
        if [ $SECONDS -ge $deadline ]; then
            echo "the capture does not show the connection's end"
            tcpdump -nr "$1" 2>&1 | tail -5
            exit 1
        fi
        sleep 0.1
    done
    kill -INT "$dump"
    wait "$dump" 2>/dev/null || true
    /usr/bin/python3 "$session_lib_dir/capture_holes.py" "$1" >"$tmp/holes.txt" || {
        echo "the capture lost packets of the session: tcpdump was too slow to take them"
        cat "$tmp/holes.txt" "$tmp/tcpdump.log"
        exit 1
    }
}
