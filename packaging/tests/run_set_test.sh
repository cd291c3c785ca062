#!/bin/sh
# Configures the source tree as `make run` does (the store alone, no tests,
# no benchmarks) with GoogleTest and Google Benchmark hidden from CMake, and
# then every component the same way: each configure must pass and list no
# test. Usage: run_set_test.sh CMAKE SOURCE WORKDIR
set -u
cmake=$1 src=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
fail=0
for components in "common;store" "common;store;analyzer;logsieve;wirelatch;dissect;responder"; do
  dir=$work/$(echo "$components" | tr ';' '_')
  if ! timeout 240 "$cmake" -S "$src" -B "$dir" -G Ninja -DSENSOR_COMPONENTS="$components" \
      -DBUILD_TESTING=OFF -DSENSOR_BENCH=OFF \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
      >"$dir.log" 2>&1; then
    echo "FAIL: configuring $components without tests:"
    tail -30 "$dir.log"
    fail=1
    continue
  fi
  # No test and nothing of GoogleTest may be left in the build.
  if [ -f "$dir/CTestTestfile.cmake" ] && grep -rq "add_test\|subdirs" "$dir/CTestTestfile.cmake"; then
    echo "FAIL: $components without tests still lists tests:"
    grep -r "add_test" "$dir" --include=CTestTestfile.cmake | head
    fail=1
  fi
  if grep -q "gtest" "$dir/build.ninja"; then
    echo "FAIL: $components without tests still builds against GoogleTest:"
    grep -o "[^ ]*gtest[^ ]*" "$dir/build.ninja" | sort -u | head
    fail=1
  fi
  if ! grep -q "^build bin/skerrow:" "$dir/build.ninja"; then
    echo "FAIL: $components without tests has no skerrow target"
    fail=1
  fi
  # `--target skerrow` must build the command (which builds the program it
  # runs), not the program alone that shares its file name.
  if ! grep -q "^build skerrow: phony bin/skerrow$" "$dir/build.ninja"; then
    echo "FAIL: $components without tests: the target skerrow is not bin/skerrow:"
    grep "^build skerrow:" "$dir/build.ninja"
    fail=1
  fi
done
rm -rf "$work"
exit $fail
