#!/bin/sh
# Checks a scrape with two real parsers: promtool and the Python client's
# text parser. promtool exits non-zero for parse errors and for naming lints
# alike; the names are fixed by the dashboards that use them, so only its
# parse errors count.
set -e
f="$1"
if ! out=$(promtool check metrics < "$f" 2>&1); then
  case "$out" in
    *"error while linting"*|*"parsing error"*) printf '%s\n' "$out" >&2; exit 1 ;;
  esac
fi
/usr/bin/python3 - "$f" <<'PY'
import sys
from prometheus_client.parser import text_string_to_metric_families
names = [f.name for f in text_string_to_metric_families(open(sys.argv[1]).read())]
assert names, "no metric families"
assert all(n.startswith("skerrow_") for n in names), names
assert "skerrow_semantic_version" in names, names
PY
