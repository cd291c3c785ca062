#!/bin/sh
# Builds the S2 decoder's fuzz target (framing, blocks, seek index) with
# clang's libFuzzer, ASan and UBSan, seeds it with the golden streams and
# runs it for a bounded time. Exit 77 (skipped) without clang or its fuzzer
# runtime.
#   run_s2_fuzz.sh PROJECT_SOURCE_DIR WORK_DIR SECONDS
set -eu
src=$(cd "$1" && pwd) work=$2 seconds=$3
CXX=${STORE_FUZZ_CXX:-clang++}
command -v "$CXX" >/dev/null 2>&1 || { echo "no $CXX: skipped"; exit 77; }
rm -rf "$work"
mkdir -p "$work/obj" "$work/corpus" "$work/seeds"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$work/probe.cc"
if ! "$CXX" -fsanitize=fuzzer "$work/probe.cc" -o "$work/probe" 2>/dev/null; then
  echo "$CXX cannot link libFuzzer: skipped"
  exit 77
fi

s2=$src/store/s2
flags="-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -I$src/store"
pids=""
for f in "$s2"/crc32c.cc "$s2"/block.cc "$s2"/index.cc "$s2"/io.cc "$s2"/pool.cc "$s2"/reader.cc \
         "$s2"/writer.cc "$s2"/tests/fuzz_decoder.cc; do
  # shellcheck disable=SC2086
  "$CXX" $flags -c "$f" -o "$work/obj/$(basename "$f").o" &
  pids="$pids $!"
done
for p in $pids; do wait "$p"; done
"$CXX" -fsanitize=fuzzer,address,undefined "$work"/obj/*.o -lsnappy -lpthread -o "$work/fuzz_decoder"

cp "$s2"/tests/golden/*.s2 "$s2"/tests/golden/*.block "$work/seeds/"
cd "$work"
exec ./fuzz_decoder -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 corpus seeds
