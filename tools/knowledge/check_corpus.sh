#!/usr/bin/env bash
# Checks the built-in corpus as a reviewer would: every section dated, ten
# documents of 300-600 KB together, and the evaluation questions found in the
# top three passages at least 90% of the time.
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
questions="$(mktemp)"
trap 'rm -f "$questions"' EXIT
cat "$@" >"$questions"
result="$("$tool" eval "$questions" | tail -1)"
echo "eval: $result"
found=${result%% /*}
total=${result##*/ }
[ "$total" -ge 180 ] || { echo "only $total evaluation questions"; exit 1; }
[ $((found * 100)) -ge $((total * 90)) ] || { echo "found $found of $total, below 90%"; exit 1; }
