#!/bin/sh
# The library exports exactly its eight C functions and carries its soname.
set -eu
lib=$1
expected="qm_filter_compile
qm_filter_compile_dbg
qm_filter_exporter_mapping
qm_filter_free
qm_record_free
qm_record_init
qm_record_match
qm_record_match_dbg"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"
  echo "$actual"
  exit 1
fi
types=$(nm -D --defined-only "$lib" | awk '{print $2}' | sort -u)
if [ "$types" != "T" ]; then
  echo "exports that are not functions: $types"
  exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
if [ "$soname" != "liblogsieve.so.1" ]; then
  echo "soname is '$soname'"
  exit 1
fi
echo ok
