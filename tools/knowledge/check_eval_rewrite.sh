#!/usr/bin/env bash
# eval with a chat model: every question rewritten once, the rewrite's way of
# searching counted beside the plain one, and an instruction file that cannot
# be read refused. On a generated model, so the figures are not looked at.
set -euo pipefail
tool="$1"
model="$2"
questions="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "Перепиши вопрос как поисковый запрос." >"$work/rewrite.txt"
report="$("$tool" eval --chat-model "$model" --rewrite-prompt "$work/rewrite.txt" "$questions")"
count=$(grep -c . "$questions")
name="$(basename "$questions")"
grep -q "^$name \[words\]: " <<<"$report" || { echo "no line for words alone"; exit 1; }
grep -q "^$name \[words + rewrite\]: " <<<"$report" || { echo "no line for the rewrite"; exit 1; }
made=$(grep -c '^rewrite (' <<<"$report" || true)
[ "$made" -eq "$count" ] || { echo "$made rewrites for $count questions"; exit 1; }
grep -q "^rewrites: $count, mean [0-9]* ms" <<<"$report" || { echo "no summary of the rewrites"; exit 1; }
if "$tool" eval --chat-model "$model" --rewrite-prompt "$work/missing.txt" "$questions" \
  >"$work/out" 2>&1; then
  echo "an unreadable instruction file was taken"
  exit 1
fi
grep -q "cannot read $work/missing.txt" "$work/out" || { cat "$work/out"; exit 1; }
echo "ok: $made rewrites"
