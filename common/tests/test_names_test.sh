#!/bin/bash
# Every test of the build tree has a name that is the same in every build
# and fits a terminal line: no parameter value printed into it (raw bytes of
# a struct, addresses among them) and nothing but printable ASCII.
#   test_names_test.sh CTEST BUILD_DIR
set -u
ctest=$1 build=$2
list=$("$ctest" --test-dir "$build" -N 2>&1) || { echo "FAIL: ctest -N failed:"; echo "$list"; exit 1; }
names=$(printf '%s\n' "$list" | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "FAIL: ctest -N listed no tests:"; echo "$list"; exit 1; }
bad=$(printf '%s\n' "$names" | LC_ALL=C grep -E 'GetParam\(\) =|TypeParam =|-byte object <|[^ -~]|[[:space:]]')
if [ -n "$bad" ]; then
  echo "FAIL: test names that hold printed values or unprintable bytes (give the suite a name generator):"
  printf '%s\n' "$bad" | head -n 20 | cut -c 1-200
  exit 1
fi
echo "PASS: $(printf '%s\n' "$names" | wc -l) test names checked"
