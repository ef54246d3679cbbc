#!/usr/bin/env bash
# Starts the desktop window on a virtual display with a fresh home directory
# holding a small chat model, takes a screenshot once the page has had time
# to appear and the model to load, keeps it as an artifact, and checks that
# the screen is not blank.
#
#   window_screenshot.sh ARDIMON_BINARY ARTIFACT_DIR MODEL_FILE APP_IDENTIFIER
#
# Run under xvfb-run (the ctest entry does that).
set -euo pipefail
# xdotool types the Russian question only under a UTF-8 locale.
export LC_ALL=C.UTF-8

app="$1"
artifacts="$2"
mkdir -p "$artifacts"
shot="$artifacts/window.png"
model="$3"
identifier="$4"
home="$(mktemp -d)"
log="$artifacts/window.log"
mkdir -p "$home/.local/share/$identifier/models"
cp "$model" "$home/.local/share/$identifier/models/model-s.gguf"
# The small tier, whatever this machine's memory would pick, and a short
# answer: the bridge is what is checked, not how long the tiny model talks.
printf '{"modelTier":"small","maxTokens":48}' >"$home/.local/share/$identifier/settings.json"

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

# A question typed into the window must come back answered and saved: that
# takes the bridge both ways (generate, its events and reply, then
# save_conversations), which a picture alone cannot show.
conversations="$home/.local/share/$identifier/conversations.json"
xdotool type --delay 20 "Как вернуть товар?"
xdotool key Return
for _ in $(seq 1 120); do
  if [ -s "$conversations" ] && grep -q '"role":"assistant"' "$conversations"; then break; fi
  sleep 0.5
done
import -window root "$artifacts/window-answer.png"
# Typing under a loaded machine may drop a key, so the question's exact text
# is not checked; a saved user turn and a saved answer are.
if ! grep -q '"role":"user"' "$conversations" 2>/dev/null ||
  ! grep -q '"role":"assistant"' "$conversations"; then
  echo "the typed question was not answered and saved; conversations.json:" >&2
  cat "$conversations" >&2 2>/dev/null || echo "(missing)" >&2
  exit 1
fi
echo "the question was answered and saved (screenshot: $artifacts/window-answer.png)"

# A window that goes away in the middle of an answer keeps the words that
# had come, saved as a cut answer, and opens with them again: not with the
# question left unanswered. A long answer is asked and the window ended
# once its first words are saved.
start_window() {
  HOME="$home" XDG_DATA_HOME= "$app" >>"$log" 2>&1 &
  pid=$!
  sleep 8
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the window exited early; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
}
kill "$pid"
wait "$pid" 2>/dev/null || true
printf '{"modelTier":"small","maxTokens":20000}' >"$home/.local/share/$identifier/settings.json"
start_window
xdotool key ctrl+a
xdotool type --delay 20 "Расскажи подробно про налоговый вычет"
xdotool key Return
for _ in $(seq 1 120); do
  if grep -q '"interrupted":true' "$conversations" 2>/dev/null; then break; fi
  sleep 0.5
done
if ! grep -q '"interrupted":true' "$conversations"; then
  echo "the answer being written was not saved as it came; conversations.json:" >&2
  cat "$conversations" >&2
  exit 1
fi
kill "$pid"
wait "$pid" 2>/dev/null || true
start_window
import -window root "$artifacts/window-reopened.png"
if ! grep -q '"interrupted":true' "$conversations"; then
  echo "the cut answer was lost after the window opened again; conversations.json:" >&2
  cat "$conversations" >&2
  exit 1
fi
echo "the answer cut by closing the window was kept (screenshot: $artifacts/window-reopened.png)"
