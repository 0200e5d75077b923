#!/usr/bin/env bash
# Builds the release preset, makes the game data when it is missing or
# older than the tool that makes it, and starts the game in it. On a
# machine without a display (no DISPLAY or WAYLAND_DISPLAY) it plays the
# recorded demo offscreen instead (scripts/demo.sh), writing screenshots and
# a summary into demo/; `./play.sh --demo` shows the demo in a window.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
bin=build/release/bin
if [ ! -x "$bin/tvassets" ]; then
  echo "tvassets did not build: cannot make the game data." >&2
  exit 1
fi
# The stamp is written only after a complete run, so an interrupted run is
# redone. A new set is made beside the old one and swapped in whole; files
# the game wrote into the old set (reduced animations) go with it.
stamp=data/.tvassets-stamp
if [ ! -f "$stamp" ] || [ "$bin/tvassets" -nt "$stamp" ]; then
  rm -rf data.new
  "$bin/tvassets" data.new
  touch data.new/.tvassets-stamp
  rm -rf data.old
  if [ -e data ]; then mv data data.old; fi
  mv data.new data
  rm -rf data.old
fi
if [ -x "$bin/cinder-dash" ] && [ "${1:-}" = "--demo" ]; then
  exec bash scripts/demo.sh --window
fi
if [ -x "$bin/cinder-dash" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: playing the recorded demo offscreen."
  exec bash scripts/demo.sh
fi
if [ -x "$bin/cinder-dash" ]; then
  cd data
  exec "../$bin/cinder-dash" "$@"
fi
echo "cinder-dash is not built yet: the game and its shell are still missing."
echo "What exists has been built in $bin:"
ls "$bin" 2>/dev/null || true
