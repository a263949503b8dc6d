#!/usr/bin/env bash
# The whole suite under AddressSanitizer (leak checker on) and UndefinedBehaviorSanitizer in
# ./build-asan, a short fuzz campaign of both modes, and valgrind's memcheck on a copy cut, a
# transcoding cut and a probe with the plain build.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/scripts/deps.sh" clang libclang-rt-14-dev valgrind
jobs=$(nproc)

asan=$top/build-asan
cmake -S "$top" -B "$asan" -DTSCARVE_SANITIZE=ON >/dev/null
cmake --build "$asan" -j"$jobs"
# A sanitizer report ends the process with 86, which no run of the tool has.
export ASAN_OPTIONS=detect_leaks=1:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86
(cd "$asan" && ctest --output-on-failure -j"$jobs")
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== fuzz smoke"
FUZZ_SEED=1 "$top/scripts/fuzz.sh" 30

echo "== valgrind memcheck"
plain=$top/build
[ -x "$plain/tscarve" ] || { cmake -S "$top" -B "$plain" >/dev/null && cmake --build "$plain" -j"$jobs" --target tscarve; }
fixtures=$asan/tests/media
for args in "h264_aac.mp4 4000 4000" "tx_ac3.mkv 2000 2000" "h264_aac.mp4"; do
  set -- $args
  source=$fixtures/$1
  shift
  log=$asan/valgrind_$(echo "$args" | tr ' .' '__').log
  if ! valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
      --errors-for-leak-kinds=definite,indirect,possible "$plain/tscarve" "$source" "$@" >/dev/null 2>"$log"; then
    grep '^==' "$log" | head -n 60
    echo "valgrind: errors in tscarve $args (log: $log)"
    exit 1
  fi
  echo "valgrind: tscarve $args: no errors"
done
