#!/bin/bash
# The command line of parrystep: exit statuses and messages before any
# capture is opened.   cli_test.sh PARRYSTEP
set -u
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; exit 1; }
run() { timeout 20 "$bin" "$@" >"$work/out" 2>"$work/err"; status=$?; }

run
[ "$status" = 1 ] || fail "without -ifs: status $status, want 1"
grep -q '^  -ifs string$' "$work/err" || fail "without -ifs: no option list"
grep -q 'Usage of' "$work/err" && fail "without -ifs: usage header printed"
grep -q 'Number of concurrent threads to launch for packet handling. (default 100)' "$work/err" \
  || fail "without -ifs: concurrency help"
grep -q 'Port to use for HTTP-based health checks. (default "80")' "$work/err" \
  || fail "without -ifs: healthPort help"

for h in -h -help --help; do
  run "$h"
  [ "$status" = 0 ] || fail "$h: status $status, want 0"
  grep -q '^  -debug$' "$work/err" || fail "$h: no option list"
done

for bad in -bogus "-concurrency=ten" "-debug=maybe" "-ifs"; do
  run $bad
  [ "$status" = 2 ] || fail "$bad: status $status, want 2"
done

# A name libpcap does not know, and the empty name a trailing comma adds,
# end the program through the fatal log before anything runs.
for ifs in parrystepnoif0 ","; do
  run --ifs "$ifs" -concurrency 3
  [ "$status" = 1 ] || fail "-ifs $ifs: status $status, want 1"
  grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to create PCAP handle: ' "$work/err" \
    || fail "-ifs $ifs: no fatal log line"
done

# A loopback interface, alone or behind another name, is refused before any
# capture is opened: every reflection sent there would come back in.
for ifs in lo "parrystepnoif0,lo~zeek"; do
  run -ifs "$ifs"
  [ "$status" = 1 ] || fail "-ifs $ifs: status $status, want 1"
  grep -Eq '^[0-9/]{10} [0-9:]{8} Failed to create PCAP handle: lo: is a loopback interface; ' "$work/err" \
    || fail "-ifs $ifs: no loopback refusal"
done
echo PASS
