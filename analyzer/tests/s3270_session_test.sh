#!/usr/bin/env bash
# Real 3270 terminal sessions: s3270 against a scripted host
# (tn3270_host.py) in plain TN3270, in TN3270 after taking back the TN3270E
# the terminal agreed to (mode "refuse") and in TN3270E, or against
# Hercules' console port (mode "hercules"), captured with tcpdump on lo.
# The scripted host asks for the query replies and sends a screen with
# every order; the terminal types into the input field and presses Enter.
# Each capture must parse the same whole and byte by byte without an
# error, and the framing must agree with tshark's tn3270 dissector: TN3270E
# data types and sequence numbers, command codes, AIDs, cursor addresses,
# structured-field lengths, order codes and the addresses of SBA orders
# (both raw). In mode "refuse" the host's first record follows the
# terminal's WONT TN3270E closely: with every packet moved by less than 4
# places, the session must still give every line it gives in order. In
# mode "tn3270e" the host's packets alone, the terminal's sequence numbers
# as they were and 2^31 lower, must give the same lines and no gap.
set -euo pipefail
replay=$1
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session_lib.sh"
herc=
session_cleanup_extra() {
    if [ -n "$herc" ]; then kill -KILL "$herc" 2>/dev/null || true; wait "$herc" 2>/dev/null || true; fi
}
session_begin "s3270-$mode" tcpdump tshark s3270

if [ "$mode" = hercules ]; then
    # Hercules' own console port: its logo screen, drawn over plain TN3270
    # for a terminal on a 3270 device. The screen shows this machine's host
    # name, so the capture is made here and never kept.
    command -v hercules >/dev/null || { echo "missing hercules"; exit 1; }
    port=$(free_port)
    printf 'CPUSERIAL 000001\nCPUMODEL 3090\nMAINSIZE 16\nNUMCPU 1\nARCHMODE S/370\nCNSLPORT 127.0.0.1:%s\n0700 3270\n' \
        "$port" >"$tmp/herc.cnf"
    # Hercules may not heed SIGTERM while it runs, so it is killed outright.
    (cd "$tmp" && exec hercules -f herc.cnf -d >"$tmp/host.log" 2>&1 </dev/null) &
    herc=$!
    for _ in $(seq 300); do grep -q "Waiting for console connection" "$tmp/host.log" && break; sleep 0.1; done
    grep -q "Waiting for console connection" "$tmp/host.log" || { cat "$tmp/host.log"; exit 1; }
else
    start_host "$here/tn3270_host.py" "$mode"
fi

start_capture "$tmp/session.pcap" "$port"

if [ "$mode" = hercules ]; then
    printf 'Connect(127.0.0.1:%s)\nWait(3,Seconds)\nAscii()\nQuit()\n' "$port" |
        timeout 20 s3270 >"$tmp/s3270.log" 2>&1 || true
    grep -q "data:.*Hercules Version" "$tmp/s3270.log" || { echo "no Hercules screen"; cat "$tmp/s3270.log"; exit 1; }
    kill -KILL "$herc" 2>/dev/null || true
    wait "$herc" 2>/dev/null || true
    herc=
else
    printf 'Connect(127.0.0.1:%s)\nWait(10,3270Mode)\nWait(10,InputField)\nString("abc")\nEnter()\nWait(2,Seconds)\nAscii(0,1,5)\nQuit()\n' "$port" |
        timeout 30 s3270 >"$tmp/s3270.log" 2>&1 || true
    wait "$host" || { echo "scripted host failed"; cat "$tmp/host.log" "$tmp/s3270.log"; exit 1; }
    grep -q "data: HELLO" "$tmp/s3270.log" || { echo "terminal did not draw the screen"; cat "$tmp/s3270.log"; exit 1; }
fi
stop_capture "$tmp/session.pcap"

"$replay" "$tmp/session.pcap" >"$tmp/events.txt"
"$replay" --chunk 1 "$tmp/session.pcap" >"$tmp/events1.txt"
"$replay" --print - "$tmp/session.pcap" >"$tmp/debug.txt"
cmp "$tmp/events.txt" "$tmp/events1.txt" || { echo "output depends on delivery size"; exit 1; }
if grep -q "reject_protocol\|parse_error" "$tmp/events.txt"; then
    echo "the session was not parsed to its end"; grep "reject_protocol\|parse_error" "$tmp/events.txt"; exit 1
fi

dport=$(tshark -r "$tmp/session.pcap" -T fields -e tcp.dstport -c 1 2>/dev/null)
tshark -r "$tmp/session.pcap" -d "tcp.port==$dport,telnet" -T fields -e tcp.dstport \
    -e tn3270.tn3270e_data_type -e tn3270.tn3270e_seq_number -e tn3270.command_code -e tn3270.aid \
    -e tn3270.cursor_address -e tn3270.sf_length -e tn3270.order_code -e tn3270.buffer_address \
    -E occurrence=a -E separator='|' -E aggregator=',' >"$tmp/fields.txt" 2>/dev/null
