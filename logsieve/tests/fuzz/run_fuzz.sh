#!/bin/sh
# Builds the compile fuzzer with clang (libFuzzer, ASan, UBSan) from the
# library's sources and the build's generated scanner and parser, then runs
# it for a short while. Exit 77 (skipped) when clang's fuzzer runtime is
# missing.
# Usage: run_fuzz.sh SOURCE_DIR GENERATED_DIR WORK_DIR SECONDS
set -eu
src=$(cd "$1" && pwd) gen=$(cd "$2" && pwd) work=$3 seconds=$4
CXX=${LOGSIEVE_FUZZ_CXX:-clang++}
command -v "$CXX" >/dev/null 2>&1 || { echo "no $CXX: skipped"; exit 77; }
mkdir -p "$work/obj" "$work/corpus"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$work/probe.cc"
if ! "$CXX" -fsanitize=fuzzer "$work/probe.cc" -o "$work/probe" 2>/dev/null; then
  echo "$CXX cannot link libFuzzer: skipped"
  exit 77
fi

flags="-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -I$src/include -I$src/src -I$src/tests -I$gen -DLOGSIEVE_BUILDING"
pids=""
for f in "$src"/src/value.cc "$src"/src/compiled_regex.cc "$src"/src/ast.cc "$src"/src/literals.cc "$src"/src/driver.cc \
         "$src"/src/logsieve.cc "$gen"/parser.cc "$gen"/scanner.cc "$src"/tests/fuzz/fuzz_compile.cc; do
  # shellcheck disable=SC2086
  "$CXX" $flags -c "$f" -o "$work/obj/$(basename "$f").o" &
  pids="$pids $!"
done
for p in $pids; do wait "$p"; done
"$CXX" -fsanitize=fuzzer,address,undefined "$work"/obj/*.o -lre2 -o "$work/fuzz_compile"

cd "$work"
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 ./fuzz_compile -max_total_time="$seconds" \
  -max_len=512 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$src/tests/fuzz/filter.dict" corpus "$src/tests/fuzz/seeds"
