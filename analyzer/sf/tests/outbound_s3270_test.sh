#!/usr/bin/env bash
# A real terminal reads the host-to-terminal structured fields: s3270 gets
# them from a scripted host (outbound_host.py, once in TN3270 and once in
# TN3270E with a response asked for every record) and traces how it decoded
# each one. The replay of the same session must parse every structured field
# without error, the same whole and byte by byte, and read the values that
# s3270 read: partition ids, query codes, reply modes, the Create Partition
# geometry, the Outbound 3270DS command, write control character and orders
# with their screen positions, and the terminal's answers (query replies,
# the buffer that Read Buffer and Read Modified return with the cursor's
# position, positive and negative responses). The types that s3270 refuses must still
# parse into their units, with the bytes that were sent.
set -euo pipefail
replay=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$2/session_lib.sh"
session_begin sf-outbound s3270

session() {
    local mode=$1 port
    timeout 40 /usr/bin/python3 "$here/outbound_host.py" "$mode" "$tmp/$mode.session" \
        >"$tmp/$mode.port" 2>"$tmp/$mode.host.log" &
    local host=$!
    for _ in $(seq 100); do [ -s "$tmp/$mode.port" ] && break; sleep 0.1; done
    port=$(head -1 "$tmp/$mode.port")
    [ -n "$port" ] || { cat "$tmp/$mode.host.log"; return 1; }
    # The host closes after its last record's answer; the terminal then
    # reports the disconnection, which ends its script.
    printf 'Connect(127.0.0.1:%s)\nWait(10,3270Mode)\nWait(20,Disconnect)\nQuit()\n' "$port" |
        timeout 30 s3270 -trace -tracefile "$tmp/$mode.trace" >"$tmp/$mode.s3270.log" 2>&1 || true
    wait "$host" || { echo "$mode: scripted host failed"; cat "$tmp/$mode.host.log" "$tmp/$mode.s3270.log"; return 1; }
}

# Both sessions at once: each has its own host, port and files.
for mode in tn3270 tn3270e; do
    session "$mode" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
pids=()

for mode in tn3270 tn3270e; do
    s=$tmp/$mode.session
    "$replay" --script "$s" >"$tmp/$mode.events"
    "$replay" --chunk 1 --script "$s" >"$tmp/$mode.events1"
    "$replay" --print - --script "$s" >"$tmp/$mode.debug"
    "$replay" --chunk 1 --print - --script "$s" >"$tmp/$mode.debug1"
    cmp "$tmp/$mode.events" "$tmp/$mode.events1" || { echo "$mode: events depend on delivery size"; exit 1; }
    cmp "$tmp/$mode.debug" "$tmp/$mode.debug1" || { echo "$mode: units depend on delivery size"; exit 1; }
    if grep -q "reject_protocol\|parse_error" "$tmp/$mode.events"; then
        echo "$mode: the session was not parsed to its end"; grep "reject_protocol\|parse_error" "$tmp/$mode.events"
        exit 1
    fi
done

/usr/bin/python3 - "$tmp" "$2" <<'PY'
import re, sys
tmp = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from session_script import records, sides, structured_fields, unescape  # noqa: E402

# What s3270 calls the query replies, the reply-mode attributes, the commands
# and the write control character's bits.
QCODES = {"Summary": 0x80, "UsableArea": 0x81, "AlphanumericPartitions": 0x84, "CharacterSets": 0x85,
          "Color": 0x86, "Highlighting": 0x87, "ReplyModes": 0x88, "DistributedDataManagement": 0x95,
          "RPQNames": 0xA1, "ImplicitPartition": 0xA6}
REPLY_MODES = ["Field", "ExtendedField", "Character"]
READ_OPS = {"Query": "Query", "QueryList": "QueryList", "ReadBuffer": "RB", "ReadModified": "RM",
            "ReadModifiedAll": "RMA"}
