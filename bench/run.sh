#!/usr/bin/env bash
# Whole-process cost of one segment: tscarve (shared and static FFmpeg) against the ffmpeg and
# ffprobe programs on long sources, with medians of repeated runs. Not part of the test suite.
#   bench/run.sh [RUNS]      (default 20 rounds after 3 warm-up rounds; RUNS=5 for a quick look)
# Prints one table (wall, peak memory, bytes read and written per command) and the targets.
# Paths must not contain spaces: the commands are split on them.
# Sources are made once into $TSCARVE_BENCH_CACHE (default build-bench/cache); builds go to
# $TSCARVE_BENCH_DIR/{shared,static} (default build-bench), the static one reusing the FFmpeg built
# for build-static (or $TSCARVE_FFMPEG_WORKDIR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
warmup=3
bench=${TSCARVE_BENCH_DIR:-$top/build-bench}
cache=${TSCARVE_BENCH_CACHE:-$top/build-bench/cache}
out=$bench/results
mkdir -p "$cache" "$out"

"$top/scripts/deps.sh" hyperfine valgrind nasm libgnutls28-dev zlib1g-dev dpkg-dev >&2

# Release builds of both flavours, without the test suite.
cmake -S "$top" -B "$bench/shared" -DCMAKE_BUILD_TYPE=Release -DTSCARVE_BUILD_TESTS=OFF >/dev/null
cmake -S "$top" -B "$bench/static" -DCMAKE_BUILD_TYPE=Release -DTSCARVE_BUILD_TESTS=OFF \
  -DTSCARVE_STATIC_FFMPEG=ON -DTSCARVE_FFMPEG_WORKDIR="${TSCARVE_FFMPEG_WORKDIR:-$top/build-static/ffmpeg}" >/dev/null
cmake --build "$bench/shared" -j"$(nproc)" --target tscarve >/dev/null
cmake --build "$bench/static" -j"$(nproc)" --target tscarve >/dev/null
shared=$bench/shared/tscarve
static=$bench/static/tscarve

# Long sources, made once: 20 min 720p H.264/AAC with a 2 s GOP, the same as MPEG-TS, and
# 10 min of that video with 5.1 AC-3.
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
mp4=$cache/long_720p_h264_aac.mp4
ts=$cache/long_720p_h264_aac.ts
mkv=$cache/long_720p_h264_ac3_51.mkv
if [ ! -s "$mp4" ]; then
  echo "bench: making $mp4 (once)" >&2
  "${ff[@]}" -f lavfi -i testsrc2=size=1280x720:rate=25:duration=1200 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1200 \
    -c:v libx264 -preset ultrafast -crf 30 -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
    -c:a aac -b:a 128k -movflags +faststart "$mp4.part.mp4"
  mv "$mp4.part.mp4" "$mp4"
fi
if [ ! -s "$ts" ]; then
  echo "bench: making $ts (once)" >&2
  "${ff[@]}" -i "$mp4" -c copy -f mpegts "$ts.part" && mv "$ts.part" "$ts"
fi
if [ ! -s "$mkv" ]; then
  echo "bench: making $mkv (once)" >&2
  "${ff[@]}" -i "$mp4" \
    -f lavfi -i "aevalsrc=sin(440*2*PI*t)|sin(550*2*PI*t)|sin(660*2*PI*t)|0.3*sin(60*2*PI*t)|sin(330*2*PI*t)|sin(770*2*PI*t):c=5.1:s=48000:d=600" \
    -map 0:v -map 1:a -t 600 -c:v copy -c:a ac3 -b:a 384k "$mkv.part.mkv"
  mv "$mkv.part.mkv" "$mkv"
fi

