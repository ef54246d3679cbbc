#!/usr/bin/env bash
# Packs the documents of a knowledge folder and checks the pack as the
# program checks a downloaded one; then checks that a pack whose section
# lost its date line, and a folder with such a document, are refused.
set -euo pipefail
tool="$1"
documents="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$tool" pack "$documents" 7 "$work/pack.json"
"$tool" check "$work/pack.json"
grep -q '"version": 7' "$work/pack.json" || { echo "the pack lost its version"; exit 1; }

# The first date line of the first document, gone.
mkdir "$work/undated"
cp "$documents"/*.md "$work/undated/"
first="$(ls "$work/undated"/*.md | head -1)"
sed -i '0,/^<!-- сведения: /{/^<!-- сведения: /d}' "$first"
if "$tool" pack "$work/undated" 8 "$work/undated.json" 2>"$work/why"; then
  echo "a folder with an undated section was packed"
  exit 1
fi
grep -q 'no date line' "$work/why" || { cat "$work/why"; exit 1; }
[ ! -e "$work/undated.json" ] || { echo "a refused pack was written"; exit 1; }

sed 's/<!-- сведения: \([0-9-]*\) -->/<!-- сведения: \1 --/' "$work/pack.json" >"$work/malformed.json"
if "$tool" check "$work/malformed.json" 2>"$work/why"; then
  echo "a pack with malformed date lines passed the check"
  exit 1
fi
grep -q 'malformed date line' "$work/why" || { cat "$work/why"; exit 1; }
echo "pack checks ok"
