// Playlist mode against cut mode: every URI of the playlist, cut by its own run, gives segments
// that together hold every frame once, each as long as its #EXTINF says (from its opening key to
// the next segment's; the last to the end of its last frame).
#include "common.h"
#include "audio_grid.h"
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <unistd.h>

namespace {

constexpr int64_t kOffsetTicks = 10000 * 90;  // the cuts use OFFSET 10000, so nothing wraps

int64_t to_90k(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 90000}); }

struct Entry {
  double extinf;
  std::string uri;
  int64_t dts;
  int64_t dur;
};

std::vector<Entry> parse_playlist(const std::string &text) {
  std::vector<Entry> entries;
  const std::vector<std::string> lines = split_lines(text);
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    if (lines[i].rfind("#EXTINF:", 0) != 0) continue;
    // DTS_DUR.ts in decimal digits, the DTS possibly negative.
    const std::string &name = lines[i + 1];
    const size_t sep = name.find('_');
    auto digits = [&](size_t from, size_t to) {
      return from < to && name.find_first_not_of("0123456789", from) >= to;
    };
    const bool uri = sep != std::string::npos && name.ends_with(".ts") && digits(name[0] == '-' ? 1 : 0, sep) &&
                     digits(sep + 1, name.size() - 3);
    EXPECT_TRUE(uri) << name;
    long long dts = 0, dur = 0;
    if (uri) sscanf(name.c_str(), "%lld_%lld", &dts, &dur);
    if (!uri) continue;
    entries.push_back({std::strtod(lines[i].c_str() + 8, nullptr), lines[i + 1], dts, dur});
  }
  return entries;
}

// The driving stream's packets in the source: 90 kHz pts, and where the last one ends.
struct Driver {
  std::vector<int64_t> pts;
  int64_t end = INT64_MIN;
  // Where the last frame is shown longest: some demuxers give it no duration of its own, and then
  // it lasts as long as the shortest frame before it.
  int64_t latestEnd = INT64_MIN;
};

Driver source_driver(const std::string &path, AVMediaType type) {
  const MediaFacts src = read_media(path);
  const StreamFacts *st = src.first_of_type(type);
  Driver d;
  if (!st) return d;
  bool open = false;
  for (const PacketFacts &p : src.of_stream(st->index)) {
    if (p.pts == AV_NOPTS_VALUE) continue;
    open = open || type == AVMEDIA_TYPE_AUDIO || p.key();
    if (!open) continue;
    d.pts.push_back(to_90k(p.pts, st->time_base));
    d.end = std::max(d.end, to_90k(p.pts + p.duration, st->time_base));
  }
  std::sort(d.pts.begin(), d.pts.end());
  int64_t frame = 0;
  for (size_t i = 1; i < d.pts.size(); i++)
    if (d.pts[i] > d.pts[i - 1] && (frame == 0 || d.pts[i] - d.pts[i - 1] < frame)) frame = d.pts[i] - d.pts[i - 1];
  d.latestEnd = d.pts.empty() ? d.end : std::max(d.end, d.pts.back() + frame);
  return d;
}