# A two-hour film as servers get them: a 10 min 640x360 H.264/AAC encode (B-frames, 2 s GOP)
# joined twelve times with the concat demuxer, as MP4 and as MPEG-TS, and its first five minutes.
# The MP4's index has half a million samples; the same cut of the short one shows what they cost.
part=$cache/film_part_360p.mp4
film=$cache/film_2h_360p.mp4
filmts=$cache/film_2h_360p.ts
film5=$cache/film_5min_360p.mp4
if [ ! -s "$part" ]; then
  echo "bench: making $part (once)" >&2
  "${ff[@]}" -f lavfi -i testsrc2=size=640x360:rate=25:duration=600 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=600 \
    -c:v libx264 -preset veryfast -crf 28 -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
    -c:a aac -b:a 128k "$part.part.mp4"
  mv "$part.part.mp4" "$part"
fi
list=$cache/film_2h_360p.txt
# Written once, like the sources, so that a shared cache is only read.
if [ ! -s "$list" ]; then
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12; do echo "file '$part'"; done >"$list"
fi
if [ ! -s "$film" ]; then
  echo "bench: making $film (once)" >&2
  "${ff[@]}" -f concat -safe 0 -i "$list" -c copy "$film.part.mp4" && mv "$film.part.mp4" "$film"
fi
if [ ! -s "$filmts" ]; then
  echo "bench: making $filmts (once)" >&2
  "${ff[@]}" -f concat -safe 0 -i "$list" -c copy -f mpegts "$filmts.part" && mv "$filmts.part" "$filmts"
fi
filmmkv=$cache/film_2h_360p.mkv
if [ ! -s "$filmmkv" ]; then
  echo "bench: making $filmmkv (once)" >&2
  "${ff[@]}" -i "$film" -c copy "$filmmkv.part.mkv" && mv "$filmmkv.part.mkv" "$filmmkv"
fi
if [ ! -s "$film5" ]; then
  echo "bench: making $film5 (once)" >&2
  "${ff[@]}" -i "$part" -t 300 -c copy "$film5.part.mp4" && mv "$film5.part.mp4" "$film5"
fi

# Video to transcode, 60 s each, made once from the broadcast clip in ../shared/media (a
# synthetic picture where that is absent): 1080p25 MPEG-2 with MP2 in MPEG-TS as DVB sends it
# (1 s closed GOP, two B-frames), and 720p50 HEVC with AAC in Matroska (2 s open GOP).
media=$top/../shared/media/exifast__MPEG2_TS_mpeg2video.ts
dvb=$cache/dvb_1080p25_mpeg2_mp2.ts
hevc=$cache/hevc_720p50_aac.mkv
if [ -f "$media" ]; then
  dvb_in=(-stream_loop -1 -i "$media"); dvb_vf="setpts=N/(25*TB),scale=1920:1080:flags=lanczos"
  hevc_in=(-stream_loop -1 -i "$media"); hevc_vf="setpts=N/(50*TB)"
else
  echo "bench: $media is absent; the video-transcoding sources get a synthetic picture" >&2
  dvb_in=(-f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000)
  hevc_in=(-f lavfi -i testsrc2=size=1280x720:rate=50 -f lavfi -i sine=frequency=440:sample_rate=48000)
  dvb_vf=null; hevc_vf=null
fi
if [ ! -s "$dvb" ]; then
  echo "bench: making $dvb (once)" >&2
  "${ff[@]}" "${dvb_in[@]}" -t 60 -vf "$dvb_vf" -r 25 \
    -c:v mpeg2video -b:v 15M -maxrate 20M -bufsize 9M -g 25 -bf 2 -flags +cgop -sc_threshold 1000000000 \
    -pix_fmt yuv420p -c:a mp2 -b:a 192k -ar 48000 -ac 2 -f mpegts "$dvb.part"
  mv "$dvb.part" "$dvb"
fi
if [ ! -s "$hevc" ]; then
  echo "bench: making $hevc (once)" >&2
  "${ff[@]}" "${hevc_in[@]}" -t 60 -vf "$hevc_vf" -r 50 \
    -c:v libx265 -preset fast -crf 22 -x265-params keyint=100:min-keyint=100:scenecut=0:log-level=error \
    -pix_fmt yuv420p -c:a aac -b:a 128k -ar 48000 -ac 2 "$hevc.part.mkv"
  mv "$hevc.part.mkv" "$hevc"
