#!/usr/bin/env bash
# Fixtures: each hex script FIXTURE.txt and each capture FIXTURE.pcap
# (written by make_captures.py) replayed with debug lines on, whole and byte
# by byte, must give FIXTURE.golden exactly, and without event handlers the
# same debug lines. UPDATE=1 rewrites the golden files (review the diff
# before committing).
#
# The fixtures carry no structured field of the terminal-side and
# query-reply families; their unset members are left out of the comparison,
# so the payload lines hold whichever of those units the build has.
set -euo pipefail
replay=$1
dir=$2
fail=0
other_families='inbound3270ds|alpha_numeric_partitions|aux_device|char_sets|color|cpr|data_chaining|data_streams'
other_families+='|dbcs_asia|ddm|device_chars|dia|field_outlining|ext_drawing_routine|field_validation|graphic_color'
other_families+='|graphic_symbol_sets|highlighting|image|imp_part|ioca_aux_device|line_type|msr_control|oem_aux_dev'
other_families+='|paper_feed_techniques|qr_port|procedure|reply_modes|rpqnames|saveformat|segment'
other_families+='|settable_printer_chars|summary|text_partitions|transparency|qrua|qr3270ipds|exception_status'
other_families+='|inbound_text_header|type1text|recoverydata'
run() {
    timeout 20 "$replay" --print - "$@" | sed -E 's/\$('"$other_families"')=\(not set\), //g'
}
for f in "$dir"/*.txt "$dir"/*.pcap; do
    golden=${f%.*}.golden
    if [ "${f##*.}" = txt ]; then
        input=(--script "$f")
    else
        input=("$f")
    fi
    whole=$(run "${input[@]}")
    bytewise=$(run --chunk 1 "${input[@]}")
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
    # Without a handler for any event the parsers write the same debug lines.
    lines_only() { grep '^\*\*\*\*\* ' || true; }
    unhandled=$(run --no-handlers "${input[@]}" | lines_only)
    if [ "$unhandled" != "$(printf '%s\n' "$whole" | lines_only)" ]; then
        echo "== $(basename "$f"): the debug lines differ without event handlers"
        diff <(printf '%s\n' "$whole" | lines_only) <(printf '%s\n' "$unhandled") || true
        fail=1
    fi
    # Without debug lines the events and what the host sees are the same,
    # whole and byte by byte.
    for pieces in "" "--chunk 1"; do
        # shellcheck disable=SC2086
        unprinted=$(timeout 20 "$replay" $pieces "${input[@]}")
        if [ "$unprinted" != "$(printf '%s\n' "$whole" | grep -v '^\*\*\*\*\* ' || true)" ]; then
            echo "== $(basename "$f"): the events differ without debug lines ($pieces)"
            diff <(printf '%s\n' "$whole" | grep -v '^\*\*\*\*\* ' || true) <(printf '%s\n' "$unprinted") || true
            fail=1
        fi
    done
    # Nor does a parse that nothing watches (no handler, no debug line)
    # decide otherwise: the host sees the same confirmations, rejections,
    # parse errors and ignored bytes.
    host_only() { grep -v -e '^\*\*\*\*\* ' -e '^Telnet::' || true; }
    unwatched=$(timeout 20 "$replay" --no-handlers "${input[@]}")
    if [ "$unwatched" != "$(printf '%s\n' "$whole" | host_only)" ]; then
        echo "== $(basename "$f"): the host sees otherwise without handlers and debug lines"
        diff <(printf '%s\n' "$whole" | host_only) <(printf '%s\n' "$unwatched") || true
        fail=1
    fi
done
exit $fail
