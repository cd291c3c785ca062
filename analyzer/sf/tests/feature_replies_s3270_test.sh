#!/usr/bin/env bash
# A real terminal's query replies: s3270 answers a scripted host's Read
# Partition Query (feature_replies_query_host.py, which writes the session as
# a hex script). The whole reply set must parse without error, whole and byte by
# byte; every reply that has a unit must print that unit's line; and the RPQ
# Names reply must give the device, model and name that the terminal put on
# the wire, the name decoding to the terminal family's own, "x3270".
set -euo pipefail
replay=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$2/session_lib.sh"
session_begin sf-feature-replies s3270

start_host "$here/feature_replies_query_host.py" "$tmp/session.txt"

# The host closes once it has the replies; the terminal then reports the
# disconnection, which ends its script.
printf 'Connect(127.0.0.1:%s)\nWait(10,3270Mode)\nWait(10,Disconnect)\nQuit()\n' "$port" |
    timeout 30 s3270 >"$tmp/s3270.log" 2>&1 || true
wait "$host" || { echo "scripted host failed"; cat "$tmp/host.log" "$tmp/s3270.log"; exit 1; }

"$replay" --script "$tmp/session.txt" >"$tmp/events.txt"
"$replay" --chunk 1 --script "$tmp/session.txt" >"$tmp/events1.txt"
"$replay" --print - --script "$tmp/session.txt" >"$tmp/debug.txt"
cmp "$tmp/events.txt" "$tmp/events1.txt" || { echo "output depends on delivery size"; exit 1; }
if grep -q "reject_protocol\|parse_error" "$tmp/events.txt"; then
    echo "the session was not parsed to its end"; grep "reject_protocol\|parse_error" "$tmp/events.txt"; exit 1
fi

/usr/bin/python3 - "$tmp" "$here/.." "$2" <<'PY'
import re, sys
tmp, sf = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from session_script import records, sides, structured_fields, unescape  # noqa: E402

# The terminal's records.
replies = [r for r in records(sides(f"{tmp}/session.txt")[">"]) if r[:1] == b"\x88"]
assert len(replies) == 1, f"expected one query-reply record, got {len(replies)}"

# The structured fields on the wire, by their own lengths.
sent = structured_fields(replies[0])
types = [t for t, _ in sent]
print("query replies sent:", " ".join(f"{t:#06x}" for t in types))
for t in (0x8180, 0x8184, 0x8195, 0x81A1, 0x81A6):
    assert t in types, f"the terminal did not send {t:#06x}"

lines = open(f"{tmp}/debug.txt").read().splitlines()
parsed = [int(m.group(1)) for l in lines
          if (m := re.match(r"\*\*\*\*\* TN3270StructuredFieldPayload, \[\$field_type=(\d+),", l))]
# The host's Read Partition Query comes first, then the terminal's replies.
assert parsed == [0x01] + types, f"structured fields parsed {parsed}, sent {types}"

# Every reply with a unit in the reply tables printed that unit's line.
units = {}
for header in ("replies.h", "feature_replies.h"):
    for m in re.finditer(r"X\((0x81[0-9A-Fa-f]{2}), \w+, (\w+)\)", open(f"{sf}/{header}").read()):
        units[int(m.group(1), 16)] = m.group(2)
for t in types:
    if t in units:
        assert any(l.startswith(f"***** {units[t]}, ") for l in lines), f"no line of {units[t]}"
        print(f"{t:#06x} parsed as {units[t]}")

rpq = [m for l in lines
       if (m := re.match(r"\*\*\*\*\* TN3270QueryReplyRPQQNames, \[\$device=(\d+), \$model=(\d+), "
                         r"\$rpql=(\d+), \$rpqid=(.*)\]$", l))]
assert len(rpq) == 1, "no RPQ Names line"
device, model, rpql, rpqid = int(rpq[0].group(1)), int(rpq[0].group(2)), int(rpq[0].group(3)), unescape(rpq[0].group(4))
body = dict(sent)[0x81A1]
assert (device, model, rpql, rpqid) == (int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big"),
                                        body[8], body[9:]), (device, model, rpql, rpqid, body.hex())
name = rpqid.decode("cp037")
assert name == "x3270", f"RPQ name {name!r}"
print(f"RPQ Names: device {device}, model {model}, name {name!r}")
PY
