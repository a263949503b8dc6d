#!/usr/bin/env bash
# Runs a fuzz campaign of SECONDS per mode (probe, cut, table: playlist mode's MP4 sample-table
# reader, mp4view: the cut's view of a long MP4's tables; all four at once by default), with clang and libFuzzer in ./build-fuzz. Every crash,
# hang, leak or memory blow-up it finds is copied to tests/regressions/MODE/, for the test suite
# to replay (probe and cut findings through the tool; a table finding needs a replay of its own
# once there is one); commit those once they are fixed.
# Usage: scripts/fuzz.sh SECONDS [probe|cut|table|mp4view ...]   FUZZ_JOBS=N runs N processes per mode;
# FUZZ_SEED=N makes a single-process campaign repeatable.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz.sh SECONDS [probe|cut|table|mp4view ...]}
shift
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(probe cut table mp4view)
jobs=${FUZZ_JOBS:-1}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}

"$top/scripts/deps.sh" clang libclang-rt-14-dev
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DTSCARVE_FUZZ=ON -DTSCARVE_BUILD_TESTS=OFF >/dev/null
fi
targets=()
for mode in "${modes[@]}"; do targets+=("fuzz_$mode"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
"$top/tests/fixtures/make_all.sh" "$build/media"
"$top/fuzz/make_seeds.sh" "$build/media" "$build/seeds"

run_mode() {
  local mode=$1
  local corpus=$build/corpus/$mode findings=$build/findings/$mode
  mkdir -p "$corpus" "$findings"
  local fork=()
  [ "$jobs" -gt 1 ] && fork=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  [ -n "${FUZZ_SEED:-}" ] && fork+=(-seed="$FUZZ_SEED")
  # A hang is a run over 10 s; the library may legitimately want a few hundred MiB.
  "$build/fuzz/fuzz_$mode" "${fork[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=131072 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "$build/seeds/$mode" >"$build/fuzz_$mode.log" 2>&1 || true
  # The last progress line (executions, coverage, corpus) and, in one process, the final stats.
  grep -E '^#[0-9]+' "$build/fuzz_$mode.log" | tail -n 1 | sed "s/^/[$mode] /" || true
  grep -E '^stat::' "$build/fuzz_$mode.log" | sed "s/^/[$mode] /" || true
}

pids=()
for mode in "${modes[@]}"; do
  run_mode "$mode" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

found=0
for mode in "${modes[@]}"; do
  for artifact in "$build/findings/$mode"/{crash,timeout,leak,oom,slow-unit}-*; do
    [ -e "$artifact" ] || continue
    found=1
    name=$(basename "$artifact")
    mkdir -p "$top/tests/regressions/$mode"
    dest=$top/tests/regressions/$mode/${name%%-*}-$(sha1sum "$artifact" | cut -c1-12).bin
    # A crash is worth a minute of shrinking: the fixture should be a few KiB at most.
    case $name in
      crash-* | leak-*)
        "$build/fuzz/fuzz_$mode" -minimize_crash=1 -max_total_time=60 -exact_artifact_path="$dest" \
          "$artifact" >/dev/null 2>&1 || true ;;
    esac
    [ -s "$dest" ] || cp "$artifact" "$dest"
    echo "[$mode] finding: $name (copied to tests/regressions/$mode/; log: $build/fuzz_$mode.log)"
  done
done
if [ "$found" -ne 0 ]; then
  echo "fuzz: findings above"
  exit 1
fi
echo "fuzz: no findings in ${seconds}s per mode"
