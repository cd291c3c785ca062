#!/usr/bin/env bash
# The session bench's bulk shape beside a real one: inetutils-telnetd
# (started by inetutils-inetd on a free high port) runs a login program
# that `cat`s the bench's bulk file to inetutils-telnet, driven by expect,
# and tcpdump captures it on loopback. What the real server sends of the
# file must be, byte for byte, what the bench's sessions send (every line
# its text, CR NUL, CR LF; a 0xFF doubled; a rare line that the server
# splits between CR and LF aside), and telnet-replay must give the
# same data events for those lines in both captures, each line one event.
# Arguments: telnet-replay, analyzer_bench_session.
set -euo pipefail
replay=$1
bench=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session_lib.sh"
session_begin bulk tcpdump expect telnet /usr/sbin/telnetd /usr/sbin/inetutils-inetd

lines=3000
"$bench" bulk-shape "$tmp" "$lines"

port=$(free_port)

# (telnetd may close the session as soon as the program ends, before the
# last line has left the terminal: the client's answer to it ends the
# program.)
cat >"$tmp/login.sh" <<LOGIN
#!/bin/sh
printf 'name: '
read name
cat "$tmp/bulk.txt"
printf 'all sent\r\n'
read done
LOGIN
chmod +x "$tmp/login.sh"

start_capture "$tmp/real.pcap" "$port" 240

start_telnetd "$tmp/login.sh" "$port"

cat >"$tmp/session.exp" <<EXP
$expect_steps
log_user 0
spawn telnet 127.0.0.1 $port
step "name: "
send "tester\r"
step "all sent"
send "bye\r"
step eof
EXP
run_session "$tmp/session.exp"

stop_capture "$tmp/real.pcap"

"$replay" --dump-streams "$tmp/real" "$tmp/real.pcap" >"$tmp/real.events"
"$replay" --dump-streams "$tmp/bench" "$tmp/bulk.pcap" >"$tmp/bench.events"
tcpdump -nr "$tmp/real.pcap" 2>/dev/null | awk '{ print $NF }' | sort -n | uniq -c | sort -rn | head -3 |
    awk 'BEGIN { printf "the real session'"'"'s commonest segment lengths:" } { printf " %s x %s", $2, $1 } END { print "" }'

/usr/bin/python3 - "$tmp" "$lines" <<'PY'
import re, sys
tmp, lines = sys.argv[1], int(sys.argv[2])
sent = open(f"{tmp}/bulk.sent", "rb").read()
# Where a read of the terminal ends between a line's CR and its LF (a
# loaded machine does that now and then), telnetd sends that CR as CR NUL
# too: the line ends CR NUL, CR NUL, LF. Those lines are taken as the
# others, and counted.
split = b"\r\0\r\0\n"
splits = 0
for name in ("real", "bench"):
    resp = open(f"{tmp}/{name}.0.resp", "rb").read()
    if name == "real":
        splits = resp.count(split)
        if splits > lines // 100:
            print(f"the real session's server split {splits} lines between CR and LF")
            sys.exit(1)
        resp = resp.replace(split, b"\r\0\r\n")
    if resp.count(sent) != 1:
        print(f"the {name} session's server does not send the file as the bench does")
        sys.exit(1)
if sent.count(b"\r\0\r\n") != lines or b"\xff\xff\r\0\r\n" not in sent:
    print("the file as sent lacks what the bench's shape is made of")
    sys.exit(1)

def line_events(name):
    out = []
    for line in open(f"{tmp}/{name}.events", encoding="utf-8", errors="replace"):
        if line.startswith(("parse_error", "reject_protocol", "content_gap", "data_after_end")):
            print(f"the {name} session does not parse whole: {line.strip()}")
            sys.exit(1)
        m = re.match(r"Telnet::data \[[^]]*\], F, (line \d{6} .*)$", line)
        if m:
            out.append(m.group(1).replace("\\x0d\\x00\\x0d\\x00\\x0a", "\\x0d\\x00\\x0d\\x0a"))
    return out

real, bench = line_events("real"), line_events("bench")
if len(real) != lines or real != bench:
    print(f"the file's lines as data events: {len(real)} in the real session, {len(bench)} in the bench's, of {lines}")
    sys.exit(1)
print(f"{lines} lines, {len(sent)} bytes sent alike" + (f" ({splits} split between CR and LF by the real server)" if splits else ""))
PY