// Cuts every URI of the playlist of `path` and checks what the segments hold against the source.
void check_playlist(const std::string &path, int64_t targetMs, AVMediaType driver) {
  const RunResult playlist = run_tscarve({"--playlist", path, std::to_string(targetMs)});
  ASSERT_EQ(playlist.status, 0) << playlist.err;
  EXPECT_TRUE(playlist.out.starts_with("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:")) << playlist.out;
  EXPECT_TRUE(playlist.out.ends_with("#EXT-X-ENDLIST\n"));
  const std::vector<Entry> entries = parse_playlist(playlist.out);
  ASSERT_FALSE(entries.empty());

  const Driver source = source_driver(path, driver);
  std::vector<int64_t> joined;
  std::vector<int64_t> firsts;
  double longest = 0;
  for (const Entry &e : entries) {
    SCOPED_TRACE(e.uri);
    const RunResult cut = run_tscarve({path, std::to_string(e.dts), std::to_string(e.dur), "-1", "10000"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const MediaFacts seg = read_media_bytes(cut.out);
    const StreamFacts *st = seg.first_of_type(driver);
    if (!st && driver == AVMEDIA_TYPE_VIDEO) st = seg.first_of_type(AVMEDIA_TYPE_DATA);  // VP9: private data
    ASSERT_NE(st, nullptr);
    std::vector<int64_t> pts;
    for (const PacketFacts &p : seg.of_stream(st->index)) pts.push_back(to_90k(p.pts, st->time_base) - kOffsetTicks);
    ASSERT_FALSE(pts.empty());
    // The window's opening key: with an open GOP, leading pictures shown before it belong to it.
    firsts.push_back(pts.front());
    joined.insert(joined.end(), pts.begin(), pts.end());
    longest = std::max(longest, e.extinf);
  }
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(joined, source.pts) << "every frame once";

  for (size_t i = 0; i + 1 < entries.size(); i++)
    EXPECT_NEAR(entries[i].extinf * 1000, (firsts[i + 1] - firsts[i]) / 90.0, 1.0) << entries[i].uri;
  // The last one to the end of its last frame.
  EXPECT_GE(entries.back().extinf * 1000, (source.end - firsts.back()) / 90.0 - 1.0) << entries.back().uri;
  EXPECT_LE(entries.back().extinf * 1000, (source.latestEnd - firsts.back()) / 90.0 + 1.0) << entries.back().uri;
  const std::string target = "#EXT-X-TARGETDURATION:" + std::to_string(std::lround(std::ceil(longest))) + "\n";
  EXPECT_NE(playlist.out.find(target), std::string::npos) << playlist.out;
}

TEST(Playlist, EveryUriCutsWhatThePlaylistSays) {
  struct Case {
    const char *file;
    int64_t targetMs;
    AVMediaType driver;
  } cases[] = {
      {"h264_aac.mp4", 4000, AVMEDIA_TYPE_VIDEO},   {"h264_aac.ts", 4000, AVMEDIA_TYPE_VIDEO},
      {"with_subtitle.mkv", 4000, AVMEDIA_TYPE_VIDEO}, {"irregular_gop.mp4", 4000, AVMEDIA_TYPE_VIDEO},
      {"irregular_gop.mp4", 2000, AVMEDIA_TYPE_VIDEO}, {"open_gop.mp4", 3000, AVMEDIA_TYPE_VIDEO},
      {"audio_only.m4a", 2000, AVMEDIA_TYPE_AUDIO},
      {"negative_cts.mp4", 3000, AVMEDIA_TYPE_VIDEO},
      // Every sample a keyframe to the demuxer, a keyframe every 2 s to the parser.
      {"no_sync_table.mp4", 3000, AVMEDIA_TYPE_VIDEO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " target " + std::to_string(c.targetMs));
    check_playlist(media(c.file), c.targetMs, c.driver);
  }
}

// The real files of public test suites: a 3 s composition offset, long GOPs, fragments, open GOPs,
// audio alone.
TEST(Playlist, SharedMediaPlaylistsCutWhatTheySay) {
  const std::string dir = std::string(TSCARVE_TEST_SOURCE_DIR) + "/../../shared/media";
  if (access(dir.c_str(), R_OK) != 0) GTEST_SKIP() << dir << " is absent";
  for (const char *file : {"gstreamer__explosion-large-composition-offset.mp4", "androidx__long_1080p_lowbitrate.mp4",
                           "androidx__sample_with_increasing_timestamps_320w_240h_fragmented.mp4",
                           "androidx__iibbibb_editlist_videoonly.mp4", "hlsteststreams__1_media_w995449922_b3192000_slpl_1.ts",
                           "musicmetadata__matroska-test-w1-test5-short.mkv", "exifast__MPEG2_TS_mpeg2video.ts"}) {
    SCOPED_TRACE(file);
    check_playlist(dir + "/" + file, 4000, AVMEDIA_TYPE_VIDEO);
  }
  for (const char *file : {"mp4parser__test-pod.m4a"}) {
    SCOPED_TRACE(file);
    check_playlist(dir + "/" + file, 1000, AVMEDIA_TYPE_AUDIO);
  }
}

// What one source's playlist and the cuts of its URIs gave.
struct SourceSweep {
  std::string path;
  std::string name;
  RunResult playlist;
  struct Cut {
    std::string uri;
    int status;
    std::string lastLine;
    size_t bytes;
    bool video;  // the segment holds the driving video (a data stream where TS has no type for it)
    std::vector<int64_t> pts;  // 90 kHz, OFFSET taken off, modulo the 33-bit wrap
    int untimed;
    std::vector<int64_t> audioPts;  // the segment's audio, 90 kHz, OFFSET taken off
  };
  std::vector<Cut> cuts;
  std::vector<int64_t> sourcePts;  // the source's video from its first keyframe on, the same way
  int sourceUntimed = 0;
  int transcodedAudio = -1;  // without video: the source's audio stream when it is not AAC
};

int64_t wrapped(int64_t ticks) {
  constexpr int64_t kWrap = int64_t{1} << 33;
  return ((ticks % kWrap) + kWrap) % kWrap;
}

// The video of a segment or a source: pts of the timed packets, and how many carry none (second
// fields) after the first keyframe.
void video_of(const MediaFacts &m, const StreamFacts &st, bool fromFirstKey, int64_t offsetTicks,
              std::vector<int64_t> &pts, int &untimed) {
  bool open = !fromFirstKey;
  for (const PacketFacts &p : m.of_stream(st.index)) {
    open = open || p.key();
    if (!open) continue;
    if (p.pts == AV_NOPTS_VALUE)
      untimed++;
    else
      pts.push_back(wrapped(to_90k(p.pts, st.time_base) - offsetTicks));
  }
}

SourceSweep sweep_source(const std::string &path) {
  SourceSweep s;
  s.path = path;
  s.name = std::filesystem::path(path).filename();
  s.playlist = run_tscarve({"--playlist", path, "2000"});
  if (s.playlist.status != 0) return s;
  bool video = false;
  for (const Entry &e : parse_playlist(s.playlist.out)) {
    const RunResult r = run_tscarve({path, std::to_string(e.dts), std::to_string(e.dur), "-1", "10000"});
    SourceSweep::Cut cut{e.uri, r.status, last_line(r.err), r.out.size(), false, {}, 0, {}};
    const MediaFacts seg = read_media_bytes(r.out);
    for (int64_t pts : seg.pts_of_first(AVMEDIA_TYPE_AUDIO)) cut.audioPts.push_back(pts - kOffsetTicks);
    const StreamFacts *st = seg.first_of_type(AVMEDIA_TYPE_VIDEO);
    if (!st) st = seg.first_of_type(AVMEDIA_TYPE_DATA);
    cut.video = st != nullptr;
    if (st) video_of(seg, *st, false, kOffsetTicks, cut.pts, cut.untimed);
    video = video || cut.video;
    s.cuts.push_back(std::move(cut));
  }
  const MediaFacts src = read_media(path);
  if (!video) {
    const StreamFacts *audio = src.first_of_type(AVMEDIA_TYPE_AUDIO);
    if (audio && audio->codec != AV_CODEC_ID_AAC) s.transcodedAudio = audio->index;
    return s;
  }
  // The video stream that the cut copies: of several, the one with the most packets.
  const StreamFacts *main = nullptr;
  size_t most = 0;
  for (const StreamFacts &st : src.streams) {
    const size_t count = src.of_stream(st.index).size();
    if (st.type == AVMEDIA_TYPE_VIDEO && (!main || count > most)) {
      main = &st;
      most = count;
    }
  }
  if (main) video_of(src, *main, true, 0, s.sourcePts, s.sourceUntimed);
  return s;
}

// Every fixture and every shared file: each URI of its playlist cuts with status 0 and writes a
// segment, and the segments of a source with video hold every video frame from its first keyframe
// on once. A source is exempt only by name, below, with the reason.
TEST(Playlist, EveryUriOfEverySourceCutsWhole) {
  // Playlist mode ends as cut mode does where there is nothing to cut.
  std::map<std::string, const char *> noPlaylist = {
      {"empty.mp4", "cannot be opened"}, {"directory.mp4", "cannot be opened"},
      {"random.bin", "cannot be opened"}, {"text_named.mp4", "cannot be opened"},
      {"probe_no_stream_info.ts", "cannot be opened"},
      {"subs.srt", "no audio or video"}, {"probe_chapters.ffmeta", "no audio or video"},
      {"probe_odd_tags.ffmeta", "no audio or video"},
  };
  for (const char *name : {"h264_aac.mp4", "hevc_aac.mp4", "video_only.mp4", "audio_only.m4a", "two_audio.mp4",
                           "irregular_gop.mp4"})
    for (const char *pct : {"10", "50", "90"})
      noPlaylist[std::string("trunc") + pct + "_" + name] = "its index at the end is cut off: cannot be opened";
  // Sources made to fail: the status of the windows that reach the fault (the others end 0).
  struct Fails {
    int status;
    const char *why;
  };
  std::map<std::string, Fails> failing = {
      {"bad_nal_h264_aac.mp4", {kEndedEarlyStatus, "damaged samples that the start-code filter refuses"}},
      {"bad_nal_hevc_aac.mp4", {kEndedEarlyStatus, "damaged samples that the start-code filter refuses"}},
      {"half_audio_faststart.m4a", {kEndedEarlyStatus, "its index places samples past its end"}},
      {"tx_ac3_rate.ac3", {kEndedEarlyStatus, "a change of sample rate that the encoder cannot follow"}},
      {"tx_ac3_rate_change.mkv", {kEndedEarlyStatus, "a change of sample rate that the encoder cannot follow"}},
      {"tx_no_decoder.mkv", {kSetupCheckFailedStatus, "no decoder for its audio"}},
      {"tx_pcm_192k.wav", {kSetupCheckFailedStatus, "a sample rate that the AAC encoder refuses"}},
      {"vt_undecodable.avi", {kEndedEarlyStatus, "a video to transcode whose decoder gives no picture"}},
      {"vt_bad_hvcc.mkv", {kEndedEarlyStatus, "an hvcC that the start-code filter refuses"}},
  };
  for (const char *pct : {"10", "50", "90"})
    failing[std::string("trunc") + pct + "_faststart.mp4"] = {kEndedEarlyStatus,
                                                               "its index places samples past its end"};

  // Sources whose damaged timestamps the cut mends: their frames are there once, some at the
  // time they are written with rather than the source's.
  const std::map<std::string, const char *> mended = {
      {"broken_timestamps.ts", "a PTS below its DTS is written as the DTS"},
      {"spiked_timestamps.ts", "a lone PES a minute ahead is written between its neighbours"},
  };

  std::vector<std::string> paths;
  const std::string shared = std::string(TSCARVE_TEST_SOURCE_DIR) + "/../../shared/media";
  for (const std::string &dir : {std::string(TSCARVE_MEDIA_DIR), shared}) {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
      const std::string name = entry.path().filename();
      // Half-made fixtures, the manifest and the probe records beside the shared files.
      if (name.starts_with(".") || (dir == shared && (name == "MANIFEST.md" || name == "ffprobe"))) continue;
      // AV1 has no software decoder in the static flavour's FFmpeg: its TS cuts hold no picture.
      if (name == "fmp4_av1.mp4" && !avcodec_find_decoder_by_name("libdav1d") && !avcodec_find_decoder_by_name("libaom-av1"))
        continue;
      paths.push_back(entry.path());
    }
  }
  ASSERT_GT(paths.size(), noPlaylist.size() + failing.size());

  // One source per thread at a time: the cuts dominate, and each source's run is short.
  std::vector<SourceSweep> sweeps(paths.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); t++)
    workers.emplace_back([&] {
      for (size_t i = next++; i < paths.size(); i = next++) sweeps[i] = sweep_source(paths[i]);
    });
  for (std::thread &w : workers) w.join();

  size_t uris = 0;
  int onGrid = 0;
  for (const SourceSweep &s : sweeps) {
    SCOPED_TRACE(s.name);
    if (noPlaylist.count(s.name)) {
      EXPECT_NE(s.playlist.status, 0) << "has a playlist after all: " << noPlaylist[s.name];
      continue;
    }
    ASSERT_EQ(s.playlist.status, 0) << s.playlist.err;
    ASSERT_FALSE(s.cuts.empty());
    uris += s.cuts.size();
    const auto fails = failing.find(s.name);
    bool failed = false;
    for (const SourceSweep::Cut &c : s.cuts) {
      if (fails != failing.end() && c.status == fails->second.status) {
        failed = true;
        continue;
      }
      EXPECT_EQ(c.status, 0) << c.uri << ": " << c.lastLine;
      EXPECT_GT(c.bytes, 0u) << c.uri;
    }
    if (fails != failing.end()) {
      EXPECT_TRUE(failed) << "no window fails: " << fails->second.why;
      continue;
    }
    if (!s.cuts.front().video && s.transcodedAudio >= 0) {
      // Audio alone, transcoded: the segments make one gapless AAC grid over the source.
      std::vector<int64_t> aac;
      for (const SourceSweep::Cut &c : s.cuts) aac.insert(aac.end(), c.audioPts.begin(), c.audioPts.end());
      EXPECT_EQ(aac_grid_failure(aac, decode_audio(s.path, s.transcodedAudio)), "");
      onGrid++;
    }
    if (!s.cuts.front().video) continue;
    std::vector<int64_t> joined;
    int untimed = 0;
    for (const SourceSweep::Cut &c : s.cuts) {
      EXPECT_TRUE(c.video) << c.uri;
      joined.insert(joined.end(), c.pts.begin(), c.pts.end());
      untimed += c.untimed;
    }
    std::sort(joined.begin(), joined.end());
    std::vector<int64_t> source = s.sourcePts;
    std::sort(source.begin(), source.end());
    if (mended.count(s.name)) {
      EXPECT_EQ(joined.size(), source.size()) << "every video frame from the first keyframe on once";
    } else {
      EXPECT_EQ(joined, source) << "every video frame from the first keyframe on once";
    }
    EXPECT_EQ(untimed, s.sourceUntimed);
  }
  printf("%zu sources, %zu URIs, %d of them audio alone on one AAC grid\n", sweeps.size(), uris, onGrid);
}

