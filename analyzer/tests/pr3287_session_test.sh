#!/usr/bin/env bash
# A real TN3270E printer session: pr3287 against the scripted host
# (tn3270_host.py printer), captured with tcpdump on lo. The host sends two
# SCS data records, Write Structured Field with Read Partition Query, then
# with SCS Data, each asking for a response, and a PRINT-EOJ; the printer
# prints the SCS records with positive responses, answers the query with its
# query replies and, as its trace says, refuses SCS Data with a negative
# response, printing nothing of it. The capture must parse the same whole
# and byte by byte without an error, SCS Data into its unit with the bytes
# sent, the query replies as the types the trace names, and the TN3270E data
# types and sequence numbers must agree with tshark's dissector.
set -euo pipefail
replay=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session_lib.sh"
session_begin pr3287 tcpdump tshark pr3287

start_host "$here/tn3270_host.py" printer

start_capture "$tmp/session.pcap" "$port"

mkdir "$tmp/trace"
timeout 30 pr3287 -trace -tracedir "$tmp/trace" -command "cat >$tmp/printed.txt" "127.0.0.1:$port" >"$tmp/pr3287.log" 2>&1 || true
wait "$host" || { echo "scripted host failed"; cat "$tmp/host.log" "$tmp/pr3287.log"; exit 1; }
grep -q "PRINTER" "$tmp/printed.txt" || { echo "nothing printed"; cat "$tmp/pr3287.log"; exit 1; }
if grep -q "SFDATA" "$tmp/printed.txt"; then echo "the refused structured field was printed"; exit 1; fi
# How the printer read the structured field, and what it answered.
grep -q "^< WriteStructuredField unsupported ID 0x41$" "$tmp"/trace/x3trc.* ||
    { echo "pr3287 did not trace the SCS Data structured field"; cat "$tmp"/trace/x3trc.*; exit 1; }
grep -q "SENT TN3270E(RESPONSE NEGATIVE-RESPONSE 3) COMMAND-REJECT$" "$tmp"/trace/x3trc.* ||
    { echo "pr3287 did not refuse the structured field"; cat "$tmp"/trace/x3trc.*; exit 1; }
stop_capture "$tmp/session.pcap"

"$replay" "$tmp/session.pcap" >"$tmp/events.txt"
"$replay" --chunk 1 "$tmp/session.pcap" >"$tmp/events1.txt"
"$replay" --print - "$tmp/session.pcap" >"$tmp/debug.txt"
"$replay" --chunk 1 --print - "$tmp/session.pcap" >"$tmp/debug1.txt"
cmp "$tmp/events.txt" "$tmp/events1.txt" || { echo "output depends on delivery size"; exit 1; }
cmp "$tmp/debug.txt" "$tmp/debug1.txt" || { echo "units depend on delivery size"; exit 1; }
if grep -q "reject_protocol\|parse_error" "$tmp/events.txt"; then
    echo "the session was not parsed to its end"; grep "reject_protocol\|parse_error" "$tmp/events.txt"; exit 1
fi
check() {
    grep -q -- "$1" "$tmp/events.txt" || { echo "missing: $1"; cat "$tmp/events.txt"; exit 1; }
}
check "Telnet::tn3270e_header .*, F, TN3270EDataType::SCSData, 0, 2, 0, \\\\xc8\\\\xc5\\\\xd3\\\\xd3\\\\xd6\\\\x15$"
check "Telnet::tn3270e_header .*, T, TN3270EDataType::Response, 0, 0, 1, \\\\x00$"
check "Telnet::tn3270e_header .*, F, TN3270EDataType::Data3270, 0, 2, 3, \\\\xf3\\\\x00\\\\x0bA\\\\x00\\\\xe2\\\\xc6\\\\xc4\\\\xc1\\\\xe3\\\\xc1\\\\x15$"
check "Telnet::tn3270e_header .*, T, TN3270EDataType::Response, 0, 1, 3, \\\\x00$"
check "Telnet::tn3270e_header .*, F, TN3270EDataType::PrintEOJ, 0, 0, 4, $"
grep -qx '\*\*\*\*\* TN3270SCSData, \[\$pid=0, \$data=b"\\xe2\\xc6\\xc4\\xc1\\xe3\\xc1\\x15"\]' "$tmp/debug.txt" ||
    { echo "SCS Data not parsed into its unit"; grep -a "SCSData\|StructuredFieldPayload" "$tmp/debug.txt"; exit 1; }
# The printer's query replies, as its trace names them and as the replay
# reads them.
/usr/bin/python3 - "$tmp" <<'PY'
import glob, re, sys
tmp = sys.argv[1]
QCODES = {"Summary": 0x80, "UsableArea": 0x81, "AlphanumericPartitions": 0x84, "CharacterSets": 0x85,
          "Color": 0x86, "Highlighting": 0x87, "ReplyModes": 0x88, "DbcsAsia": 0x91,
          "DistributedDataManagement": 0x95, "ImplicitPartition": 0xA6}
said = [0x8100 | QCODES[m.group(1)] for l in open(glob.glob(f"{tmp}/trace/x3trc.*")[0], errors="replace")
        if (m := re.match(r"> QueryReply\((\w+)", l))]
read, last = [], None
for l in open(f"{tmp}/debug.txt", errors="replace"):
    if m := re.match(r"\*\*\*\*\* TN3270StructuredFieldPayload, \[\$field_type=(\d+),", l):
        last = int(m.group(1))
    elif l.startswith("***** TN3270StructuredField, True,"):
        read.append(last)
assert said and read == said, f"query replies: trace {said}, replay {read}"
print(f"{len(read)} query replies of the printer read as its trace names them")
PY

dport=$(tshark -r "$tmp/session.pcap" -T fields -e tcp.dstport -c 1 2>/dev/null)
tshark -r "$tmp/session.pcap" -d "tcp.port==$dport,telnet" -T fields -e tcp.dstport \
    -e tn3270.tn3270e_data_type -e tn3270.tn3270e_seq_number -E occurrence=a -E separator='|' -E aggregator=',' \
    >"$tmp/fields.txt" 2>/dev/null
/usr/bin/python3 - "$tmp" "$dport" <<'PY'
import re, sys
tmp, server_port = sys.argv[1], sys.argv[2]
labels = ["Data3270", "SCSData", "Response", "BindImage", "Unbind", "NVTData", "Request", "SSCPLUData", "PrintEOJ"]
theirs = {True: [], False: []}
for line in open(f"{tmp}/fields.txt"):
    f = line.rstrip("\n").split("|")
    types = [int(x, 0) for x in f[1].split(",") if x]
    seqs = [int(x, 0) for x in f[2].split(",") if x]
    theirs[f[0] == server_port] += list(zip(types, seqs))
ours = {True: [], False: []}
for line in open(f"{tmp}/events.txt"):
    m = re.match(r"Telnet::tn3270e_header \[.*\], ([TF]), TN3270EDataType::(\w+), \d+, \d+, (\d+), ", line)
    if m:
        ours[m.group(1) == "T"].append((labels.index(m.group(2)), int(m.group(3))))
fail = False
for side in (True, False):
    if theirs[side] != ours[side] or not ours[side]:
        print(f"{'printer' if side else 'host'} headers differ:\n tshark {theirs[side]}\n ours   {ours[side]}")
        fail = True
print(f"{len(ours[True])} + {len(ours[False])} TN3270E headers agree with tshark")
sys.exit(1 if fail else 0)
PY
