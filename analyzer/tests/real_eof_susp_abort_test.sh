#!/usr/bin/env bash
# A real inetutils telnet client sends IAC EOF, IAC SUSP and IAC ABORT
# (RFC 1184; its `send eof`, `send susp` and `send abort`) between lines
# typed to inetutils-telnetd (started by inetutils-inetd on a free high
# port, with a line-echoing login program), captured on loopback by
# tcpdump. telnet-replay must report each of the three commands as a
# control code of its own number, go on with the data after it, reject
# nothing, give the same output whole and byte by byte, and see the same
# commands as tshark's dissector.
set -euo pipefail
replay=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session_lib.sh"
session_begin eof tcpdump tshark expect telnet /usr/sbin/telnetd /usr/sbin/inetutils-inetd

port=$(free_port)

# telnetd passes the commands on to the terminal as its end-of-file,
# suspend and quit characters: the login program ignores the signals, and
# an end of file ends only the line being read.
cat >"$tmp/login.sh" <<'LOGIN'
#!/bin/sh
trap '' TSTP QUIT INT
printf 'ready\r\n'
misses=0
while [ "$misses" -lt 5 ]; do
    if IFS= read -r line; then
        misses=0
        printf 'got: %s\r\n' "$line"
        # (telnetd may close the session before this line has left the
        # terminal; the test awaits only the end of the session.)
        [ "$line" = bye ] && exit 0
    else
        misses=$((misses + 1))
    fi
done
LOGIN
chmod +x "$tmp/login.sh"

start_capture "$tmp/session.pcap" "$port" 240

start_telnetd "$tmp/login.sh" "$port"

# Each command from the client's command mode (entered with ^]), then a
# line that the login program must echo, so the command has reached it.
cat >"$tmp/session.exp" <<EXP
$expect_steps
spawn telnet
step "telnet> "
send "open 127.0.0.1 $port\r"
step "ready"
send "before\r"
step "got: before"
foreach {cmd line} {eof after-eof susp after-susp abort after-abort} {
    send "\035"
    step "telnet> "
    send "send \$cmd\r"
    send "\$line\r"
    step "got: \$line"
}
# The login program ends at "bye"; its last line may be lost with the
# terminal, so only the end of the session is awaited.
send "bye\r"
step eof
EXP
run_session "$tmp/session.exp"

stop_capture "$tmp/session.pcap"

timeout 20 "$replay" "$tmp/session.pcap" >"$tmp/events.txt"
timeout 60 "$replay" --chunk 1 "$tmp/session.pcap" >"$tmp/events1.txt"
cmp "$tmp/events.txt" "$tmp/events1.txt" || { echo "output depends on delivery size"; exit 1; }
if grep -q "reject_protocol\|parse_error" "$tmp/events.txt"; then
    echo "a direction was rejected"; cat "$tmp/events.txt"; exit 1
fi

dport=$(tshark -r "$tmp/session.pcap" -T fields -e tcp.dstport -c 1 2>/dev/null)
tshark -r "$tmp/session.pcap" -d "tcp.port==$dport,telnet" -Y "tcp.dstport==$dport" -T fields -e telnet.cmd \
    -E occurrence=a -E separator=, 2>/dev/null >"$tmp/tshark-cmds.txt"
/usr/bin/python3 - "$tmp" <<'PY'
import re, sys
tmp = sys.argv[1]
lines = open(f"{tmp}/events.txt").read().splitlines()
orig = [l for l in lines if re.match(r"\S+ \[[^]]*\], T(, |$)", l)]

# The originator's commands in order, and where each data line comes.
commands = [int(m.group(1)) for l in orig
            if (m := re.search(r"Telnet::control_code .*, T, TelnetCode::<unknown-(\d+)>, TelnetOptionCode::Undef$", l))]
if commands != [236, 237, 238]:
    print(f"EOF, SUSP and ABORT not reported as commands: {commands}")
    print("\n".join(orig))
    sys.exit(1)

def where(pattern):
    hits = [i for i, l in enumerate(orig) if re.search(pattern, l)]
    if not hits:
        print(f"missing: {pattern}")
        sys.exit(1)
    return hits[0]

at = {c: where(rf"TelnetCode::<unknown-{c}>") for c in commands}
for code, line in ((236, "after-eof"), (237, "after-susp"), (238, "after-abort")):
    # The client ends a line typed after command mode with LF alone.
    data = where(rf"Telnet::data .*, T, {line}\\x0[ad]")
    # The line comes after its command, and its block is confirmed.
    if not at[code] < data or not any(l.startswith("confirm_protocol") for l in orig[data + 1:]):
        print(f"the line after command {code} is not reported after it")
        sys.exit(1)
where(r"Telnet::data .*, T, bye\\x0d")

# tshark's dissector sees the same three commands from the client.
theirs = [int(c) for l in open(f"{tmp}/tshark-cmds.txt") for c in l.strip().split(",") if c]
rfc1184 = [c for c in theirs if 236 <= c <= 238]
if rfc1184 != commands:
    print(f"tshark shows {rfc1184}, ours {commands}")
    sys.exit(1)
print(f"commands {commands} reported, with the data after each")
PY