// The TS playlist's text with each line as the fragmented MP4 form writes it: version 7, the init
// segment named before the first segment, each URI ".m4s".
std::string as_fmp4(const std::string &ts, const std::string &prefix) {
  std::string out;
  for (std::string line : split_lines(ts)) {
    if (line == "#EXT-X-VERSION:3") line = "#EXT-X-VERSION:7";
    if (!line.empty() && line[0] != '#' && line.ends_with(".ts")) line.replace(line.size() - 3, 3, ".m4s");
    out += line + "\n";
    if (line == "#EXT-X-PLAYLIST-TYPE:VOD") out += "#EXT-X-MAP:URI=\"" + prefix + "init.mp4\"\n";
  }
  return out;
}

// --format fmp4 changes the names and nothing else: the same windows and #EXTINF lines as the TS
// playlist, for the muxed stream and for each rendition; text subtitles stay WebVTT.
TEST(Playlist, Fmp4PlaylistsNameTheSameWindows) {
  struct Case {
    const char *file;
    const char *stream;  // "" for automatic selection
    bool text;
  } cases[] = {
      {"h264_aac.mp4", "", false}, {"open_gop.mp4", "", false}, {"audio_only.m4a", "", false},
      {"rend.mkv", "0", false},    {"rend.mkv", "2", false},    {"rend.mkv", "4", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.stream);
    std::vector<std::string> args{"--playlist", media(c.file), "3000"};
    if (*c.stream) args.push_back(c.stream);
    const RunResult ts = run_tscarve(args);
    ASSERT_EQ(ts.status, 0) << ts.err;
    // The options before MRI in either order, and with --video, which changes no window.
    std::vector<std::string> first = args, second = args;
    first.insert(first.begin(), {"--format", "fmp4"});
    second.insert(second.begin() + 1, {"--format", "fmp4", "--video", "h264"});
    const RunResult a = run_tscarve(first);
    const RunResult b = run_tscarve(second);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, ts.err);
    const std::string prefix = *c.stream ? std::string(c.stream) + "/" : "";
    EXPECT_EQ(a.out, c.text ? ts.out : as_fmp4(ts.out, prefix));
    EXPECT_EQ(run_tscarve({"--format", "ts", "--playlist", media(c.file), "3000"}).out,
              run_tscarve({"--playlist", media(c.file), "3000"}).out);
  }
}

