#!/usr/bin/env bash
# Builds the structured-field fuzzer with clang's libFuzzer and
# AddressSanitizer (outside the CMake build) and runs it for a while.
# Usage: run.sh [seconds, default 180] [work directory, default a temporary one]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-180}
work=${2:-$(mktemp -d /tmp/sf-fuzz-XXXXXX)}
mkdir -p "$work/corpus"
a=$root/analyzer
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DTELNET_BUILD_SCOPE='"0000000000000000"' \
    -I"$a/rt/include" -I"$a/host/include" -I"$a/telnet" -I"$a/sf" \
    "$here/sf_fuzzer.cc" "$a"/rt/src/*.cc "$a"/host/src/*.cc "$a"/sf/*.cc \
    "$a"/telnet/{constants,events,module,parsers,state,tn3270,types,unescape}.cc \
    -lfmt -lboost_context -ldl -o "$work/sf_fuzzer"
# Seeds: s3270's query replies and a few of every other shape.
/usr/bin/python3 - "$work/corpus" <<'PY'
import sys
def field(t, body):
    b = bytes.fromhex(body)
    return (len(b) + 4).to_bytes(2, "big") + t.to_bytes(2, "big") + b

seeds = {
    # s3270's reply to Read Partition Query, as it sent it.
    "s3270": bytes.fromhex(
        "000e81808081848586878895a1a60017818101000050002b01000a02e50002006f090c0d7000088184000d7000001b8185"
        "8200090c000000000700100002b900250100f103c3013600268186001000f4f1f1f2f2f3f3f4f4f5f5f6f6f7f7f8f8f9f9"
        "fafafbfbfcfcfdfdfefeffff000f81870500f0f1f1f2f2f4f4f8f800078188000102000c81950000400040000101001281"
        "a1000000000000000006a7f3f2f7f0001181a600000b0100005000180050002b"),
    "devchars": field(0x81A0, "0005ff0480000c110400010200030101000006ff0101aa0005ff02010008ff03010203dd0005000180"),
    "dia": field(0x8197, "00001000080002000100020401002a030501"),
    "cpr": field(0x81AB, "05010080040212340401aabb"),
    "spc": field(0x81A9, "0004010080 0407aabb".replace(" ", "")),
    "dbcs": field(0x8191, "0003014103020104 07aabb".replace(" ", "")) + field(0x8183, "0100400002 0102".replace(" ", "")),
}
# The host's fields: Outbound 3270DS with orders, Read Partition, Create
# Partition, Load Programmed Symbols, Set Reply Mode, Modify Partition.
host = {
    "ds": bytes.fromhex("000c4000f5c3114040c1c213"),
    "rp": bytes.fromhex("00050102ff") + bytes.fromhex("0006010203ff"),
    "cp": bytes.fromhex("001c0c000000000018005000000000000000000000000000000000"),
    "lps": bytes.fromhex("0014060000c100018100000008aabbccddeeff00"),
    "srm": bytes.fromhex("0007090002f1f2"),
    "mp": bytes.fromhex("00200f0a0005008000000000000000001800500000000000000000000000"),
}
# The first byte: bit 0 the terminal's direction, bit 1 debug lines on.
for name, b in seeds.items():
    open(f"{sys.argv[1]}/{name}", "wb").write(b"\x03" + b)
for name, b in host.items():
    open(f"{sys.argv[1]}/host-{name}", "wb").write(b"\x02" + b)
PY
cd "$work"
./sf_fuzzer -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -timeout=5 corpus