# s3270's own spelling of the request types of Query List.
REQUEST_TYPES = {"List": 0x00, "Equivlent+List": 0x40, "All": 0x80}
MODE_ATTRS = {"highlighting": 0x41, "foreground": 0x42}
COMMANDS = {"Write": "RMT_W", "EraseWrite": "RMT_EW", "EraseWriteAlternate": "RMT_EWA",
            "EraseAllUnprotected": "RMT_EAU"}
WCC_BITS = {0x40: "reset", 0x02: "restore", 0x01: "resetMDT"}
ATTR_TYPES = {"A3270Field": "3270", "ForegroundColor": "foreground"}
COLORS = {0xF2: "red", 0xF4: "green"}
# The types s3270 reads; it refuses every other one.
READ_BY_TERMINAL = {0x01, 0x03, 0x09, 0x0C, 0x40}
COLUMNS = 80


def fields(line):
    """A debug line's fields by name, the first of each name (the unit's own
    come before those of anything it holds)."""
    out = {}
    for m in re.finditer(r"\$(\w+)=([^,\]]*)", line):
        out.setdefault(m.group(1), m.group(2))
    return out


def address(b1, b2):
    if b1 & 0xC0 == 0:  # 14-bit
        return ((b1 & 0x3F) << 8) | b2
    return ((b1 & 0x3F) << 6) | (b2 & 0x3F)


