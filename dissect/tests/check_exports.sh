#!/bin/sh
# The library's whole interface is one function, and it may lean on nothing
# but the C library: no allocator, no C++ runtime, no other shared object.
#   check_exports.sh LIBRARY [sanitized]
set -eu
lib=$1
sanitized=${2:-}
fail=0

defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$defined" != "get_inner_frame_offset" ]; then
  echo "exported symbols: want only get_inner_frame_offset, have:"; echo "$defined"
  fail=1
fi
if ! nm -D --defined-only "$lib" | grep -q ' T get_inner_frame_offset$'; then
  echo "get_inner_frame_offset is not an exported function"; fail=1
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libdissect.so.1" ]; then
  echo "soname: want libdissect.so.1, have '$soname'"; fail=1
fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.6) ;;
    libasan.so.*|libubsan.so.*|libm.so.6|libgcc_s.so.1|libstdc++.so.*|libpthread.so.0|libdl.so.2|librt.so.1)
      [ -n "$sanitized" ] || { echo "needs $n besides the C library"; fail=1; } ;;
    *) echo "needs $n besides the C library"; fail=1 ;;
  esac
done

# Only the weak hooks every shared object's start-up code carries.
if [ -z "$sanitized" ]; then
  undefined=$(nm -D --undefined-only "$lib" | awk '{sub(/@.*/, "", $2); print $2}' |
    grep -v -x -e __cxa_finalize -e __gmon_start__ -e _ITM_deregisterTMCloneTable \
      -e _ITM_registerTMCloneTable || true)
  if [ -n "$undefined" ]; then
    echo "imports symbols (an allocation or a library call?):"; echo "$undefined"
    fail=1
  fi
fi

[ $fail -eq 0 ] && echo "ok: $lib exports get_inner_frame_offset only and needs ${needed:-nothing}"
exit $fail
