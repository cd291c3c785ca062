#!/usr/bin/env bash
# The store's main job on an embedded default: a local root under ./run-data.
set -euo pipefail
build=${1:-build}
root=${SKERROW_ROOT:-$PWD/run-data}
mkdir -p "$root"
exec "$build/bin/skerrow" metrics -root="$root" -prometheus-enable -prometheus-bind=127.0.0.1:9100