fi
# The 4 s windows at 0:30 (keyframes there in both), in source time for tscarve (the TS starts at
# 1.44 s); the ffmpeg program seeks a second early, because its MPEG-TS seek can land past a
# keyframe, and drops that second again without encoding it. Both decode and encode with the
# settings and threads that src/transcode_video.cpp uses (the sources are progressive: no deinterlacer).
x264=(-c:v libx264 -preset veryfast -crf 21 -bf 0 -threads 4 -x264-params force-cfr=1:min-keyint=1 -pix_fmt yuv420p)
dvb_dts=31440
hevc_dts=30000

# One row per command: name and argv. Stream copy at 10:00, transcoding at 5:00, probes,
# positions at 5 % and 95 %, a 60 s window against the 4 s one, the 4 s window as fMP4, and a 4 s copy at 1:00:00 of the
# two-hour film (MP4 and TS) against 1:00 of its first five minutes; 4 s windows of 1080p25 MPEG-2
# and 720p50 HEVC transcoded to H.264 against the ffmpeg program doing the same; the film's playlist (MP4,
# Matroska, TS) against the ffprobe program listing its video keyframes.
rows=(
  "copy.ffmpeg|ffmpeg -nostdin -ss 600 -i $mp4 -t 4 -c copy -bsf:v h264_mp4toannexb -f mpegts pipe:1"
  "copy.shared|$shared $mp4 600000 4000"
  "copy.static|$static $mp4 600000 4000"
  "tx.ffmpeg|ffmpeg -nostdin -ss 300 -i $mkv -t 4 -c:v copy -bsf:v h264_mp4toannexb -c:a aac -b:a 96k -ac 2 -f mpegts pipe:1"
  "tx.shared|$shared $mkv 300000 4000"
  "tx.static|$static $mkv 300000 4000"
  "v1080.ffmpeg|ffmpeg -nostdin -threads 4 -ss 29 -i $dvb -ss 1 -t 4 ${x264[*]} -c:a aac -b:a 96k -ac 2 -f mpegts pipe:1"
  "v1080.static|$static --video h264 $dvb $dvb_dts 4000"
  "v720.ffmpeg|ffmpeg -nostdin -threads 4 -ss 29 -i $hevc -ss 1 -t 4 ${x264[*]} -c:a copy -f mpegts pipe:1"
  "v720.static|$static --video h264 $hevc $hevc_dts 4000"
  "probe.ffprobe|ffprobe -of json -show_format -show_streams -show_chapters -show_programs $mp4"
  "probe.shared|$shared $mp4"
  "probe.static|$static $mp4"
  "mp4.at5|$static $mp4 60000 4000"
  "mp4.at95|$static $mp4 1140000 4000"
  "ts.at5|$static $ts 60000 4000"
  "ts.at95|$static $ts 1140000 4000"
  "win.4s|$static $mp4 600000 4000"
  "win.4s.fmp4|$static --format fmp4 $mp4 600000 4000"
  "win.60s|$static $mp4 600000 60000"
  "film.ffmpeg|ffmpeg -nostdin -ss 3600 -i $film -t 4 -c copy -bsf:v h264_mp4toannexb -f mpegts pipe:1"
  "film.static|$static $film 3600000 4000"
  "film.shared|$shared $film 3600000 4000"
  "film5.ffmpeg|ffmpeg -nostdin -ss 60 -i $film5 -t 4 -c copy -bsf:v h264_mp4toannexb -f mpegts pipe:1"
  "film5.static|$static $film5 60000 4000"
  "film5.shared|$shared $film5 60000 4000"
  "filmts.ffmpeg|ffmpeg -nostdin -ss 3600 -i $filmts -t 4 -c copy -f mpegts pipe:1"
  "filmts.static|$static $filmts 3600000 4000"
  "filmts.shared|$shared $filmts 3600000 4000"
  "list.ffprobe|ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv $film"
  "list.static|$static --playlist $film 4000"
  "list.shared|$shared --playlist $film 4000"
  "listmkv.ffprobe|ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv $filmmkv"
  "listmkv.static|$static --playlist $filmmkv 4000"
  "listmkv.shared|$shared --playlist $filmmkv 4000"
  "listts.ffprobe|ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv $filmts"
  "listts.static|$static --playlist $filmts 4000"
  "listts.shared|$shared --playlist $filmts 4000"
)

