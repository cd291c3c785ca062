#!/usr/bin/env bash
# TN3270E fallback on a real terminal: s3270 against a scripted host that
# rejects its device type (tn3270e_host.py), captured with tcpdump on lo.
# After the terminal's WONT TN3270E the session is plain Telnet again until
# TN3270 is negotiated: the host's greeting, which it sends straight after
# the refusal (its block after the reject waited for it across the WONT),
# and its text after its own DONT TN3270E must come out as data, and the
# capture must parse the same whole and byte by byte without an error.
set -euo pipefail
replay=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session_lib.sh"
session_begin tn3270e tcpdump s3270

start_host "$here/tn3270e_host.py"

start_capture "$tmp/fallback.pcap" "$port"

printf 'Connect(127.0.0.1:%s)\nWait(10,3270Mode)\nWait(2,Seconds)\nAscii(0,0,5)\nQuit()\n' "$port" |
    timeout 30 s3270 >"$tmp/s3270.log" 2>&1 || true
wait "$host" || { echo "scripted host failed"; cat "$tmp/host.log" "$tmp/s3270.log"; exit 1; }
grep -q "data: HELLO" "$tmp/s3270.log" || { echo "terminal did not reach TN3270"; cat "$tmp/s3270.log"; exit 1; }
stop_capture "$tmp/fallback.pcap"

"$replay" "$tmp/fallback.pcap" >"$tmp/events.txt"
"$replay" --chunk 1 "$tmp/fallback.pcap" >"$tmp/events1.txt"
cmp "$tmp/events.txt" "$tmp/events1.txt" || { echo "output depends on delivery size"; exit 1; }
check() {
    grep -q -- "$1" "$tmp/events.txt" || { echo "missing: $1"; cat "$tmp/events.txt"; exit 1; }
}
check "Telnet::telnet_tn3270e_suboption_device_type .*, T, T, IBM-"
check "Telnet::telnet_tn3270e_reject_reason .*, F, TN3270EReasonCodes::InvDeviceType"
check "Telnet::control_code .*, T, TelnetCode::WONT, TelnetOptionCode::TN3270E"
# Only with tn3270e cleared is the greeting plain data.
check "Telnet::data .*, F, welcome\\\\x0d\\\\x0a"
check "Telnet::data .*, F, plain again\\\\x0d\\\\x0a"
check "Telnet::terminal_type .*, T, IBM-"
if grep -q "parse_error\|reject_protocol" "$tmp/events.txt"; then
    echo "the session did not parse cleanly"
    cat "$tmp/events.txt"
    exit 1
fi
echo "fallback parsed: $(wc -l <"$tmp/events.txt") lines"