/usr/bin/python3 - "$tmp" "$dport" "$mode" <<'PY'
import re, sys
tmp, server_port, mode = sys.argv[1], sys.argv[2], sys.argv[3]

def ints(v):
    return [int(x, 0) for x in v.split(",") if x]

theirs = {k: {True: [], False: []} for k in ("dtype", "seq", "cmd", "aid", "cursor", "sflen", "order", "addr")}
for line in open(f"{tmp}/fields.txt"):
    f = line.rstrip("\n").split("|")
    side = f[0] == server_port
    for k, v in zip(("dtype", "seq", "cmd", "aid", "cursor", "sflen", "order", "addr"), f[1:]):
        theirs[k][side] += ints(v)

ours = {k: {True: [], False: []} for k in theirs}
for line in open(f"{tmp}/events.txt"):
    m = re.match(r"Telnet::(\w+) \[.*\], ([TF]), (.*)$", line.rstrip("\n"))
    if not m:
        continue
    ev, side, args = m.group(1), m.group(2) == "T", m.group(3).split(", ")
    if ev == "tn3270e_header":
        ours["dtype"][side].append(int(re.search(r"<unknown-(\d+)>", args[0]).group(1)) if "unknown" in args[0]
                                   else ["Data3270", "SCSData", "Response"].index(args[0].split("::")[1]))
        ours["seq"][side].append(int(args[3]))
    elif ev == "tn3270_order":
        label = args[0].split("::")[1]
        codes = {"SF": 29, "SFE": 41, "SBA": 17, "SA": 40, "MF": 44, "IC": 19, "PT": 5, "RA": 60, "EUA": 18, "GE": 8}
        ours["order"][side].append(codes[label] if label in codes else int(re.search(r"\d+", label).group(0)))
    elif ev == "tn3270_order_sba":
        ours["addr"][side].append(int(args[0]))

# Commands, AIDs, cursors and structured-field lengths from the debug lines,
# which carry the numbers.
aid_codes = {}
for line in open(f"{tmp}/debug.txt"):
    m = re.match(r"\*\*\*\*\* TN3270RespMessage, \[\$command_code=TN3270CommandCode::(\w+)", line)
    if m:
        codes = {"LCL_W": 1, "LCL_EW": 5, "LCL_EWA": 13, "LCL_EAU": 15, "LCL_WSF": 17, "RMT_EAU": 111, "RMT_EWA": 126,
                 "RMT_W": 241, "RMT_RB": 242, "RMT_WSF": 243, "RMT_EW": 245, "RMT_RM": 246}
        ours["cmd"][False].append(codes[m.group(1)])
    m = re.match(r"\*\*\*\*\* TN3270OrigMessage, \[\$aid=TN3270AID::(\w+), \$cursor=([^,]+),", line)
    if m:
        ours["aid"][True].append({"Enter": 0x7D, "StructuredField": 0x88}.get(m.group(1), -1))
        if m.group(2) != "(not set)":
            ours["cursor"][True].append(int(m.group(2)))
    m = re.match(r"\*\*\*\*\* TN3270StructuredField, (True|False), \[\$length=(\d+)", line)
    if m:
        ours["sflen"][m.group(1) == "True"].append(int(m.group(2)))

fail = False
for k in theirs:
    for side in (True, False):
        a, b = theirs[k][side], ours[k][side]
        if a != b:
            print(f"{k} ({'terminal' if side else 'host'}) differs:\n tshark {a}\n ours   {b}")
            fail = True
for k, side in (("cmd", False), ("order", False)) + ((("aid", True), ("sflen", True)) if mode != "hercules" else ()):
    if not ours[k][side]:
        print(f"no {k} seen")
        fail = True
if mode == "tn3270e" and not (ours["dtype"][True] and ours["dtype"][False]):
    print("no TN3270E headers")
    fail = True
print("compared with tshark:", {k: len(ours[k][True]) + len(ours[k][False]) for k in ours})
sys.exit(1 if fail else 0)
PY

if [ "$mode" = refuse ]; then
    /usr/bin/python3 "$here/../../bench/analyzer/reorder_trials.py" --replay "$replay" --trials 20 \
        "$tmp/session.pcap" || { echo "packets a few places out of order lose lines"; exit 1; }
fi

if [ "$mode" = tn3270e ]; then
    /usr/bin/python3 "$here/edited_captures.py" server-alone "$replay" "$tmp/session.pcap"
fi
