#!/usr/bin/env bash
# Installs what is missing, builds, makes a sample, probes it and cuts one segment of it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j"$(nproc)" --target tscarve
sample=$top/build/sample.mp4
if [ ! -s "$sample" ]; then
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i testsrc2=size=640x360:rate=25:duration=20 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
    -c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
    -c:a aac -b:a 128k "$sample"
fi
echo "== probe: $top/build/tscarve $sample"
"$top/build/tscarve" "$sample" || echo "(probe exit status $?)"
echo "== cut 4000 ms from 8000 ms into $top/build/segment.ts"
"$top/build/tscarve" "$sample" 8000 4000 >"$top/build/segment.ts" 2>"$top/build/segment.log"
grep -v 'write frame' "$top/build/segment.log" | tail -n 6
echo "== what the segment holds (one line per stream)"
ffprobe -v error -count_packets \
  -show_entries stream=index,codec_type,codec_name,start_time,duration,nb_read_packets \
  -of compact=p=0 "$top/build/segment.ts" | grep . | sort -u
