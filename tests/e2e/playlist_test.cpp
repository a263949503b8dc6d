// Playlist mode against cut mode: every URI of the playlist, cut by its own run, gives segments
// that together hold every frame once, each as long as its #EXTINF says (from its opening key to
// the next segment's; the last to the end of its last frame).
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
