#!/usr/bin/env bash
# Starts the desktop window on a virtual display with an empty home
# directory, takes a screenshot once the page has had time to appear, keeps
# it as an artifact, and checks that the screen is not blank.
#
#   window_screenshot.sh ARDIMON_BINARY ARTIFACT_DIR
#
# Run under xvfb-run (the ctest entry does that).
set -euo pipefail

app="$1"
artifacts="$2"
mkdir -p "$artifacts"
shot="$artifacts/window.png"
home="$(mktemp -d)"
log="$artifacts/window.log"

cleanup() {
  if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

HOME="$home" XDG_DATA_HOME= "$app" >"$log" 2>&1 &
pid=$!

# The page shows within a second or two; a few more cover a slow machine.
sleep 8
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the window exited early; its output:" >&2
  cat "$log" >&2
  exit 1
fi

import -window root "$shot"
colours="$(identify -format '%k' "$shot")"
deviation="$(identify -format '%[standard-deviation]' "$shot")"
echo "screenshot: $shot (distinct colours: $colours, standard deviation: $deviation)"

# A blank or single-colour screen has a handful of colours at most; the page
# with its text and controls has hundreds.
if [ "$colours" -lt 50 ]; then
  echo "the screen looks blank" >&2
  exit 1
fi
