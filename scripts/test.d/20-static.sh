#!/usr/bin/env bash
# The whole suite once more on the static FFmpeg flavour; FFmpeg is built once per build directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/scripts/deps.sh" nasm libgnutls28-dev zlib1g-dev libx264-dev dpkg-dev xz-utils
dir=$top/build-static
jobs=$(nproc)
cmake -S "$top" -B "$dir" -DTSCARVE_STATIC_FFMPEG=ON >/dev/null
cmake --build "$dir" -j"$jobs"
# The flavour only counts if the binary loads no FFmpeg or x264 shared library.
if ldd "$dir/tscarve" | grep -E 'lib(avformat|avcodec|avfilter|avutil|swresample|swscale|x264)\.so'; then
  echo "20-static: $dir/tscarve still loads FFmpeg or x264 shared libraries" >&2
  exit 1
fi
(cd "$dir" && ctest --output-on-failure -j"$jobs")
