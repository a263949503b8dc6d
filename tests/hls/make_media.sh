#!/usr/bin/env bash
# Sources for the HLS suite: `make_media.sh OUTDIR`. Small and quick to make; a file that exists is kept.
set -euo pipefail
fixtures=$(cd "$(dirname "$0")/../fixtures" && pwd)
out=${1:?usage: make_media.sh OUTDIR}
mkdir -p "$out"
# Absolute: lib.sh changes into it, and the scripts below source lib.sh again from there.
out=$(cd "$out" && pwd)
export FIXTURE_DIR=$out
source "$(cd "$(dirname "$0")/.." && pwd)/fixtures/lib.sh"

# Uneven GOPs: one longer than the 4 s target, so that two windows share an opening keyframe.
fixture h264_aac.mp4 $(video_src 24) $(tone_src 24) \
  -c:v libx264 -preset ultrafast -bf 2 -x264-params keyint=1000:min-keyint=1:scenecut=0 \
  -force_key_frames 0,2,3.2,8,13.4,14,16,18.6,20,22 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 96k
fixture h264_ac3.mp4 $(video_src 20) $(tone_src 20 44100) $X264_GOP2 -c:a ac3 -ac 2 -b:a 192k
# Closed GOPs, as HLS encodes have: leading pictures of an open GOP would need the segment before.
fixture hevc_aac.mp4 $(video_src 20) $(tone_src 20) \
  -c:v libx265 -preset ultrafast -x265-params keyint=50:min-keyint=50:scenecut=0:open-gop=0:log-level=error \
  -pix_fmt yuv420p -tag:v hvc1 -c:a aac -ac 2 -b:a 96k
# 4 s of noise coded losslessly: one segment of some 16 MB, more than pipe and socket buffers hold,
# so a client that leaves early finds the cut still running.
fixture noise.mp4 -f lavfi -i "testsrc2=size=320x240:rate=25:duration=4,noise=alls=100:allf=t" \
  -c:v libx264 -preset ultrafast -qp 0 -g 250 -pix_fmt yuv420p
# AAC that starts 1.5 ms before the first picture, as a common encoder writes it: the frame that
# spans the first keyframe must reach the first segment, or hls.js drops the first GOP.
fixture e2.mp4 -f lavfi -i testsrc2=size=320x240:rate=25 -itsoffset -0.0015 -f lavfi -i sine=sample_rate=44100 \
  -t 9 -c:v libx264 -preset ultrafast -g 48 -bf 2 -pix_fmt yuv420p -c:a aac
# A broadcast capture: H.264 with B-frames and AAC in a TS whose audio is stored 1 s ahead of its
# video, so the audio frames that end just after each keyframe lie before it in the file. The
# tone starts one AAC frame late, so that the encoder's first frame starts with the first picture
# (a frame that ends on the first keyframe belongs to no window).
fixture in_order.ts $(video_src 20) -itsoffset 0.0213333 $(tone_src 20) $X264_GOP2 -c:a aac -ac 2 -f mpegts
if [ ! -s audio_ahead.ts ]; then
  python3 "$fixtures/audio_ahead.py" in_order.ts audio_ahead.ts.tmp 1.0
  mv audio_ahead.ts.tmp audio_ahead.ts
fi

# Audio-only sources that are transcoded: their segments must join into one AAC stream, without
# a gap or a frame twice at any join. Opus starts with a pre-skip, MP3 with its encoder's delay.
fixture tone.opus $(tone_src 12) -ac 2 -c:a libopus
fixture tone.ogg $(tone_src 12 44100) -ac 2 -c:a libvorbis
fixture tone.mp3 $(tone_src 12 44100) -ac 2 -c:a libmp3lame

# Fragmented MP4 copies what MPEG-TS cannot carry: AV1 (2 s GOPs, SVT-AV1 at its fastest) with
# AAC, and HEVC in Matroska (closed GOPs, as for hevc_aac.mp4); VP9 + Opus is vt_vp9.webm below.
fixture av1_aac.mp4 $(video_src 10) $(tone_src 10) \
  -c:v libsvtav1 -preset 12 -g 50 -svtav1-params keyint=50:scd=0 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 96k
fixture hevc_aac.mkv $(video_src 10) $(tone_src 10) \
  -c:v libx265 -preset ultrafast -x265-params keyint=50:min-keyint=50:scenecut=0:open-gop=0:log-level=error \
  -pix_fmt yuv420p -c:a aac -ac 2 -b:a 96k

# H.264 in MPEG-TS whose picture size changes midway: fMP4 writes it as avc3, its sets in band.
FIXTURE_DIR=$(pwd) FIXTURE_LIB="$fixtures/lib.sh" bash "$fixtures/gen_size_change.sh"

# Video that no browser plays as it is, served with --video: the end-to-end tests' own sources,
# made by their script.
FIXTURE_DIR=$(pwd) FIXTURE_LIB="$fixtures/lib.sh" bash "$fixtures/gen_video.sh"

# Several audio languages and text subtitles: the master playlist and its renditions.
FIXTURE_LIB="$fixtures/lib.sh" bash "$fixtures/gen_renditions.sh"
