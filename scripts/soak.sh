#!/usr/bin/env bash
# scripts/soak.sh [MINUTES]   (default 30)
#
# Plays the demo's fort run in one process for MINUTES minutes: after the
# dialog and the menu, the recorded play repeats for ever ("repeat" in the
# input script), with a window resize twice a round and the device lost at
# every 300th presented frame (TV_D3D9_LOSE_EVERY). Then it sends SIGTERM,
# which ends the program as closing its window does.
# Fails when resident memory grows by more than 1 % after the first minute
# (after the first third of a run shorter than three minutes): its peak
# afterwards may be at most 1 % above its peak in that warm-up, which has
# seen every kind of round, resize and device loss. Also when the run
# does not end with the signal's exit code (143), or when its output shows
# an error, a refused device call or a sanitizer report (leaks included).
# TV_SOAK_PROGRAM (default build/release/bin/cinder-dash) and TV_SOAK_DATA
# (default data/) choose what runs; the run's files go to TV_SOAK_DIR
# (default build/soak/); TV_SOAK_LOSE_EVERY changes the 300 frames between
# device losses (a slow sanitizer build draws few frames a minute), and
# TV_SOAK_MEMORY_CHECK=0 reports the memory figures without failing on
# them (a sanitizer build's quarantine grows by design).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
program=${TV_SOAK_PROGRAM:-$PWD/build/release/bin/cinder-dash}
data=${TV_SOAK_DATA:-$PWD/data}
out=${TV_SOAK_DIR:-$PWD/build/soak}
lose_every=${TV_SOAK_LOSE_EVERY:-300}
if [ ! -x "$program" ] || [ ! -d "$data" ]; then
  echo "soak: no program $program or no game data in $data (./play.sh makes both)" >&2
  exit 1
fi
rm -rf "$out"
mkdir -p "$out"
for item in "$data"/*; do ln -s "$item" "$out/"; done
# The play section: from the first mouse input to the Escape that ends the
# recorded run, repeated; a resize in the middle of each round and back.
script=demo/fort.script
awk '
  $1 ~ /^[0-9]+$/ {
    if ($2 == "key" && $4 == "Escape") { end = $1; next }
    if (!from && ($2 == "move" || $2 == "button")) from = $1
    print
  }
  END {
    if (!end || !from) exit 1
    middle = int((from + end) / 2)
    print middle " resize 800 600"
    print end - 100 " resize 640 480"
    print end " repeat " from
  }' "$script" | sort -s -n -k1,1 > "$out/input.script"

export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-offscreen}
(cd "$out" && TV_TEST_CLOCK=10 TV_INPUT_SCRIPT="$out/input.script" TV_D3D9_LOSE_EVERY=$lose_every \
   TV_FRAME_LOG="$out/frames.txt" exec "$program" > "$out/run.log" 2>&1) &
pid=$!
seconds=$((minutes * 60))
warmup=60
if [ "$seconds" -lt 180 ]; then warmup=$((seconds / 3)); fi
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
baseline=0
peak=0
last=0
: > "$out/rss.txt"
for ((t = 2; t <= seconds; t += 2)); do
  sleep 2
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  last=$(rss "$pid")
  echo "$t $last" >> "$out/rss.txt"
  if [ "$t" -le "$warmup" ]; then
    if [ "$last" -gt "$baseline" ]; then baseline=$last; fi
  elif [ "$last" -gt "$peak" ]; then
    peak=$last
  fi
done
alive=1
kill -0 "$pid" 2>/dev/null || alive=0
if [ "$alive" = 1 ]; then kill -TERM "$pid" 2>/dev/null || true; fi
set +e
wait "$pid"
code=$?
set -e
for item in "$data"/*; do rm -f "$out/$(basename "$item")"; done
frames=$(($(wc -l < "$out/frames.txt") + 1))
losses=$((frames / lose_every))
echo "soak: ${minutes} min, ${frames} frames, about ${losses} lost devices, exit code ${code}"
echo "soak: resident memory: peak ${baseline} kB in the first ${warmup} s, peak ${peak} kB after them, last ${last} kB"
status=0
if [ "$alive" != 1 ]; then echo "soak: FAILED: the program ended by itself" >&2; status=1; fi
if [ "$code" != 143 ]; then echo "soak: FAILED: exit code $code, not 143 (SIGTERM)" >&2; status=1; fi
if [ "${TV_SOAK_MEMORY_CHECK:-1}" != 0 ] &&
   { [ "$baseline" = 0 ] || [ "$peak" -gt $((baseline + baseline / 100)) ]; }; then
  echo "soak: FAILED: resident memory grew by more than 1 % after the warm-up" >&2
  status=1
fi
if grep -E -i "refused|error|sanitizer|leak" "$out/run.log" >/dev/null; then
  echo "soak: FAILED: the run reported errors (see $out/run.log):" >&2
  grep -E -i "refused|error|sanitizer|leak" "$out/run.log" | head -20 >&2
  status=1
fi
exit $status
