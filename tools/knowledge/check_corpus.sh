#!/usr/bin/env bash
# Checks the built-in corpus as a reviewer would: ten documents of 180-280 KB
# together, and the evaluation questions found in the top three passages at
# least 90% of the time.
set -euo pipefail
tool="$1"
shift
stats="$("$tool" stats)"
echo "$stats"
documents=$(awk '/^documents:/ {print $2}' <<<"$stats")
bytes=$(awk '/^bytes:/ {print $2}' <<<"$stats")
[ "$documents" -eq 10 ] || { echo "expected 10 documents, got $documents"; exit 1; }
if [ "$bytes" -lt 180000 ] || [ "$bytes" -gt 280000 ]; then
  echo "corpus size $bytes bytes is outside 180-280 KB"
  exit 1
fi
questions="$(mktemp)"
trap 'rm -f "$questions"' EXIT
cat "$@" >"$questions"
result="$("$tool" eval "$questions" | tail -1)"
echo "eval: $result"
found=${result%% /*}
total=${result##*/ }
[ "$total" -ge 60 ] || { echo "only $total evaluation questions"; exit 1; }
[ $((found * 100)) -ge $((total * 90)) ] || { echo "found $found of $total, below 90%"; exit 1; }
