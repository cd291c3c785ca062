#!/usr/bin/env bash
# A real terminal's first query replies: s3270 (as a 3279 model 5, 27 rows
# of 132 columns) answers the scripted host's Read Partition Query, captured
# with tcpdump on lo. Every query reply it sends must parse without error,
# through the payload dispatch, into its unit, and the decoded values must
# agree with s3270's own trace: its model line (rows and columns), its host
# code page, and the bytes it logged for each reply (the Summary's codes,
# the character-set descriptors, the color pairs).
set -euo pipefail
replay=$1
hosts=$2
. "$hosts/session_lib.sh"
session_begin sf-replies tcpdump s3270

start_host "$hosts/tn3270_host.py" tn3270

start_capture "$tmp/session.pcap" "$port"

printf 'Connect(127.0.0.1:%s)\nWait(10,3270Mode)\nWait(10,InputField)\nString("abc")\nEnter()\nWait(2,Seconds)\nQuit()\n' \
    "$port" | timeout 30 s3270 -model 3279-5 -trace -tracefile "$tmp/trace.txt" >"$tmp/s3270.log" 2>&1 || true
wait "$host" || { echo "scripted host failed"; cat "$tmp/host.log" "$tmp/s3270.log"; exit 1; }
stop_capture "$tmp/session.pcap"

"$replay" "$tmp/session.pcap" >"$tmp/events.txt"
"$replay" --print - "$tmp/session.pcap" >"$tmp/debug.txt"
"$replay" --chunk 1 --print - "$tmp/session.pcap" >"$tmp/debug1.txt"
cmp "$tmp/debug.txt" "$tmp/debug1.txt" || { echo "debug lines depend on delivery size"; exit 1; }
if grep -q "reject_protocol\|parse_error" "$tmp/events.txt"; then
    echo "the session was not parsed to its end"; grep "reject_protocol\|parse_error" "$tmp/events.txt"; exit 1
fi

/usr/bin/python3 - "$tmp" <<'PY'
import re, sys
tmp = sys.argv[1]
trace = open(f"{tmp}/trace.txt").read().splitlines()
debug = open(f"{tmp}/debug.txt").read().splitlines()
fail = []

model = next(l for l in trace if re.match(r"\s*Model ", l))
rows, cols = map(int, re.search(r"(\d+) rows x (\d+) cols", model).groups())
codepage = int(re.search(r"Host codepage: (\d+)", "\n".join(trace)).group(1))

# The bytes s3270 logged for its answer to the query: the dump after the
# "> QueryReply(" lines, IAC doubled as on the wire.
start = next(i for i, l in enumerate(trace) if l.startswith("> QueryReply("))
hexdump = ""
for l in trace[start:]:
    m = re.match(r"> 0x[0-9a-f]+\s+([0-9a-f]+)$", l)
    if m:
        hexdump += m.group(1)
    elif hexdump:
        break
data = bytes.fromhex(hexdump).replace(b"\xff\xff", b"\xff")
if data.endswith(b"\xff\xef"):
    data = data[:-2]
assert data[0] == 0x88, "an inbound structured-field message"
replies, i = {}, 1
while i < len(data):
    n = data[i] * 256 + data[i + 1]
    sf = data[i + 2 : i + n]
    replies.setdefault(sf[0] * 256 + sf[1], []).append(sf[2:])
    i += n

units = {0x8180: "Summary", 0x8181: "UsableArea", 0x8185: "CharSets", 0x8186: "Color", 0x8187: "Highlighting",
         0x8188: "ReplyModes", 0x818F: "OEMAuxDevice", 0x8199: "AuxDevice", 0x81A6: "ImplicitPartition"}


def lines(title):
    return [l for l in debug if l.startswith(f"***** {title}, ")]


def num(line, field):
    return int(re.search(r"\$" + field + r"=(\d+)", line).group(1))


# Every reply of this family reaches its unit, once per structured field.
for t, unit in units.items():
    want = len(replies.get(t, []))
    got = len(lines(f"TN3270QueryReply{unit}"))
    if got != want:
        fail.append(f"{unit}: {want} replies sent, {got} parsed")
for t in (0x8180, 0x8181, 0x8185, 0x8186):
    if t not in replies:
        fail.append(f"s3270 sent no {units[t]} reply")

summary = lines("TN3270QueryReplySummary")
if summary:
    codes = [int(c) for c in re.search(r"\$supported_qcodes=\[([^\]]*)\]", summary[0]).group(1).split(", ")]
    sent = [t & 0xFF for t in replies]
    if codes != list(replies[0x8180][0]):
        fail.append(f"summary codes {codes} != trace {list(replies[0x8180][0])}")
    if sorted(codes) != sorted(set(sent)):
        fail.append(f"summary codes {codes} != replies sent {sent}")

ua = lines("TN3270QueryReplyUsableArea")
if ua and (num(ua[0], "width"), num(ua[0], "height")) != (cols, rows):
    fail.append(f"usable area {num(ua[0], 'width')}x{num(ua[0], 'height')} != trace {cols} cols x {rows} rows")

cs = lines("TN3270QueryReplyCharSets")
if cs:
    raw = replies[0x8185][0]
    gf, ms, ch2, dl = raw[0] >> 1 & 1, raw[0] >> 3 & 1, raw[0] >> 2 & 1, raw[8]
    want = []
    for off in range(9, len(raw), dl):
        d = raw[off : off + dl]
        k = 3 + 2 * ms + 2 * ch2
        want.append((d[0], d[1], d[2], int.from_bytes(d[k : k + 4], "big") if gf else None))
    got = []
    for l in lines("TN3270QueryReplyCharSetDescriptor"):
        c = re.search(r"\$cgcsgid=(\d+)", l)
        got.append((num(l, "set_id"), num(l, "flags"), num(l, "lcid"), int(c.group(1)) if c else None))
    if got != want:
        fail.append(f"character sets {got} != trace {want}")
    if not got or got[0][3] is None or got[0][3] & 0xFFFF != codepage:
        fail.append(f"first character set {got[:1]} is not the host code page {codepage}")

co = lines("TN3270QueryReplyColor")
if co:
    raw = replies[0x8186][0]
    want = [(raw[2 + 2 * k], raw[3 + 2 * k]) for k in range(raw[1])]
    got = [(num(l, "attrib"), num(l, "color")) for l in lines("TN3270QueryReplyColorAttrib")]
    if got != want:
        fail.append(f"color pairs {got} != trace {want}")
    if "color display" in model and len(got) < 8:
        fail.append(f"a color display with {len(got)} colors")

print(f"s3270 {cols}x{rows}, code page {codepage}, replies", {units.get(t, hex(t)): len(v) for t, v in replies.items()})
for f in fail:
    print(f)
sys.exit(1 if fail else 0)
PY