# Cross-check: hyperfine, each command's runs back to back, output and error discarded.
hf=(hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$out/hyperfine.json")
for row in "${rows[@]}"; do hf+=(-n "${row%%|*}" "${row#*|}"); done
echo "bench: hyperfine, ${#rows[@]} commands, $runs runs each" >&2
"${hf[@]}" >"$out/hyperfine.txt" 2>&1

# The table: rounds that run every command once, in turn, so that a change in the machine's
# load falls on all of them alike (this machine is shared; back-to-back runs of one command
# drift against another's by a tenth). Each run: wall time from spawn to exit, then the
# child is waited for without being reaped, its /proc/PID/io read, and its rusage taken.
echo "bench: $runs interleaved rounds after $warmup warm-up rounds" >&2
python3 - "$out/hyperfine.json" "$runs" "$warmup" "${rows[@]}" <<'PY'
import json, os, shutil, statistics, sys, time

hf_json, runs, warmup, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
hf = {r["command"]: statistics.median(r["times"]) * 1000 for r in json.load(open(hf_json))["results"]}
devnull = os.open(os.devnull, os.O_RDWR)
quiet = [(os.POSIX_SPAWN_DUP2, devnull, fd) for fd in (0, 1, 2)]

def one(argv):
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=quiet)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = (time.perf_counter() - t0) * 1000
    io = dict(l.split(": ") for l in open(f"/proc/{pid}/io").read().splitlines())
    _, status, ru = os.wait4(pid, 0)
    return dict(wall=wall, rss=ru.ru_maxrss / 1024.0, rchar=int(io["rchar"]),
                rbytes=int(io["read_bytes"]), wchar=int(io["wchar"]),
                status=os.waitstatus_to_exitcode(status))

cmds = dict(r.split("|", 1) for r in rows)
samples = {name: [] for name in cmds}
for k in range(warmup + runs):
    for name, cmd in cmds.items():
        r = one(cmd.split())
        if k >= warmup:
            samples[name].append(r)

m = {}
for name, ss in samples.items():
    med = {key: statistics.median(s[key] for s in ss) for key in ("wall", "rss", "rchar", "rbytes", "wchar")}
    med["wall_min"] = min(s["wall"] for s in ss)
    med["status"] = max((s["status"] for s in ss), key=abs)
    med["hf"] = hf[name]
    m[name] = med

def mib(b): return b / 1048576.0
print(f"{'case':<14} {'wall ms':>8} {'min ms':>7} {'hf ms':>7} {'peak MiB':>8} {'read MiB':>8} "
      f"{'disk MiB':>8} {'out MiB':>7} {'exit':>4}")
for name, r in m.items():
    print(f"{name:<14} {r['wall']:8.1f} {r['wall_min']:7.1f} {r['hf']:7.1f} {r['rss']:8.1f} {mib(r['rchar']):8.2f} "
          f"{mib(r['rbytes']):8.2f} {mib(r['wchar']):7.2f} {r['status']:4d}")
print(f"(medians of {runs} interleaved rounds: wall, peak ru_maxrss, and from /proc/PID/io read = rchar,\n"
      " disk = read_bytes, out = wchar with standard error; hf = hyperfine's median of back-to-back runs;\n"
      " exit = the worst status seen)")
print()

