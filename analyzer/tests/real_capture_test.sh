#!/usr/bin/env bash
# A real Telnet session on loopback: inetutils-telnetd (started per connection
# by inetutils-inetd on a free high port, with a harmless login program so no
# password exists), inetutils-telnet driven by expect (8-bit path, so BINARY;
# TERM, DISPLAY and a user variable set with the client's `environ` command),
# tcpdump on lo writing the capture. telnet-replay must reassemble both
# directions exactly as tshark's "follow,tcp,raw" does, drive the parsers
# over them with the same output whole and byte by byte, and report the
# commands, options and sub-option strings that tshark's dissector shows.
# The server writes a listing a line at a time, which the client only
# acknowledges, before the client's last lines. The capture is then edited
# as imperfect captures come (edited_captures.py): a segment lost, numbers
# that no byte explains, the ports used again, a reset that carries a text,
# a pipe that stays open.
set -euo pipefail
replay=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session_lib.sh"
session_begin capture tcpdump tshark expect telnet /usr/sbin/telnetd /usr/sbin/inetutils-inetd

port=$(free_port)

cat >"$tmp/login.sh" <<'LOGIN'
#!/bin/sh
printf 'harmless login\r\nname: '
read name
printf 'hello %s\r\n' "$name"
printf 'data with \377 inside\r\n'
# A listing written a line at a time: the server sends segment after
# segment, and the client only acknowledges them.
i=1
while [ "$i" -le 40 ]; do
    printf 'listing line %s\r\n' "$i"
    sleep 0.03
    i=$((i + 1))
done
read more
printf 'more: %s\r\n' "$more"
# telnetd may close the session as soon as the program ends, before the
# last line has left the terminal: the client's answer to it ends the
# program.
read done
LOGIN
chmod +x "$tmp/login.sh"

start_capture "$tmp/session.pcap" "$port" 240

start_telnetd "$tmp/login.sh" "$port"

cat >"$tmp/session.exp" <<EXP
$expect_steps
set env(TERM) vt100
# A display that names its host is sent as it is (":7" would go out under
# whatever name the machine resolves its own to).
set env(DISPLAY) localhost:7
spawn telnet -8
step "telnet> "
send "environ define MYVAR myvalue\r"
step "telnet> "
send "environ export MYVAR\r"
step "telnet> "
send "open 127.0.0.1 $port\r"
step "name: "
send "tester\r"
step "hello tester"
step "inside"
step "listing line 40\r"
send "after the listing\r"
step "more: after the listing"
send "bye\r"
step eof
EXP
run_session "$tmp/session.exp"

stop_capture "$tmp/session.pcap"

"$replay" --dump-streams "$tmp/ours" "$tmp/session.pcap" >"$tmp/events.txt"
"$replay" --chunk 1 "$tmp/session.pcap" >"$tmp/events1.txt"
"$replay" --print - "$tmp/session.pcap" >"$tmp/debug.txt"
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

# What the telnet dissector reports, per direction, beside our events.
dport=$(tshark -r "$tmp/session.pcap" -T fields -e tcp.dstport -c 1 2>/dev/null)
tshark -r "$tmp/session.pcap" -d "tcp.port==$dport,telnet" -T fields -e tcp.srcport -e tcp.dstport \
    -e telnet.cmd -e telnet.string_subopt.value -e telnet.option_data -E occurrence=a -E separator='|' \
    >"$tmp/fields.txt" 2>/dev/null
tshark -r "$tmp/session.pcap" -d "tcp.port==$dport,telnet" -V 2>/dev/null >"$tmp/tree.txt"
/usr/bin/python3 - "$tmp" "$dport" <<'PY'
import re, sys
tmp, server_port = sys.argv[1], sys.argv[2]

# Per direction: each command as (code, option name), from tshark's tree.
theirs = {True: [], False: []}
orig = None
for line in open(f"{tmp}/tree.txt"):
    m = re.match(r"Transmission Control Protocol, Src Port: (\d+), Dst Port: (\d+)", line)
    if m:
        orig = m.group(2) == server_port
        continue
    m = re.match(r"        Command: .* \((\d+)\)$", line)
    if m:
        theirs[orig].append([int(m.group(1)), None])
        continue
    m = re.match(r"        Subcommand: (.*)$", line)
    if m and theirs[orig] and theirs[orig][-1][1] is None:
        theirs[orig][-1][1] = m.group(1)

