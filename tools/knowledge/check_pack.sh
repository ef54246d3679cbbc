#!/usr/bin/env bash
# Packs the documents of a knowledge folder and checks the pack as the
# program checks a downloaded one; then checks that a pack whose section
# lost its date line, and a folder with such a document, are refused, as
# are dates after today, oversized sections and a folder given to check;
# control characters in a document are taken out of the pack.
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
# refused WHAT REASON COMMAND...: the tool says no, with REASON, and ends
# as a program does (not by a signal).
refused() {
  local what="$1" reason="$2"
  shift 2
  local status=0
  "$tool" "$@" >"$work/out" 2>"$work/why" || status=$?
  if [ "$status" -ne 1 ]; then
    echo "$what: exit status $status, expected 1"
    cat "$work/why"
    exit 1
  fi
  grep -q -- "$reason" "$work/why" || { echo "$what:"; cat "$work/why"; exit 1; }
}

# A folder of the documents with the first document changed by a sed
# script: folder NAME SCRIPT.
folder() {
  mkdir "$work/$1"
  cp "$documents"/*.md "$work/$1/"
  sed -i "$2" "$(ls "$work/$1"/*.md | head -1)"
}
folder future '0,/^<!-- сведения: [0-9-]* -->/s//<!-- сведения: 2062-12-21 -->/'
folder long "\$a\\$(printf 'ж%.0s' $(seq 4100))"
folder control '1s/$/ Пом\x00ет\x01ка/'
sed 's/"date": "[0-9-]*"/"date": "9999-12-31"/' "$work/pack.json" >"$work/dated-ahead.json"

refused "check of a folder" "is a folder" check "$documents"
refused "a section checked in 2062" "check date after today: 2062-12-21" \
  pack "$work/future" 9 "$work/future.json"
refused "a pack dated 9999-12-31" '"date" 9999-12-31 is after today' check "$work/dated-ahead.json"
refused "a section of 4,100 characters" "characters, more than 4000" pack "$work/long" 9 "$work/long.json"
refused "a missing pack" "cannot read" check "$work/none.json"

"$tool" pack "$work/control" 9 "$work/control.json"
"$tool" check "$work/control.json"
if grep -q '\\u000[01]' "$work/control.json"; then
  echo "control characters stayed in the pack"
  exit 1
fi
grep -q 'Пометка' "$work/control.json" || { echo "the text around them was lost"; exit 1; }
echo "pack checks ok"
