#!/usr/bin/env bash
# Builds the release preset, makes the game data and starts the game.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
bin=build/release/bin
if [ -x "$bin/tvassets" ]; then
  "$bin/tvassets" data
fi
if [ -x "$bin/cinder-dash" ]; then
  mkdir -p data
  cd data
  exec "../$bin/cinder-dash" "$@"
fi
echo "cinder-dash is not built yet: the game and its shell are still missing."
echo "What exists has been built in $bin:"
ls "$bin" 2>/dev/null || true
