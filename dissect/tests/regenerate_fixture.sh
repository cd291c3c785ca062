#!/bin/sh
# Rebuilds the encapsulation fixture with scapy, cross-checks it with tshark
# (inside the generator) and compares it with the checked-in files.
#   regenerate_fixture.sh DISSECT_TESTS_DIR WORK_DIR
set -eu
tests=$1
work=$2
if ! /usr/bin/python3 -c 'import scapy' 2>/dev/null || ! command -v tshark >/dev/null; then
  echo "scapy or tshark missing"; exit 77
fi
rm -rf "$work"
/usr/bin/python3 "$tests/make_encap_pcap.py" "$work"
cmp "$work/encap.pcap" "$tests/data/encap.pcap"
cmp "$work/encap_cases.tsv" "$tests/data/encap_cases.tsv"
echo "fixture regenerated identically"
