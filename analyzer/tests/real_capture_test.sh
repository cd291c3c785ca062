#!/usr/bin/env bash
# A real Telnet session on loopback: inetutils-telnetd (started per connection
# by inetutils-inetd on a free high port, with a harmless login program so no
# password exists), inetutils-telnet driven by expect, tcpdump on lo writing
# the capture. telnet-replay must reassemble both directions exactly as
# tshark's "follow,tcp,raw" does, and drive the parsers over them with the
# same output whole and byte by byte.
set -euo pipefail
replay=$1
for tool in tcpdump tshark expect telnet /usr/sbin/telnetd /usr/sbin/inetutils-inetd; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

tmp=$(mktemp -d /tmp/analyzer-capture-XXXXXX)
pids=()
cleanup() {
    [ -n "${KEEP:-}" ] && cp -r "$tmp" /tmp/kept-capture
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat >"$tmp/login.sh" <<'LOGIN'
#!/bin/sh
printf 'harmless login\r\nname: '
read name
printf 'hello %s\r\n' "$name"
printf 'data with \377 inside\r\n'
LOGIN
chmod +x "$tmp/login.sh"
echo "127.0.0.1:$port stream tcp nowait root /usr/sbin/telnetd telnetd -h -E $tmp/login.sh" >"$tmp/inetd.conf"

timeout 60 tcpdump -i lo --immediate-mode -U -w "$tmp/session.pcap" "tcp port $port" 2>"$tmp/tcpdump.log" &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$tmp/tcpdump.log" && break; sleep 0.1; done
grep -q "listening on" "$tmp/tcpdump.log" || { cat "$tmp/tcpdump.log"; exit 1; }

timeout 60 /usr/sbin/inetutils-inetd -d -p "$tmp/inetd.pid" "$tmp/inetd.conf" >"$tmp/inetd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "registered" "$tmp/inetd.log" && break; sleep 0.1; done

cat >"$tmp/session.exp" <<EXP
set timeout 10
set env(TERM) vt100
spawn telnet 127.0.0.1 $port
expect "name: "
send "tester\r"
expect "hello tester"
expect "inside"
expect eof
EXP
timeout 30 expect "$tmp/session.exp" >"$tmp/expect.log" 2>&1 || { cat "$tmp/expect.log" "$tmp/inetd.log"; exit 1; }

# Let tcpdump write the closing segments, then stop it.
sleep 1
kill -INT "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true

"$replay" --dump-streams "$tmp/ours" "$tmp/session.pcap" >"$tmp/events.txt"
"$replay" --chunk 1 "$tmp/session.pcap" >"$tmp/events1.txt"
cmp "$tmp/events.txt" "$tmp/events1.txt" || { echo "output depends on delivery size"; exit 1; }
grep -q "confirm_protocol .*, T" "$tmp/events.txt" || { echo "no originator block parsed"; cat "$tmp/events.txt"; exit 1; }
grep -q "confirm_protocol .*, F" "$tmp/events.txt" || { echo "no responder block parsed"; cat "$tmp/events.txt"; exit 1; }

tshark -r "$tmp/session.pcap" -qz follow,tcp,raw,0 >"$tmp/follow.txt" 2>/dev/null
/usr/bin/python3 - "$tmp" <<'PY'
import sys, binascii
tmp = sys.argv[1]
node = {0: b"", 1: b""}
body = False
for line in open(f"{tmp}/follow.txt"):
    if line.startswith("Node 1:"):
        body = True
        continue
    if not body or line.startswith("====="):
        continue
    side = 1 if line.startswith("\t") else 0
    node[side] += binascii.unhexlify(line.strip())
ours = {0: open(f"{tmp}/ours.0.orig", "rb").read(), 1: open(f"{tmp}/ours.0.resp", "rb").read()}
for side, name in ((0, "originator"), (1, "responder")):
    if node[side] != ours[side]:
        print(f"{name} differs: tshark {len(node[side])} bytes, ours {len(ours[side])} bytes")
        sys.exit(1)
if b"\xff\xff" not in ours[1] or b"tester" not in ours[0] or not ours[0].startswith(b"\xff"):
    print("the session lacks what it was made for")
    sys.exit(1)
print(f"match: {len(ours[0])} + {len(ours[1])} bytes")
PY
