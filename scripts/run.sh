#!/usr/bin/env bash
# The store's main job on an embedded default: a local root under ./run-data.
# Until the all-in-one mode is built this is the metrics server alone.
set -euo pipefail
build=${1:-build}
root=${SKERROW_ROOT:-$PWD/run-data}
bind=${SKERROW_METRICS_BIND:-127.0.0.1:9100}
mkdir -p "$root"
echo "skerrow: metrics on http://$bind/metrics, data root $root (Ctrl-C stops)" >&2
exec "$build/bin/skerrow" metrics -root="$root" -prometheus-enable -prometheus-bind="$bind"
