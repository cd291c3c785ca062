#!/usr/bin/env bash
# The store in one process on a local root: receiver, HTTP API, janitor and
# metrics ("skerrow allinone"). Everything listens on local addresses only.
set -euo pipefail
build=${1:-build}
root=${SKERROW_ROOT:-$PWD/run-data}
sock=${SKERROW_SOCKET:-$root/skerry.sock}
http=${SKERROW_HTTP_BIND:-127.0.0.1:8080}
metrics=${SKERROW_METRICS_BIND:-127.0.0.1:9100}
mkdir -p "$root"
cat >&2 <<MSG
skerrow allinone: data root $root
  packet socket $sock
  HTTP          http://$http/ui/   (a UID: http://$http/skerry/v2/<uid>.pcap)
  metrics       http://$metrics/metrics
feed it with the test sender, e.g.
  $build/bin/skerrow-testsend -s $sock -u CDemo0001 -n 20
Ctrl-C stops it (exit status 1 and "exiting main" are its normal end).
MSG
exec "$build/bin/skerrow" allinone -root="$root" -pkt-bind="$sock" -pkt-socket-mode="${SKERROW_SOCKET_MODE:-0600}" \
  -http-bind="$http" -prometheus-enable -prometheus-bind="$metrics" \
  -disk-percent="${SKERROW_DISK_PERCENT:-90}"
