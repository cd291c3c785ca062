#!/bin/sh
# Builds the fuzz target with clang's libFuzzer, ASan and UBSan, seeds it with
# the packets of the encapsulation fixture and runs it for a bounded time.
#   run_fuzz.sh CLANG DISSECT_SOURCE_DIR WORK_DIR SECONDS
set -eu
clang=$1
src=$2
work=$3
seconds=$4

rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus"
"$clang" -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I "$src/include" "$src/dissect.c" "$src/tests/fuzz/fuzz_walk.c" -o "$work/fuzz_walk"

# One seed file per packet of the fixture.
/usr/bin/python3 - "$src/tests/data/encap.pcap" "$work/seeds" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
off, i = 24, 0
while off + 16 <= len(data):
    incl = struct.unpack_from("<I", data, off + 8)[0]
    open("%s/%03d" % (sys.argv[2], i), "wb").write(data[off + 16:off + 16 + incl])
    off += 16 + incl
    i += 1
PY

cd "$work"
exec ./fuzz_walk -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 -max_len=4096 \
  -print_final_stats=1 corpus seeds
