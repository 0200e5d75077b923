#!/usr/bin/env bash
# Plays the recorded demo through the real game: one run on each level
# (the device dialog answered, the menu, the creature hunted until it dies),
# replayed from demo/<level>.script on the test clock, so the same script
# gives the same frames. Every few seconds the run saves a screenshot (F12);
# each level's folder demo/<level>/ receives them with the frame trace and
# the frame times, and demo/summary.txt sums the runs up.
#   scripts/demo.sh            offscreen, as fast as the machine draws
#   scripts/demo.sh --window   in a window, at the recorded speed
# Needs build/release/bin/cinder-dash and the game data in data/ (play.sh
# makes both). Exits non-zero when a run fails or the creature survives.
set -euo pipefail
cd "$(dirname "$0")/.."
window=0
if [ "${1:-}" = "--window" ]; then window=1; fi
bin=$PWD/build/release/bin/cinder-dash
data=$PWD/data
if [ ! -x "$bin" ] || [ ! -d "$data" ]; then
  echo "demo: build the game and its data first (./play.sh does both)" >&2
  exit 1
fi
shot_every_ms=2000
summary=demo/summary.txt
{
  echo "Cinder Dash demo, $(date -u '+%Y-%m-%d %H:%M UTC'), $([ $window = 1 ] && echo window || echo offscreen)"
  echo
} > "$summary"
status=0
for level in fort hills; do
  script=demo/$level.script
  out=demo/$level
  rm -rf "$out"
  mkdir -p "$out"
  # The run works in a folder of its own that sees the game data, so its
  # screenshots land there and nothing is left in data/.
  for item in "$data"/*; do ln -s "$item" "$out/"; done
  end=$(awk '$1 ~ /^[0-9]+$/ { if ($1 > m) m = $1 } END { print m + 0 }' "$script")
  {
    grep -v '^#' "$script"
    for ((t = 1000; t < end; t += shot_every_ms)); do
      echo "$t key down F12"
      echo "$((t + 10)) key up F12"
    done
  } | sort -s -n -k1,1 > "$out/input.script"
  env_args=(TV_TEST_CLOCK=10 TV_INPUT_SCRIPT="$PWD/$out/input.script"
            TV_GAME_TRACE="$PWD/$out/trace.jsonl" TV_FRAME_LOG="$PWD/$out/frames.txt")
  if [ $window = 1 ]; then
    env_args+=(TV_TEST_CLOCK_PACE=1)
  else
    env_args+=(SDL_VIDEODRIVER=offscreen)
  fi
  started=$(date +%s.%N)
  set +e
  (cd "$out" && env "${env_args[@]}" "$bin" > run.log 2>&1)
  code=$?
  set -e
  finished=$(date +%s.%N)
  for item in "$data"/*; do rm -f "$out/$(basename "$item")"; done
  shots=$(ls "$out"/screenshot*.png 2>/dev/null | wc -l)
  {
    echo "== $level ($script) =="
    awk -v code="$code" -v wall="$(awk -v a="$started" -v b="$finished" 'BEGIN { print b - a }')" '
      { n++; sum += $1; if ($1 > worst) worst = $1 }
      END {
        printf "frames drawn: %d in %.1f s (exit code %d)\n", n + 1, wall, code
        if (n) printf "frame time: average %.1f ms, worst %.1f ms\n", sum / n, worst
      }' "$out/frames.txt"
    awk '
      /"playing":1/ && !start { start = 1; match($0, /"clock":[0-9]+/); s = substr($0, RSTART + 8, RLENGTH - 8) }
      { frames++ }
      /"shot"/ { shots++ }
      /"hit"/ { hits++ }
      /"catch"/ { caught++ }
      /"death"/ && !died { died = 1; match($0, /"clock":[0-9]+/); d = substr($0, RSTART + 8, RLENGTH - 8) }
      END {
        printf "game frames: %d; play started at %.1f s\n", frames, s / 1000
        printf "shots fired: %d, hits on the creature: %d%s\n", shots, hits, caught ? ", the player was caught" : ""
        if (died) printf "the creature died at %.1f s, %.1f s into the run\n", d / 1000, (d - s) / 1000
        else print "the creature did NOT die"
      }' "$out/trace.jsonl"
    echo "screenshots: $shots in $out/"
    echo
  } >> "$summary"
  if [ "$code" != 0 ] || ! grep -q '"death"' "$out/trace.jsonl" || [ "$shots" = 0 ]; then
    status=1
  fi
done
cat "$summary"
echo "The demo wrote its screenshots and summary into $PWD/demo/ (summary: $PWD/$summary)."
exit $status