targets = [
    ("stream-copy cut, static wall  <= 0.30 x ffmpeg", m["copy.static"]["wall"] / m["copy.ffmpeg"]["wall"], 0.30),
    ("stream-copy cut, static peak  <= 0.35 x ffmpeg", m["copy.static"]["rss"] / m["copy.ffmpeg"]["rss"], 0.35),
    ("stream-copy cut, shared wall  <= 0.75 x ffmpeg", m["copy.shared"]["wall"] / m["copy.ffmpeg"]["wall"], 0.75),
    ("probe, static wall            <= 0.30 x ffprobe", m["probe.static"]["wall"] / m["probe.ffprobe"]["wall"], 0.30),
    ("transcoding cut, static wall  <= 0.90 x ffmpeg", m["tx.static"]["wall"] / m["tx.ffmpeg"]["wall"], 0.90),
    ("transcoding cut, shared wall  <= 0.90 x ffmpeg", m["tx.shared"]["wall"] / m["tx.ffmpeg"]["wall"], 0.90),
    ("1080p25 MPEG-2 to H.264, wall <= 1.00 x ffmpeg", m["v1080.static"]["wall"] / m["v1080.ffmpeg"]["wall"], 1.00),
    ("1080p25 MPEG-2 to H.264, peak <= 1.00 x ffmpeg", m["v1080.static"]["rss"] / m["v1080.ffmpeg"]["rss"], 1.00),
    ("720p50 HEVC to H.264, wall    <= 1.00 x ffmpeg", m["v720.static"]["wall"] / m["v720.ffmpeg"]["wall"], 1.00),
    ("720p50 HEVC to H.264, peak    <= 1.00 x ffmpeg", m["v720.static"]["rss"] / m["v720.ffmpeg"]["rss"], 1.00),
    ("MP4 cut at 95 % wall          <= 1.10 x at 5 %", m["mp4.at95"]["wall"] / m["mp4.at5"]["wall"], 1.10),
    ("TS cut at 95 % wall           <= 1.10 x at 5 %", m["ts.at95"]["wall"] / m["ts.at5"]["wall"], 1.10),
    ("60 s window peak              <= 1.10 x 4 s", m["win.60s"]["rss"] / m["win.4s"]["rss"], 1.10),
    ("4 s window as fMP4, wall      <= 1.10 x TS", m["win.4s.fmp4"]["wall"] / m["win.4s"]["wall"], 1.10),
    ("4 s window as fMP4, peak      <= 1.10 x TS", m["win.4s.fmp4"]["rss"] / m["win.4s"]["rss"], 1.10),
    ("2 h MP4 cut, static wall      <= 0.15 x ffmpeg", m["film.static"]["wall"] / m["film.ffmpeg"]["wall"], 0.15),
    ("2 h MP4 cut, static peak      <= 0.30 x ffmpeg", m["film.static"]["rss"] / m["film.ffmpeg"]["rss"], 0.30),
    ("2 h MP4 cut, static wall      <= 1.5 x 5 min", m["film.static"]["wall"] / m["film5.static"]["wall"], 1.5),
    ("2 h MP4 cut, static peak      <= 1.5 x 5 min", m["film.static"]["rss"] / m["film5.static"]["rss"], 1.5),
    ("2 h MP4 playlist, static wall <= 0.20 x ffprobe", m["list.static"]["wall"] / m["list.ffprobe"]["wall"], 0.20),
]
print(f"{'target':<48} {'ratio':>6}  holds")
held = 0
for text, ratio, limit in targets:
    ok = ratio <= limit
    held += ok
    print(f"{text:<48} {ratio:6.3f}  {'yes' if ok else 'NO'}")
print(f"{held} of {len(targets)} targets hold")
print()
# The same figures for the shared flavour and for the two hours as TS, and the peak against the
# short source, without a target.
print(f"{'two-hour film, 4 s copy at 1:00:00':<32} {'wall/ffmpeg':>11} {'peak/ffmpeg':>11} {'wall/5min':>9} {'peak/5min':>9}")
for flavour in ("static", "shared"):
    for src, name in (("film", "MP4"), ("filmts", "TS")):
        r, ffm, short = m[f"{src}.{flavour}"], m[f"{src}.ffmpeg"], m[f"film5.{flavour}"]
        print(f"{name + ', ' + flavour:<32} {r['wall'] / ffm['wall']:11.3f} {r['rss'] / ffm['rss']:11.3f} "
              f"{r['wall'] / short['wall']:9.3f} {r['rss'] / short['rss']:9.3f}")