def norm(name):
    # Expected difference: tshark spells "Suppress Go Ahead", our label
    # keeps the historical "SupressGoAhead".
    return re.sub(r"[^a-z]", "", name.lower()).replace("suppress", "supress") if name else None

codes = {"EndOfRecord": 239, "SE": 240, "NOP": 241, "DataMark": 242, "Break": 243, "InterruptProcess": 244,
         "AbortOutput": 245, "AreYouThere": 246, "EraseChar": 247, "EraseLine": 248, "GoAhead": 249, "SB": 250,
         "WILL": 251, "WONT": 252, "DO": 253, "DONT": 254}
ours = {True: [], False: []}
for line in open(f"{tmp}/debug.txt"):
    m = re.match(r"\*\*\*\*\* TelnetControlCode, (True|False), \[\$code=TelnetCode::(\w+), \$option_code=TelnetOptionCode::(\w+)", line)
    if not m:
        continue
    is_orig, code, option = m.group(1) == "True", codes[m.group(2)], m.group(3)
    if code == 250:
        option = re.search(r"\$sb=\[\$subcommand=TelnetOptionCode::(\w+)", line).group(1)
        ours[is_orig].append([250, option])
        # Expected difference: tshark lists the closing IAC SE as a command
        # of its own; for us it ends the sub-option.
        ours[is_orig].append([240, None])
    else:
        ours[is_orig].append([code, None if option == "Undef" else option])

fail = False
for side in (True, False):
    a = [(c, norm(o)) for c, o in theirs[side]]
    b = [(c, norm(o)) for c, o in ours[side]]
    if a != b:
        print(f"{'originator' if side else 'responder'} commands differ:\n tshark {a}\n ours   {b}")
        fail = True

events = open(f"{tmp}/events.txt").read()
fields = open(f"{tmp}/fields.txt").read()
strings = [v for line in fields.splitlines() for v in line.split("|")[3].split(",") if v]
# The terminal type and X display location strings are tshark's values;
# the terminal speed tshark leaves as option data (action byte 00, then the
# text), so it is decoded here.
speeds = [bytes.fromhex(d)[1:].decode() for line in fields.splitlines() for d in line.split("|")[4].split(",")
          if d.startswith("00") and re.fullmatch(r"00(3[0-9]|2c)+", d)]
want = {"terminal_type": "VT100", "x_display_location": "localhost:7"}
for event, value in want.items():
    if value not in strings:
        print(f"tshark does not show {value}: {strings}")
        fail = True
    if f"Telnet::{event} " not in events or not re.search(rf"Telnet::{event} .*, T, {re.escape(value)}$", events, re.M):
        print(f"missing {event} {value}")
        fail = True
if speeds != ["38400,38400"] or not re.search(r"Telnet::terminal_speed .*, T, 38400,38400$", events, re.M):
    print(f"terminal speed: tshark {speeds}")
    fail = True
# NEW-ENVIRON: DISPLAY and the user variable set with `environ`.
for item in ("UserVar, MYVAR", "ValueVal, myvalue", "Var, DISPLAY", "ValueVal, localhost:7"):
    if f"NewEvironTypes::{item}" not in events:
        print(f"missing environ_value {item}")
        fail = True
# The escaped 0xFF of the responder's text, and the line the user typed.
for pattern in (r"Telnet::data .*, F, data with \\xff", r"Telnet::data .*, T, tester\\x0d"):
    if not re.search(pattern, events):
        print(f"missing data {pattern}")
        fail = True
for opt in ("BinaryTransmission", "Echo", "SupressGoAhead"):
    if not re.search(rf"control_code .*, TelnetCode::WILL, TelnetOptionCode::{opt}$", events, re.M):
        print(f"no WILL {opt}")
        fail = True
if not theirs[True] or not theirs[False]:
    print("tshark shows no commands")
    fail = True
print(f"{len(theirs[True])} + {len(theirs[False])} commands compared")
sys.exit(1 if fail else 0)
PY
echo "commands and sub-option strings agree with tshark"

# The capture edited as imperfect captures come: numbers that no byte
# explains change nothing, bytes lost are the exact gap they were, and the
# rest of what the replay does with real captures' quirks.
/usr/bin/python3 "$here/edited_captures.py" telnetd "$replay" "$tmp/session.pcap"
