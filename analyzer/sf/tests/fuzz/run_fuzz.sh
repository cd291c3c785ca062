#!/bin/sh
# Builds the structured-field fuzzer (sf_fuzzer.cc: the framing and the
# payload dispatch of both directions, debug lines included) with clang's
# libFuzzer, ASan and UBSan from the analyzer's sources, seeds it with
# s3270's query replies and a few fields of every other shape, and runs it
# for a bounded time. Exit 77 (skipped) when clang or its fuzzer runtime is
# missing.
# Usage: run_fuzz.sh ANALYZER_SOURCE_DIR WORK_DIR SECONDS
set -eu
a=$(cd "$1" && pwd) work=$2 seconds=$3
CXX=${ANALYZER_FUZZ_CXX:-clang++}
command -v "$CXX" >/dev/null 2>&1 || { echo "no $CXX: skipped"; exit 77; }
rm -rf "$work"
mkdir -p "$work/obj" "$work/corpus" "$work/seeds"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$work/probe.cc"
if ! "$CXX" -fsanitize=fuzzer "$work/probe.cc" -o "$work/probe" 2>/dev/null; then
  echo "$CXX cannot link libFuzzer: skipped"
  exit 77
fi

# Line tables are enough for the reports' stacks and compile in far less
# time than full debug information.
flags="-std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -DTELNET_BUILD_SCOPE=\"0000000000000000\" -I$a/rt/include -I$a/host/include -I$a/telnet -I$a/sf"
# As many compilers at once as there are processors, through ccache where
# there is one (a second run of the suite, under the sanitizers, finds the
# objects of the first whatever its working directory).
jobs=$(nproc)
cc=$CXX
if command -v ccache >/dev/null 2>&1; then
  cc="ccache $CXX"
  export CCACHE_NOHASHDIR=1
fi
n=0 pids=""
for f in "$a"/rt/src/*.cc "$a"/host/src/*.cc "$a"/sf/*.cc "$a"/telnet/constants.cc "$a"/telnet/events.cc \
         "$a"/telnet/module.cc "$a"/telnet/parsers.cc "$a"/telnet/state.cc "$a"/telnet/tn3270.cc \
         "$a"/telnet/types.cc "$a"/telnet/unescape.cc "$a"/sf/tests/fuzz/sf_fuzzer.cc; do
  # shellcheck disable=SC2086
  $cc $flags -c "$f" -o "$work/obj/$(echo "${f#"$a"/}" | tr / _).o" &
  pids="$pids $!"
  n=$((n + 1))
  if [ "$n" -ge "$jobs" ]; then
    for p in $pids; do wait "$p"; done
    n=0 pids=""
  fi
done
for p in $pids; do wait "$p"; done
"$CXX" -fsanitize=fuzzer,address,undefined "$work"/obj/*.o -lfmt -lboost_context -ldl -o "$work/sf_fuzzer"

# Seeds: s3270's query replies and a few of every other shape. The first
# byte of each: bit 0 the terminal's direction, bit 1 debug lines on.
/usr/bin/python3 - "$work/seeds" <<'PY'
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
    "spc": field(0x81A9, "00040100800407aabb"),
    "dbcs": field(0x8191, "000301410302010407aabb") + field(0x8183, "01004000020102"),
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
for name, b in seeds.items():
    open(f"{sys.argv[1]}/{name}", "wb").write(b"\x03" + b)
for name, b in host.items():
    open(f"{sys.argv[1]}/host-{name}", "wb").write(b"\x02" + b)
PY

cd "$work"
exec ./sf_fuzzer -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 -max_len=4096 \
  -print_final_stats=1 corpus seeds