for flavour in ("static", "shared"):
    r, ffm = m[f"film5.{flavour}"], m["film5.ffmpeg"]
    print(f"{'5 min MP4 at 1:00, ' + flavour:<32} {r['wall'] / ffm['wall']:11.3f} {r['rss'] / ffm['rss']:11.3f}")
for flavour in ("static", "shared"):
    print(f"{'playlist of the film, ' + flavour:<32} " + ", ".join(
        f"{name} {m[f'{src}.{flavour}']['wall'] / m[f'{src}.ffprobe']['wall']:.3f} x ffprobe"
        for src, name in (("list", "MP4"), ("listmkv", "Matroska"), ("listts", "TS"))))
# A server transcoding on demand needs a window done well within its own duration.
for src, name in (("v1080", "1080p25 MPEG-2"), ("v720", "720p50 HEVC")):
    paired = statistics.median(a["wall"] / b["wall"] for a, b in zip(samples[f"{src}.static"], samples[f"{src}.ffmpeg"]))
    print(f"{name} to H.264, 4 s window: static {m[f'{src}.static']['wall'] / 4000:.3f} of its duration, "
          f"ffmpeg {m[f'{src}.ffmpeg']['wall'] / 4000:.3f}; median of paired ratios {paired:.3f}")
# What a segment costs on the wire: standard output alone (wchar also counts the trace lines).
def stdout_bytes(argv):
    r, w = os.pipe()
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, w, 1),
                                        (os.POSIX_SPAWN_DUP2, devnull, 2)])
    os.close(w)
    n = 0
    while chunk := os.read(r, 1 << 16):
        n += len(chunk)
    os.close(r)
    os.waitpid(pid, 0)
    return n
tsb, fmb = stdout_bytes(cmds["win.4s"].split()), stdout_bytes(cmds["win.4s.fmp4"].split())
print(f"4 s window written: TS {tsb} bytes, fMP4 {fmb} bytes ({fmb / tsb:.3f} x, {tsb - fmb} bytes saved)")
print(f"read at 95 % / 5 %: MP4 {m['mp4.at95']['rchar'] / m['mp4.at5']['rchar']:.2f}, "
      f"TS {m['ts.at95']['rchar'] / m['ts.at5']['rchar']:.2f}")

# Wall time on a shared machine wanders by a tenth; instruction counts do not, so the
# position rows get a second opinion from callgrind.
def instructions(argv):
    log = os.path.join(os.path.dirname(hf_json), "callgrind.log")
    pid = os.fork()
    if pid == 0:
        os.dup2(devnull, 0); os.dup2(devnull, 1); os.dup2(devnull, 2)
        os.execvp("valgrind", ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                               f"--log-file={log}"] + argv)
    os.waitpid(pid, 0)
    for line in open(log):
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError("no callgrind total in " + log)

if shutil.which("valgrind"):
    ir = {k: instructions(cmds[k].split())
          for k in ("mp4.at5", "mp4.at95", "ts.at5", "ts.at95", "film.static", "film5.static", "filmts.static")}
    print(f"instructions at 95 % / 5 % (callgrind): MP4 {ir['mp4.at95'] / ir['mp4.at5']:.3f} "
          f"({ir['mp4.at95'] / 1e6:.1f} M), TS {ir['ts.at95'] / ir['ts.at5']:.3f} ({ir['ts.at95'] / 1e6:.1f} M)")
    print(f"instructions, static, two hours / five minutes (callgrind): MP4 "
          f"{ir['film.static'] / ir['film5.static']:.2f} ({ir['film.static'] / 1e6:.1f} M against "
          f"{ir['film5.static'] / 1e6:.1f} M), TS {ir['filmts.static'] / ir['film5.static']:.2f} ({ir['filmts.static'] / 1e6:.1f} M)")
PY
