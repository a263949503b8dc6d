#!/usr/bin/env bash
# The segment server and its stream: the segments against their source, the server's answers,
# load and disconnects, nginx's cache in front of it, the ffmpeg program and GStreamer as HLS
# clients, mux.js, then hls.js in headless Chromium. Uses the tscarve that scripts/test.sh built.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/hls
build=${BUILD_DIR:-$top/build}
tscarve=$build/tscarve
[ -x "$tscarve" ] || { echo "30-hls: no $tscarve; build it first" >&2; exit 1; }

extra=(nginx-light gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
       gstreamer1.0-plugins-bad gstreamer1.0-libav)
command -v chromium >/dev/null || extra+=(chromium)
# Debian's nodejs (18) brings its npm separately; a newer node that is already here is kept.
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
"$top/scripts/deps.sh" "${extra[@]}"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 18 ] || { echo "30-hls: node $(node --version) is too old, 18 or later needed" >&2; exit 1; }

(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
"$here/make_media.sh" "$build/hls-media"

export TSCARVE=$tscarve HLS_MEDIA=$build/hls-media
status=0
# One file at a time: the players should not compete with the other checks' cutting. Each file is
# bounded as a whole too, should a test's own time-outs not end it.
for t in segments server cache clients muxjs browser; do
  echo "-- $t"
  (cd "$here" && timeout --kill-after=10 600 node --test "$t.test.js") || status=1
done
exit $status