def position(addr):
    return (addr // COLUMNS + 1, addr % COLUMNS + 1)


def check(mode):
    e = mode == "tn3270e"
    wire = sides(f"{tmp}/{mode}.session")
    host_msgs = [r[5:] if e else r for r in records(wire["<"])]
    term_recs = records(wire[">"])
    sent = [sf for m in host_msgs if m[:1] == b"\xf3" for sf in structured_fields(m)]

    # s3270's trace, its wrapped lines joined.
    trace = []
    for line in open(f"{tmp}/{mode}.trace", errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("... ") and trace:
            trace[-1] = trace[-1][:-4] + line[4:] if trace[-1].endswith(" ...") else trace[-1] + line[4:]
        else:
            trace.append(line)
    theirs = [l[len("< WriteStructuredField "):] for l in trace if l.startswith("< WriteStructuredField ")]
    # Its answers: query replies, or a Read Partition's buffer (AID 0x61)
    # with the cursor's position.
    answers, cur = [], None
    for l in trace:
        if l == "> StructuredField":
            cur = []
            answers.append(cur)
        elif cur is not None and (m := re.match(r"> QueryReply\((\w+)", l)):
            cur.append(0x8100 | QCODES[m.group(1)])
        elif m := re.match(r"> QueryReplyAID\((\d+),(\d+)\)", l):
            answers.append((int(m.group(1)), int(m.group(2))))
            cur = None
        elif not l.startswith(">"):
            cur = None

    # The replay's units, grouped per structured field: the lines of a
    # structured field's unit (and its orders) come before its payload line,
    # the direction after it.
    groups, pending, last = [], [], None
    for l in open(f"{tmp}/{mode}.debug"):
        l = l.rstrip("\n")
        if l.startswith("***** TN3270StructuredFieldPayload, "):
            last = (int(fields(l)["field_type"]), pending, l)
            pending = []
        elif l.startswith("***** TN3270StructuredField, "):
            groups.append((l.startswith("***** TN3270StructuredField, True"),) + last)
            pending = []
        elif l.startswith("***** TN3270Resp") or l.startswith("***** TN3270Orig") or l.startswith("***** TN3270E_"):
            pending = []
        elif l.startswith("***** TN3270"):
            pending.append(l)
    ours = [g[1:] for g in groups if not g[0]]

    assert [t for t, _ in sent] == [t for t, _, _ in ours], (mode, sent, [t for t, _, _ in ours])
    assert len(theirs) == len(sent), (mode, theirs)

    refused = set()
    for (t, body), (_, units, payload), said in zip(sent, ours, theirs):
        unit = {u.split(",")[0][6:]: u for u in units}
        if t not in READ_BY_TERMINAL:
            assert said == f"unsupported ID {t:#04x}", (mode, t, said)
            refused.add(t)
        else:
            assert not said.startswith("unsupported"), (mode, t, said)
        if t == 0x01:
            f = fields(unit["TN3270ReadPartition"])
            m = re.fullmatch(r"ReadPartition\((0x[0-9a-f]{2})\) (\w+)(?: ([\w+]+)(?:\((.*)\))?)?", said)
            assert m and int(f["partition_id"]) == int(m.group(1), 16) == body[0], (said, f)
            assert f["op_type"] == "TN3270ReadPartitionType::" + READ_OPS[m.group(2)], (said, f)
            if m.group(3):
                asked = [QCODES[n] for n in m.group(4).split(",")] if m.group(4) else []
                assert int(f["req_type"]) == REQUEST_TYPES[m.group(3)], (said, f)
                assert unit["TN3270ReadPartition"].endswith(f"$reply_qcodes=[{', '.join(map(str, asked))}]]"), (
                    said, unit)
            else:
                assert f["req_type"] == "(not set)", (said, f)
        elif t == 0x03:
            assert said == ("EraseReset Alternate" if body[0] & 0x80 else "EraseReset Default"), said
            assert int(fields(unit["TN3270EraseReset"])["flags"]) == body[0]
        elif t == 0x09:
            f = fields(unit["TN3270SetReplyMode"])
            m = re.fullmatch(r"SetReplyMode\((0x[0-9a-f]{2})\) (\w+)(?:\((.*)\))?", said)
            assert m and int(f["pid"]) == int(m.group(1), 16), (said, f)
            assert int(f["mode"]) == REPLY_MODES.index(m.group(2)), (said, f)
            attrs = bytes(MODE_ATTRS[a] for a in m.group(3).split(",")) if m.group(3) else b""
            assert unescape(f["attr_list"]) == attrs == body[2:], (said, f)
        elif t == 0x0C:
            f = fields(unit["TN3270CreatePartition"])
            m = re.fullmatch(r"CreatePartition\((.*)\)", said)
            kv = dict(p.split("=") for p in m.group(1).split(","))
            assert int(f["uom"]) == int(kv.pop("uom")[2:-1], 2) << 4 | int(kv.pop("am")[2:-1], 2), (said, f)
            for name, value in kv.items():
                assert int(f[name]) == int(value, 0), (name, said, f)
            # s3270 does not show the reserved word between rs and pw.
            assert int(f["res"]) == int.from_bytes(body[21:23], "big"), f
        elif t == 0x40:
            f = fields(unit["TN3270Outbound3270DS"])
            m = re.fullmatch(r"OutboundDS\((0x[0-9a-f]{2})\) (\w+)(?:\(([\w,]*)\))?(.*)", said)
            assert m and int(f["partition_id"]) == int(m.group(1), 16), (said, f)
            assert f["cmd"] == "TN3270CommandCode::" + COMMANDS[m.group(2)], (said, f)
            if m.group(2) == "EraseAllUnprotected":
                assert f["wcc"] == "(not set)", f
            else:
                wcc = int(f["wcc"])
                # The top bit only makes the byte a graphic character.
                assert wcc & ~(sum(WCC_BITS) | 0x80) == 0, wcc
                assert set(m.group(3).split(",")) == {n for b, n in WCC_BITS.items() if wcc & b}, (said, wcc)
            # The orders, with the screen position each one acts at.
            mine, at = [], 0
            for u in units:
                name, g = u.split(",")[0][6:], fields(u)
                if name == "TN3270OrderSBA":
                    a = int(g["buffer_address"])
                    at = address(a >> 8, a & 0xFF)
                    mine.append(f"SetBufferAddress{position(at)}")
                elif name == "TN3270OrderSF":
                    mine.append("StartField(protected)" if int(g["attrib"]) & 0x20 else "StartField(default)")
                    at += 1
                elif name == "TN3270OrderSFE":
                    pairs = re.findall(r"TN3270AttributeType::(\w+), \$attrib_value=(\d+)", u)
                    mine.append(f"StartFieldExtended{position(at)}")
                    for kind, value in pairs:
                        value = int(value)
                        shown = ("protected" if value & 0x20 else "default") if kind == "A3270Field" else COLORS[value]
                        mine.append(f"{ATTR_TYPES[kind]}({shown})")
                    at += 1
                elif name == "TN3270OrderSA":
                    kind, value = re.search(r"TN3270AttributeType::(\w+), \$attrib_value=(\d+)", u).groups()
                    mine.append(f"SetAttribute {ATTR_TYPES[kind]}({COLORS[int(value)]})")
                elif name == "TN3270OrderDataContent":
                    text = unescape(g["data"]).decode("cp037")
                    mine.append(f"'{text}'")
                    at += len(text)
                elif name == "TN3270Order" and g["order_type"] == "TN3270OrderType::IC":
                    mine.append(f"InsertCursor{position(at)}")
            said_orders = m.group(4).strip()
            assert " ".join(mine).replace(", ", ",") == said_orders, f"{mode}:\n ours   {mine}\n s3270  {said_orders}"
        elif t == 0x06:
            f = fields(unit["TN3270LoadProgrammedSymbols"])
            names = ["flags", "lcid", "char_", "rws", "plength", "apa", "lw", "lh", "subsn", "color", "st", "echar",
                     "nw", "nh", "res"]
            assert [int(f[n]) for n in names] == list(body[:15]) and unescape(f["data"]) == body[15:], f
        elif t == 0x0B:
            f = fields(unit["TN3270SetWindowOrigin"])
            assert (int(f["pid"]), int(f["rw"]), int(f["cw"])) == (
                body[0], int.from_bytes(body[1:3], "big"), int.from_bytes(body[3:5], "big")), f
        elif t == 0x41:
            f = fields(unit["TN3270SCSData"])
            assert int(f["pid"]) == body[0] and unescape(f["data"]) == body[1:], f
        elif t in (0x00, 0x0D, 0x0E):
            member = {0x00: "reset_partition", 0x0D: "destroy_partition", 0x0E: "activate_partition"}[t]
            assert fields(payload)[member] == str(body[0]), payload
    assert refused == {t for t, _ in sent} - READ_BY_TERMINAL

    # The terminal's answers: the replay reads the query replies that s3270
    # says it sent, in its order, and its buffers with the cursor where
    # s3270 says it was.
    replies = [g[1] for g in groups if g[0]]
    assert replies == [t for a in answers if isinstance(a, list) for t in a], (mode, replies, answers)
    read = []
    for l in open(f"{tmp}/{mode}.debug"):
        if l.startswith("***** TN3270OrigMessage, "):
            f = fields(l)
            if f["aid"] == "TN3270AID::StructuredField":
                read.append("query replies")
            elif f["aid"] == "TN3270AID::ReadPartition":
                c = int(f["cursor"])
                read.append(position(address(c >> 8, c & 0xFF)))
    assert read == [a if isinstance(a, tuple) else "query replies" for a in answers], (mode, read, answers)
    assert len(answers) == sum(1 for t, b in sent if t == 0x01) == 7, (mode, answers)

    if e:
        # Every record was answered: negatively where s3270 refused the
        # structured field, and the replay reads each answer as s3270 sent it.
        said = {int(m.group(2)): m.group(1) == "NEGATIVE" for l in trace
                if (m := re.search(r"SENT TN3270E\(RESPONSE (POSITIVE|NEGATIVE)-RESPONSE (\d+)\)", l))}
        read = {int(m.group(2)): m.group(1) == "1" for l in open(f"{tmp}/{mode}.events")
                if (m := re.search(r", T, TN3270EDataType::Response, 0, (\d), (\d+), ", l))}
        assert said == read and len(read) == len(host_msgs), (said, read)
        for seq, m in enumerate(host_msgs):
            assert read[seq] == any(t not in READ_BY_TERMINAL for t, _ in structured_fields(m)), (seq, read)
    print(f"{mode}: {len(sent)} structured fields read as s3270 read them "
          f"({len(refused)} types refused: {' '.join(f'{t:#04x}' for t in sorted(refused))}), "
          f"{len(replies)} query replies, {len(answers)} answers to Read Partition")


for mode in ("tn3270", "tn3270e"):
    check(mode)
PY
