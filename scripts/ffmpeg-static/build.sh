#!/usr/bin/env bash
# Builds a static FFmpeg holding only what tscarve uses, from Debian's own source package.
#   build.sh WORKDIR      -> installs into WORKDIR/prefix (lib/pkgconfig/*.pc for pkg-config --static)
# The source comes through a private apt configuration under WORKDIR, derived from the system's
# configured sources with deb-src added, so the system's apt state is left alone. A stamp keyed on
# the source version and the configure line makes a second run a no-op.
set -euo pipefail
work=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$work/prefix
jobs=${TSCARVE_FFMPEG_JOBS:-$(nproc)}

# Only what is needed; autodetect off so that nothing external slips in but gnutls, zlib and x264.
# libx264 makes the whole build GPL (v2 or later). The filters: the video transcoder's graph
# (buffer, yadif, format, buffersink), null where the source needs neither, and scale, which the
# graph inserts wherever a format changes. The muxers: MPEG-TS, and mp4 (the mov muxer) for the
# fragmented MP4 output.
config=(
  --disable-everything --disable-programs --disable-doc --disable-autodetect --disable-debug
  --enable-static --disable-shared --enable-pic
  --enable-demuxers --enable-decoders --enable-parsers --enable-bsfs --enable-protocols
  --enable-muxer=mpegts,mp4 --enable-encoder=aac
  --enable-gpl --enable-libx264 --enable-encoder=libx264
  --enable-avfilter --enable-filter=buffer,buffersink,yadif,format,scale,null
  --enable-swscale --enable-swresample --enable-zlib --enable-gnutls
  --disable-avdevice --disable-postproc
  # The libraries are linked into one executable, where nothing can interpose their exported
  # functions; saying so lets the compiler inline them into their callers (avio_rb32, av_log).
  --extra-cflags=-fno-semantic-interposition
)

# Messages above the level the tool shows (info) are never printed, yet each still costs a call:
# one per sample of every track while the MP4 demuxer builds its index, one per packet in the
# generic read path. Compiled out in those two files only, whose arguments to such messages have
# no side effects (elsewhere some read the stream while they are formatted).
quiet_sources=(libavformat/mov.c libavformat/demux.c)
quiet_mark="/* tscarve: messages above AV_LOG_INFO compiled out */"
quiet_lines=(
  "$quiet_mark"
  '#include "libavutil/log.h"'
  '#define av_log(avcl, level, ...) do { if (!__builtin_constant_p(level) || (level) < 0 || ((level) & 0xff) <= AV_LOG_INFO) (av_log)(avcl, level, __VA_ARGS__); } while (0)'
)

exec 9>"$work/.lock"
flock 9

want=$(dpkg-query -W -f='${source:Version}' libavformat-dev 2>/dev/null || true)
# The libx264 wrapper is compiled against x264.h, whose API changes with X264_BUILD.
x264=$(dpkg-query -W -f='${Version}' libx264-dev 2>/dev/null || true)
key="$want x264:$x264 ${config[*]} quiet:${quiet_sources[*]}"
if [ -f "$work/stamp" ] && [ "$(cat "$work/stamp")" = "$key" ] &&
   [ -f "$prefix/lib/pkgconfig/libavformat.pc" ]; then
  exit 0
fi

# Private apt: same sources as the system, with source packages enabled.
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >>"$apt_dir/sources.list"
fi
rm -f "$apt_dir/sources.list.d/"*
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  sed -E 's/^(Types:.*)\bdeb\b(.*)$/\1deb deb-src\2/; s/deb-src deb-src/deb-src/' "$f" \
    >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)
# apt drops to the _apt user for downloads; it cannot write into a root-owned build tree.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")

src_root=$work/src
if [ "$(cat "$src_root/.version" 2>/dev/null)" != "$want" ] ||
   ! compgen -G "$src_root/ffmpeg-*/configure" >/dev/null; then
  echo "ffmpeg-static: fetching Debian's source package of ffmpeg ${want:-(newest)}" >&2
  apt-get "${apt_opts[@]}" -q update >"$work/apt-update.log" 2>&1 ||
    { cat "$work/apt-update.log" >&2; exit 1; }
  rm -rf "$src_root" && mkdir -p "$src_root"
  (cd "$src_root" &&
   { apt-get "${apt_opts[@]}" -q source "ffmpeg${want:+=$want}" ||
     apt-get "${apt_opts[@]}" -q source ffmpeg; } >"$work/apt-source.log" 2>&1) ||
    { cat "$work/apt-source.log" >&2; exit 1; }
  printf '%s' "$want" >"$src_root/.version"
fi
src=$(dirname "$(compgen -G "$src_root/ffmpeg-*/configure" | head -n1)")
for f in "${quiet_sources[@]}"; do
  if ! grep -qF "$quiet_mark" "$src/$f"; then
    { printf '%s\n' "${quiet_lines[@]}"; cat "$src/$f"; } >"$src/$f.quiet" && mv "$src/$f.quiet" "$src/$f"
  fi
done

echo "ffmpeg-static: configuring and building $(basename "$src") with $jobs jobs" >&2
rm -rf "$work/obj" "$prefix" && mkdir -p "$work/obj"
start=$(date +%s)
(cd "$work/obj" &&
 "$src/configure" --prefix="$prefix" "${config[@]}" >"$work/configure.log" 2>&1) ||
  { tail -n 40 "$work/configure.log" >&2; tail -n 40 "$work/obj/ffbuild/config.log" >&2 || true; exit 1; }
make -C "$work/obj" -j"$jobs" >"$work/make.log" 2>&1 || { tail -n 60 "$work/make.log" >&2; exit 1; }
make -C "$work/obj" install >>"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }
echo "ffmpeg-static: built in $(( $(date +%s) - start )) s" >&2
printf '%s' "$key" >"$work/stamp"
