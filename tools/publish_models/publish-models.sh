#!/bin/sh
# publish-models SMALL.gguf MEDIUM.gguf EMBED.gguf OUTDIR [KNOWLEDGE.json]
#
# Lays out a model server directory: the three model files under their own
# names, and model-manifest.json naming them with their SHA-256 digests.
# With KNOWLEDGE.json (a knowledge pack, made by `ardimon-knowledge pack`)
# the pack is published beside them as "knowledge" and "knowledge-h".
# Serve OUTDIR over HTTPS and build the app with
# -DMODEL_BASE_URL=https://<host>/<path-to-OUTDIR>/ (ending with "/").
set -eu

usage() {
  echo "usage: publish-models SMALL.gguf MEDIUM.gguf EMBED.gguf OUTDIR [KNOWLEDGE.json]" >&2
  exit 2
}

[ "$#" -eq 4 ] || [ "$#" -eq 5 ] || usage

# The app only accepts names it can put into an address unchanged: more
# than five bytes, ending in ".gguf", ASCII letters, digits, "-", "." and
# "_". Checking here also keeps the manifest free of JSON escapes.
check_name() {
  name=$(basename "$1")
  case "$name" in
    *[!A-Za-z0-9._-]*) echo "publish-models: unusable file name: $name" >&2; exit 1 ;;
    *.${2:-gguf}) ;;
    *) echo "publish-models: unusable file name: $name" >&2; exit 1 ;;
  esac
  [ "${#name}" -gt 5 ] || { echo "publish-models: unusable file name: $name" >&2; exit 1; }
  [ -f "$1" ] || { echo "publish-models: not a file: $1" >&2; exit 1; }
}

digest() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d' ' -f1
  else
    shasum -a 256 "$1" | cut -d' ' -f1
  fi
}

small=$1
medium=$2
embed=$3
out=$4
knowledge=${5:-}
for file in "$small" "$medium" "$embed"; do check_name "$file"; done
[ -z "$knowledge" ] || check_name "$knowledge" json

mkdir -p "$out"
for file in "$small" "$medium" "$embed" $knowledge; do
  cp "$file" "$out/$(basename "$file").tmp"
  mv "$out/$(basename "$file").tmp" "$out/$(basename "$file")"
done

# Digests of the published copies, so the manifest describes what is served.
small_h=$(digest "$out/$(basename "$small")")
medium_h=$(digest "$out/$(basename "$medium")")
embed_h=$(digest "$out/$(basename "$embed")")

knowledge_entries=
if [ -n "$knowledge" ]; then
  knowledge_entries=$(printf ',\n  "knowledge": "%s",\n  "knowledge-h": "%s"' \
    "$(basename "$knowledge")" "$(digest "$out/$(basename "$knowledge")")")
fi

manifest="$out/model-manifest.json"
cat > "$manifest.tmp" <<JSON
{
  "small": "$(basename "$small")",
  "small-h": "$small_h",
  "medium": "$(basename "$medium")",
  "medium-h": "$medium_h",
  "embed": "$(basename "$embed")",
  "embed-h": "$embed_h"$knowledge_entries
}
JSON
mv "$manifest.tmp" "$manifest"
echo "publish-models: wrote $manifest"
