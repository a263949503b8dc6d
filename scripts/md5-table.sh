#!/usr/bin/env bash
# Prints the md5 of standard output and standard error, and the exit status, of a fixed set of
# probes and cuts of every test fixture (and of ../shared/media when it is there). Two binaries
# that print the same table behave the same on these sources, byte for byte (the library's
# context addresses in its log lines, "@ 0x...", differ from run to run and are blanked).
# usage: md5-table.sh TSCARVE MEDIA_DIR [MEDIA_DIR...]
set -uo pipefail
bin=${1:?usage: md5-table.sh TSCARVE MEDIA_DIR...}
shift
run() {
  local out err rc
  out=$(mktemp) err=$(mktemp)
  timeout 60 "$bin" "$@" >"$out" 2>"$err" </dev/null
  rc=$?
  printf '%s %s %3d  %s\n' "$(md5sum <"$out" | cut -c1-12)" "$(sed 's/ @ 0x[0-9a-f]*\]/ @ 0x]/' "$err" | md5sum | cut -c1-12)" "$rc" "$*"
  rm -f "$out" "$err"
}
for dir in "$@"; do
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    run "$f"
    run "$f" 0 4000
    run "$f" 4000 4000
    run "$f" 1000 2000 -1 7000
    run "$f" 0 100000 1 -1500
  done
done
