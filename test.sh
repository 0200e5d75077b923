#!/usr/bin/env bash
# Builds the sanitizer preset and runs every test headless.
# Extra arguments go to ctest, e.g. ./test.sh -L core
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
bash scripts/format.sh --check
cmake --preset asan >/dev/null
cmake --build --preset asan
export SDL_VIDEODRIVER=offscreen
ctest --preset asan "$@"
