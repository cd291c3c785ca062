#!/bin/sh
# The test sender's command line: help on standard output with status 0, and
# every refused value refused with status 2 and a line that says why.
# Usage: testsend_cli_test.sh SKERROW-TESTSEND
set -u
send=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

timeout 10 "$send" -h >"$tmp/out" 2>"$tmp/err"
rc=$?
if [ $rc -ne 0 ] || ! grep -q '^usage: skerrow-testsend' "$tmp/out" || [ -s "$tmp/err" ]; then
  echo "FAIL: -h gave status $rc, stdout: $(cat "$tmp/out"), stderr: $(cat "$tmp/err")"
  fail=1
fi

# arguments | text the refusal must carry
while IFS='|' read -r args want; do
  # shellcheck disable=SC2086
  timeout 10 "$send" $args >"$tmp/out" 2>"$tmp/err"
  rc=$?
  if [ $rc -ne 2 ] || ! head -1 "$tmp/err" | grep -q '^skerrow-testsend: ' || ! grep -qF -- "$want" "$tmp/err" || [ -s "$tmp/out" ]; then
    echo "FAIL: '$args' gave status $rc (want 2 and '$want'); stderr: $(head -1 "$tmp/err")"
    fail=1
  fi
done <<'CASES'
-s /tmp/x -n abc|-n abc: COUNT must be a whole number of 0 or more
-s /tmp/x -n 5x|-n 5x: COUNT must be a whole number of 0 or more
-s /tmp/x -n -1|-n -1: COUNT must be a whole number of 0 or more
-s /tmp/x -b 65536|-b 65536: BYTES must be a whole number from 0 to 65535
-s /tmp/x -k 0|-k 0: UIDS must be a whole number from 1 to 1000000
-s /tmp/x -u CShrt|-u CShrt: a UID has at least 6 characters
-s /tmp/x -u C12345678901234567890123456789012|is longer than the 31 characters a UID may have
-s /tmp/x -u C12345678901234567890123456789 -k 10|C12345678901234567890123456789-9 is longer than the 31
-n 3|-s SOCKET is required
-s|-s needs a value
-s /tmp/x -q|unknown option -q
-s /tmp/x stray|unexpected argument stray
CASES

# A value that passes reaches the socket step: a missing socket is a failure
# to connect (status 1), not a refusal.
timeout 10 "$send" -s "$tmp/none.sock" -n 1 >"$tmp/out" 2>"$tmp/err"
rc=$?
if [ $rc -ne 1 ] || ! grep -q "connect $tmp/none.sock" "$tmp/err"; then
  echo "FAIL: missing socket gave status $rc, stderr: $(cat "$tmp/err")"
  fail=1
fi
exit $fail
