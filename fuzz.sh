#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, build/fuzz) and runs each for
# SECONDS (default 10), one after the other, over its stored inputs in
# tests/data/fuzz/<target>/ and a working corpus in build/fuzz/corpus/.
# An input that makes a target fail is left in build/fuzz/findings/<target>/
# and the script exits 1: copy it into tests/data/fuzz/<target>/ once
# mended, so the fuzz test label keeps checking it.
#   ./fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")"
seconds=${1:-10}
shift || true
all=(chunks frame_list camera texture material geometry clump world animation hierarchy skin bmp png)
[ $# -gt 0 ] && targets=("$@") || targets=("${all[@]}")
cmake --preset fuzz >/dev/null
nice -n 10 cmake --build build/fuzz -j2 --target fuzz_all
failed=0
# Absolute paths: the targets work in a scratch folder of their own.
for t in "${targets[@]}"; do
  corpus=$PWD/build/fuzz/corpus/$t findings=$PWD/build/fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  log=build/fuzz/$t.log
  if nice -n 19 build/fuzz/bin/fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "$PWD/tests/data/fuzz/$t" >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no finding"
  else
    echo "fuzz_$t: FINDING (see $log and $findings/)"
    failed=1
  fi
done
exit $failed