// The library's messages name their context by its address, which differs from run to run.
std::string without_addresses(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text.compare(i, 2, "0x") == 0) {
      out += "0x";
      for (i += 2; i < text.size() && isxdigit(static_cast<unsigned char>(text[i])); i++) {
      }
      i--;
      continue;
    }
    out += text[i];
  }
  return out;
}

// And for every real file: the same windows, or the same failure.
TEST(Playlist, Fmp4PlaylistsOfSharedMediaNameTheTsWindows) {
  const std::string dir = std::string(TSCARVE_TEST_SOURCE_DIR) + "/../../shared/media";
  if (access(dir.c_str(), R_OK) != 0) GTEST_SKIP() << dir << " is absent";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".") || name == "MANIFEST.md" || name == "ffprobe") continue;
    SCOPED_TRACE(name);
    const RunResult ts = run_tscarve({"--playlist", entry.path(), "2000"});
    const RunResult fmp4 = run_tscarve({"--format", "fmp4", "--playlist", entry.path(), "2000"});
    EXPECT_EQ(fmp4.status, ts.status);
    EXPECT_EQ(without_addresses(fmp4.err), without_addresses(ts.err));
    EXPECT_EQ(fmp4.out, ts.status == 0 ? as_fmp4(ts.out, "") : ts.out);
    files++;
  }
  printf("%d shared files\n", files);
}

TEST(Playlist, SourcesThatCannotBeOpenedEndAsCutModeDoes) {
  const std::string missing = scratch_path("no-such-source.mp4");
  const RunResult playlist = run_tscarve({"--playlist", missing, "4000"});
  const RunResult cut = run_tscarve({missing, "0", "4000"});
  EXPECT_EQ(playlist.status, 255);
  EXPECT_EQ(playlist.status, cut.status);
  EXPECT_EQ(playlist.err, cut.err);
  EXPECT_TRUE(playlist.out.empty());
}

}  // namespace
