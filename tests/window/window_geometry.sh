#!/usr/bin/env bash
# The desktop window on a virtual 1366 × 768 screen: it opens inside the
# screen, keeps a size and place it was given when it opens again, and does
# not shrink below its minimum.
#
#   window_geometry.sh ARDIMON_BINARY ARTIFACT_DIR MODEL_FILE APP_IDENTIFIER
#
# Run under xvfb-run with a 1366x768 screen (the ctest entry does that).
set -euo pipefail
export LC_ALL=C.UTF-8

app="$1"
artifacts="$2"
mkdir -p "$artifacts"
model="$3"
identifier="$4"
home="$(mktemp -d)"
data="$home/.local/share/$identifier"
log="$artifacts/window-geometry.log"
mkdir -p "$data/models"
cp "$model" "$data/models/model-s.gguf"
printf '{"modelTier":"small","maxTokens":8}' >"$data/settings.json"

cleanup() {
  if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# Starts the window and sets `window` to its X id once it is mapped.
start_window() {
  HOME="$home" XDG_DATA_HOME= "$app" >>"$log" 2>&1 &
  pid=$!
  window=""
  for _ in $(seq 1 60); do
    window="$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)"
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the window exited early:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.5
  done
  [ -n "$window" ] || { echo "no window appeared" >&2; exit 1; }
  sleep 2
}

stop_window() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

# "X Y WIDTH HEIGHT" of the window.
geometry() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  echo "$X $Y $WIDTH $HEIGHT"
}

start_window
read -r x y width height <<<"$(geometry)"
echo "first start: $width x $height at $x,$y"
if [ "$width" -gt 1366 ] || [ "$height" -gt 768 ] || [ "$x" -lt 0 ] || [ "$y" -lt 0 ] ||
  [ $((x + width)) -gt 1366 ] || [ $((y + height)) -gt 768 ]; then
  echo "the window does not fit the 1366 x 768 screen" >&2
  exit 1
fi

# A size and place given by the user are kept for the next start.
xdotool windowsize "$window" 720 520
xdotool windowmove "$window" 60 40
sleep 2
read -r x y width height <<<"$(geometry)"
echo "moved and resized: $width x $height at $x,$y"
stop_window
start_window
read -r x2 y2 width2 height2 <<<"$(geometry)"
echo "next start: $width2 x $height2 at $x2,$y2"
if [ "$width2 $height2 $x2 $y2" != "$width $height $x $y" ]; then
  echo "the window did not open where it was left (window.json: $(cat "$data/window.json" 2>/dev/null))" >&2
  exit 1
fi

# Made very small, it stays at its minimum.
xdotool windowsize "$window" 200 150
sleep 2
read -r x y width height <<<"$(geometry)"
echo "asked for 200 x 150: $width x $height"
if [ "$width" -lt 480 ] || [ "$height" -lt 420 ]; then
  echo "the window shrank below its minimum" >&2
  exit 1
fi
stop_window
echo "the window fits the screen and keeps its size and place"
