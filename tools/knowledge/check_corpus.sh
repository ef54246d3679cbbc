#!/usr/bin/env bash
# Checks the built-in corpus as a reviewer would: every section dated, ten
# documents of 300-600 KB together, the evaluation questions found in the
# top three passages at least 90% of the time, and at least 90% of the
# off-topic questions finding nothing; no section names a past year's figure
# without an end day.
set -euo pipefail
tool="$1"
shift
"$tool" check
stats="$("$tool" stats)"
echo "$stats"
documents=$(awk '/^documents:/ {print $2}' <<<"$stats")
bytes=$(awk '/^bytes:/ {print $2}' <<<"$stats")
[ "$documents" -eq 10 ] || { echo "expected 10 documents, got $documents"; exit 1; }
if [ "$bytes" -lt 300000 ] || [ "$bytes" -gt 600000 ]; then
  echo "corpus size $bytes bytes is outside 300-600 KB"
  exit 1
fi
report="$("$tool" eval "$@")"
echo "$report" | grep -v '^ \|^miss\|^off-topic found:' || true
found_line="$(grep '^first three: ' <<<"$report")"
rejected_line="$(grep '^off-topic found nothing: ' <<<"$report")"
found=$(awk '{print $3}' <<<"$found_line")
total=$(awk '{print $5}' <<<"$found_line")
rejected=$(awk '{print $4}' <<<"$rejected_line")
off_topic=$(awk '{print $6}' <<<"$rejected_line")
[ "$total" -ge 180 ] || { echo "only $total evaluation questions"; exit 1; }
[ $((found * 100)) -ge $((total * 90)) ] || { echo "found $found of $total, below 90%"; exit 1; }
[ "$off_topic" -ge 30 ] || { echo "only $off_topic off-topic questions"; exit 1; }
[ $((rejected * 100)) -ge $((off_topic * 90)) ] ||
  { echo "off-topic: $rejected of $off_topic found nothing, below 90%"; exit 1; }
