#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets from the test fixtures: short, small-picture
# versions of each kind of source (copied and transcoded audio, HEVC, subtitles, TS, MKV), so
# that a mutation stays cheap. Usage: make_seeds.sh FIXTURE_DIR OUT_DIR (gives OUT_DIR/probe,
# OUT_DIR/cut, OUT_DIR/table and OUT_DIR/mp4view; the cut seeds carry the four window bytes that
# fuzz_cut reads first, the table and view seeds are the MP4s).
set -euo pipefail
fixtures=$(cd "${1:?usage: make_seeds.sh FIXTURE_DIR OUT_DIR}" && pwd)
out=${2:?usage: make_seeds.sh FIXTURE_DIR OUT_DIR}
mkdir -p "$out/probe" "$out/cut" "$out/table" "$out/mp4view" "$out/.media"
media=$(cd "$out/.media" && pwd)

seed() {
  local name=$1
  shift
  [ -s "$media/$name" ] && return 0
  ffmpeg -nostdin -hide_banner -loglevel error -y "$@" "$media/$name.tmp.${name##*.}" &&
    mv "$media/$name.tmp.${name##*.}" "$media/$name"
}

small="-vf scale=64:48 -c:v libx264 -preset ultrafast -bf 2 -g 12 -keyint_min 12 -sc_threshold 0 -pix_fmt yuv420p"
two_s="-t 2"
seed h264_aac.mp4 $two_s -i "$fixtures/h264_aac.mp4" $small -c:a aac -ac 2 -b:a 32k
seed h264_aac.ts -i "$media/h264_aac.mp4" -c copy -f mpegts
seed h264_ac3.ts $two_s -i "$fixtures/h264_aac.mp4" $small -c:a ac3 -b:a 64k -f mpegts
seed h264_mp2.mkv $two_s -i "$fixtures/h264_aac.mp4" $small -c:a mp2 -ac 1 -b:a 64k
seed hevc_aac.mp4 $two_s -i "$fixtures/hevc_aac.mp4" -vf scale=64:48 -c:v libx265 -preset ultrafast \
  -x265-params keyint=12:min-keyint=12:scenecut=0:log-level=error -tag:v hvc1 -c:a aac -ac 2 -b:a 32k
seed two_audio.mp4 $two_s -i "$fixtures/two_audio.mp4" -map 0 $small -c:a aac -b:a 32k
seed with_subtitle.mkv $two_s -i "$fixtures/with_subtitle.mkv" -map 0 $small -c:a aac -b:a 32k -c:s copy
seed irregular_gop.mp4 $two_s -i "$fixtures/irregular_gop.mp4" -vf scale=64:48 -c:v libx264 -preset ultrafast \
  -force_key_frames 0,0.3,0.4,1.1,1.9 -x264-params keyint=1000:min-keyint=1:scenecut=0 -pix_fmt yuv420p \
  -c:a aac -b:a 32k
seed audio_only.m4a $two_s -i "$fixtures/audio_only.m4a" -c:a aac -b:a 32k
seed audio_only.mp3 $two_s -i "$fixtures/audio_only.m4a" -c:a libmp3lame -b:a 32k
seed video_only.mp4 $two_s -i "$fixtures/video_only.mp4" $small

for f in "$media"/*.*; do
  name=$(basename "$f")
  cp "$f" "$out/probe/$name"
  # start 0 / 2 s automatic; start 250 ms, 1 s, offset 1 s; stream 1 alone from 0.
  { printf '\x00\x14\x00\x00'; cat "$f"; } >"$out/cut/auto0_$name"
  { printf '\x01\x0a\x00\x0a'; cat "$f"; } >"$out/cut/auto250_$name"
  { printf '\x00\x14\x81\x00'; cat "$f"; } >"$out/cut/stream1_$name"
  case $name in *.mp4 | *.m4a) cp "$f" "$out/table/$name" && cp "$f" "$out/mp4view/$name" ;; esac
done
