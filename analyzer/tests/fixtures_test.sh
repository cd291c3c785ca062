#!/usr/bin/env bash
# Hex-script fixtures: each FIXTURE.txt replayed with debug lines on, whole
# and byte by byte, must give FIXTURE.golden exactly. UPDATE=1 rewrites the
# golden files (review the diff before committing).
set -euo pipefail
replay=$1
dir=$2
fail=0
for f in "$dir"/*.txt; do
    golden=${f%.txt}.golden
    whole=$(timeout 20 "$replay" --print - --script "$f")
    bytewise=$(timeout 20 "$replay" --print - --chunk 1 --script "$f")
    if [ -n "${UPDATE:-}" ]; then
        printf '%s\n' "$whole" >"$golden"
    fi
    if [ "$whole" != "$(cat "$golden")" ]; then
        echo "== $(basename "$f"): differs from its golden output"
        diff <(printf '%s\n' "$whole") "$golden" || true
        fail=1
    fi
    if [ "$whole" != "$bytewise" ]; then
        echo "== $(basename "$f"): byte-by-byte delivery differs"
        diff <(printf '%s\n' "$whole") <(printf '%s\n' "$bytewise") || true
        fail=1
    fi
done
exit $fail
