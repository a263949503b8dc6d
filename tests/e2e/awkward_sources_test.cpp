// Sources as captures and encoders give them: a TS whose keyframes are decoded before they are
// shown, keyframes flagged corrupt, video packets without timestamps, times before zero, sources
// without video, and the exit status that tells whether the window was written whole.
#include "common.h"
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>


namespace {

int64_t to_90k(int64_t ts, AVRational tb) { return ts == AV_NOPTS_VALUE ? ts : av_rescale_q(ts, tb, {1, 90000}); }
// Milliseconds as the tool prints and compares them.
int64_t ms_of(int64_t ticks) { return ticks / 90; }

// The source's packets of its first stream of `type`, in read order, pts in 90 kHz ticks.
struct SourcePackets {
  std::vector<int64_t> pts;
  std::vector<bool> key;
};

SourcePackets source_packets(const std::string &path, AVMediaType type) {
  MediaFacts src = read_media(path);
  const StreamFacts *st = src.first_of_type(type);
  SourcePackets out;
  if (!st) return out;
  for (const auto &p : src.packets) {
    if (p.stream != st->index) continue;
    out.pts.push_back(to_90k(p.pts, st->time_base));
    out.key.push_back(p.key());
  }
  return out;
}

std::vector<int64_t> keyframe_ms(const SourcePackets &v) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < v.pts.size(); i++)
    if (v.key[i] && v.pts[i] != AV_NOPTS_VALUE) out.push_back(ms_of(v.pts[i]));
  return out;
}

std::vector<int64_t> video_pts(const MediaFacts &cut) { return cut.pts_of_first(AVMEDIA_TYPE_VIDEO); }

// The ms of each trace line of the kind asked for.
std::vector<int64_t> trace_ms(const std::string &err, bool video) {
  std::vector<int64_t> out;
  const std::string marker = video ? "isVideo: 1; ms:" : "isVideo: 0; ms:";
  for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1))
    out.push_back(std::strtoll(err.c_str() + at + marker.size(), nullptr, 10));
  return out;
}

// The source's video from its first keyframe on, in read order.
std::vector<int64_t> video_from_first_key(const SourcePackets &v) {
  size_t first = 0;
  while (first < v.pts.size() && !(v.key[first] && v.pts[first] != AV_NOPTS_VALUE)) first++;
  return {v.pts.begin() + first, v.pts.end()};
}

// Cuts DTS, DUR for each window and joins the video of the cuts. Windows that hold nothing
// (status 4) are allowed only past the last keyframe.
std::vector<int64_t> join_windows(const std::string &path, const std::vector<std::pair<int64_t, int64_t>> &windows,
                                  int64_t lastKeyMs) {
  std::vector<int64_t> joined;
  for (const auto &[dts, dur] : windows) {
    SCOPED_TRACE(std::to_string(dts) + " " + std::to_string(dur));
    RunResult r = run_tscarve({path, std::to_string(dts), std::to_string(dur)});
    if (dts > lastKeyMs) {
      EXPECT_EQ(r.status, kEmptyWindowStatus) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << last_line(r.err);
    std::vector<int64_t> part = video_pts(read_media_bytes(r.out));
    EXPECT_FALSE(part.empty());
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

std::vector<std::pair<int64_t, int64_t>> fixed_grid(int64_t fromMs, int64_t toMs, int64_t stepMs) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t dts = fromMs; dts < toMs; dts += stepMs) out.push_back({dts, stepMs});
  return out;
}

std::vector<std::pair<int64_t, int64_t>> keyframe_grid(const std::vector<int64_t> &keys) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (size_t i = 0; i < keys.size(); i++) out.push_back({keys[i], i + 1 < keys.size() ? keys[i + 1] - keys[i] : 10000});
  return out;
}

// The first written video packet of a cut, in ms; -1 ms never occurs in these fixtures.
int64_t opening_ms(const RunResult &r) {
  std::vector<int64_t> v = video_pts(read_media_bytes(r.out));
  return v.empty() ? -1 : ms_of(v.front());
}

// Each keyframe is decoded some time before it is shown: 80 ms with B-frames, 400 ms where the
// packets after it show no such delay. A seek to a time between the two must not land past it,
// whatever the demuxer lands on.
TEST(AwkwardSources, EveryKeyframeOpensForEveryDtsUpToIt) {
  struct Case {
    const char *fixture;
    const char *keysFrom;  // the same keyframes, unflagged
    int64_t delayMs;
  } cases[] = {
      {"bframes.ts", "bframes.ts", 80},
      {"wrong_pes_length.ts", "bframes.ts", 80},
      {"late_keyframes.ts", "late_keyframes.ts", 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::vector<int64_t> keys = keyframe_ms(source_packets(media(c.keysFrom), AVMEDIA_TYPE_VIDEO));
    ASSERT_EQ(keys.size(), 10u);
    for (size_t i = 0; i < keys.size(); i++) {
      const int64_t k = keys[i];
      for (int64_t dts : {k, k - 1, k - c.delayMs / 2, k - c.delayMs + 20, k - c.delayMs, k - c.delayMs - 1,
                          i > 0 ? keys[i - 1] + 1 : k - 2000}) {
        RunResult r = run_tscarve({media(c.fixture), std::to_string(dts), "2000"});
        ASSERT_EQ(r.status, 0) << "DTS " << dts << ": " << last_line(r.err);
        EXPECT_EQ(opening_ms(r), k) << "DTS " << dts;
        if (i + 1 < keys.size()) {
          EXPECT_NE(r.err.find("FINISHED RANGE: " + std::string(10 - std::to_string(k).size(), ' ') + std::to_string(k)),
                    std::string::npos)
              << "DTS " << dts;
        }
      }
    }
  }
}

// Keyframes and the frames between them come out once, whichever grid the windows follow:
// a fixed 2 s one (on the keyframes, and 1 s off them) or the keyframes' own.
TEST(AwkwardSources, WindowsOnAnyGridHoldEveryFrameOnce) {
  struct Case {
    const char *fixture;
    int64_t gridStartMs;  // at the first keyframe
  } cases[] = {
      {"bframes.ts", 10000},        // keyframes 10000 ... 28000
      {"wrong_pes_length.ts", 10000},
      {"untimed_video.ts", 10000},  // every second video packet without timestamps
      {"near_wrap.ts", -3717},      // keyframes -3717 ... 4282, over the wrap
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    const SourcePackets src = source_packets(media(c.fixture), AVMEDIA_TYPE_VIDEO);
    const std::vector<int64_t> keys = keyframe_ms(src);
    ASSERT_FALSE(keys.empty());
    ASSERT_EQ(keys.front(), c.gridStartMs);
    const std::vector<int64_t> want = video_from_first_key(src);
    EXPECT_EQ(join_windows(media(c.fixture), keyframe_grid(keys), keys.back()), want) << "keyframe grid";
    EXPECT_EQ(join_windows(media(c.fixture), fixed_grid(c.gridStartMs, keys.back() + 2000, 2000), keys.back()), want)
        << "2 s grid on the keyframes";
    EXPECT_EQ(join_windows(media(c.fixture), fixed_grid(c.gridStartMs - 1000, keys.back() + 2000, 2000), keys.back()),
              want)
        << "2 s grid off the keyframes";
  }
}

// The demuxer flags every video packet corrupt; the key bit still tells the keyframes, and the
// trace says so.
TEST(AwkwardSources, KeyframesFlaggedCorruptStillOpenTheWindow) {
  MediaFacts src = read_media(media("wrong_pes_length.ts"));
  const StreamFacts *video = src.first_of_type(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  int corruptKeys = 0;
  for (const auto &p : src.of_stream(video->index))
    if (p.key() && (p.flags & AV_PKT_FLAG_CORRUPT)) corruptKeys++;
  ASSERT_GT(corruptKeys, 5) << "the fixture no longer shows the fault";

  RunResult r = run_tscarve({media("wrong_pes_length.ts"), "12000", "2000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("FINISHED RANGE:      12000 to      14000 (2000 ms)"), std::string::npos);
  EXPECT_NE(r.err.find("\x1b[1;31mwrite frame isKeyframe: 1; isVideo: 1; ms:     12000\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(count_occurrences(r.err, "isKeyframe: 1; isVideo: 1;"), 1);
  EXPECT_EQ(count_occurrences(r.err, "isVideo: 1;"), 50);
}

// A video packet without timestamps follows the frame before it into the output, and never
// ends the cut or moves the window; the output decodes frame by frame.
TEST(AwkwardSources, VideoPacketsWithoutTimestampsFollowTheirFrame) {
  RunResult r = run_tscarve({media("untimed_video.ts"), "11000", "2000"});
  ASSERT_EQ(r.status, 0) << last_line(r.err);
  EXPECT_EQ(r.err.find("write_packet:"), std::string::npos);
  EXPECT_NE(r.err.find("FINISHED RANGE:      12000 to      14000 (2000 ms)"), std::string::npos);
  // Each untimed packet is traced with its frame's time.
  const std::vector<int64_t> traced = trace_ms(r.err, true);
  ASSERT_EQ(traced.size(), 50u);
  for (size_t i = 1; i < traced.size(); i += 2) EXPECT_EQ(traced[i], traced[i - 1]) << i;

  const std::string cut = scratch_path("untimed_cut.ts");
  write_file(cut, r.out);
  RunResult decoded = run_program({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                                   "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", cut});
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  ASSERT_FALSE(decoded.out.empty());
  for (const auto &line : split_lines(decoded.out))
    if (!line.empty()) {
      EXPECT_EQ(line, "50") << "frames decoded";
    }
}

// Times the library shows as negative are times like any other: the first keyframe of a TS
// shortly before its wrap opens the window.
TEST(AwkwardSources, KeyframesBeforeZeroOpenTheWindow) {
  RunResult r = run_tscarve({media("near_wrap.ts"), "-4000", "2000"});
  ASSERT_EQ(r.status, 0) << last_line(r.err);
  EXPECT_NE(r.err.find("START FRAME:      -3717\n"), std::string::npos);
  EXPECT_NE(r.err.find("FINISHED RANGE:      -3717 to      -1717 (2000 ms)\nTARGET RANGE:        -4000 to      -2000"),
            std::string::npos);
  EXPECT_EQ(opening_ms(r), -3717);
}

// Without video the audio drives the window: windows side by side hold every audio packet of
// the source exactly once, copied or transcoded.
TEST(AwkwardSources, AudioAloneIsCutIntoWindowsThatHoldEveryPacketOnce) {
  for (const char *fixture : {"audio_only.m4a", "tx_ac3_audio.ac3", "tx_mp3_audio.mp3", "tx_flac_audio.mka"}) {
    SCOPED_TRACE(fixture);
    const SourcePackets src = source_packets(media(fixture), AVMEDIA_TYPE_AUDIO);
    ASSERT_FALSE(src.pts.empty());
    std::vector<int64_t> want;
    for (int64_t pts : src.pts) want.push_back(ms_of(pts));
    std::vector<int64_t> joined;
    // From the first packet, which may lie before zero (the encoder's priming), past the last.
    for (int64_t dts = std::min<int64_t>(want.front(), 0); dts <= want.back() + 2000; dts += 2000) {
      RunResult r = run_tscarve({media(fixture), std::to_string(dts), "2000"});
      if (dts > want.back()) {
        EXPECT_EQ(r.status, kEmptyWindowStatus) << dts;
        EXPECT_EQ(last_line(r.err), "empty window: DTS is past the end of the source");
        continue;
      }
      ASSERT_EQ(r.status, 0) << dts << ": " << last_line(r.err);
      std::vector<int64_t> part = trace_ms(r.err, false);
      ASSERT_FALSE(part.empty()) << dts;
      EXPECT_GE(part.front(), dts);
      EXPECT_LT(part.back(), dts + 2000);
      EXPECT_EQ(count_occurrences(r.err, "FINISHED RANGE:"), dts + 2000 <= want.back() ? 1 : 0) << dts;
      // The transcoder drops a tail under one AAC frame, which the last window may be.
      const bool tail = std::string(fixture) != "audio_only.m4a" && dts + 2000 > want.back();
      MediaFacts cut = read_media_bytes(r.out);
      if (!tail) {
        ASSERT_EQ(cut.streams.size(), 1u);
        EXPECT_EQ(cut.streams[0].codec, AV_CODEC_ID_AAC);
        EXPECT_FALSE(cut.packets.empty());
      }
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, want);
  }
}

// An HTTP server that answers each request with the whole file (index at the end): the
// library says "partial file" and the cut ends early, still with a readable TS.
class NoRangeServer {
 public:
  explicit NoRangeServer(const std::string &dir) {
    child_ = start_child({"/usr/bin/python3", std::string(TSCARVE_TEST_SOURCE_DIR) + "/e2e/no_range_server.py", dir});
    std::string line;
    for (int i = 0; i < 100 && line.find('\n') == std::string::npos; i++)
      if (!read_some(child_.out, line, 100)) break;
    port_ = std::atoi(line.c_str());
  }
  ~NoRangeServer() {
    kill(child_.pid, SIGTERM);
    wait_child(child_, 10);
  }
  NoRangeServer(const NoRangeServer &) = delete;
  NoRangeServer &operator=(const NoRangeServer &) = delete;
  int port() const { return port_; }

 private:
  Child child_;
  int port_ = 0;
};

// 0 only for a window written whole; what holds nothing and what ended early each say why.
TEST(AwkwardSources, ExitStatusTellsWhetherTheWindowWasWrittenWhole) {
  NoRangeServer server(TSCARVE_MEDIA_DIR);
  ASSERT_GT(server.port(), 0);
  const std::string served = "http://127.0.0.1:" + std::to_string(server.port()) + "/h264_aac.mp4";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *last;    // the last line; nullptr: the end report
    const char *before;  // a line that comes before it, or nullptr
  } cases[] = {
      {{media("h264_aac.mp4"), "4000", "2000"}, 0, nullptr, nullptr},
      // The last GOP: closed by the end of the source after it opened.
      {{media("h264_aac.mp4"), "28000", "4000"}, 0, "", nullptr},
      {{media("h264_aac.mp4"), "29000", "1000"}, kEmptyWindowStatus, "empty window: no keyframe at or after DTS",
       nullptr},
      {{media("h264_aac.mp4"), "31000", "1000"}, kEmptyWindowStatus, "empty window: DTS is past the end of the source",
       nullptr},
      {{media("near_wrap.ts"), "20000", "1000"}, kEmptyWindowStatus, "empty window: DTS is past the end of the source",
       nullptr},
      {{served, "4000", "2000"}, kEndedEarlyStatus,
       "cut ended early: reading the source failed (Invalid data found when processing input)", "partial file\n"},
      // Half of an MP4 with its index in front: it declares 10 s of audio.
      {{media("half_audio_faststart.m4a"), "0", "10000"}, kEndedEarlyStatus,
       "cut ended early: the source ends at 4927 ms, before its declared end at 10000 ms", nullptr},
      {{media("half_audio_faststart.m4a"), "6000", "2000"}, kEndedEarlyStatus,
       "cut ended early: nothing to read at DTS, before the source's declared end at 10000 ms", nullptr},
      {{media("half_audio_faststart.m4a"), "20000", "2000"}, kEmptyWindowStatus,
       "empty window: DTS is past the end of the source", nullptr},
      // Cut short too, but nothing in them places packets past their end: the stream just ends.
      {{media("half_audio.mp3"), "4000", "2000"}, 0, "", nullptr},
      {{media("half_audio.flac"), "4000", "2000"}, 0, "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = run_tscarve(c.args);
    EXPECT_EQ(r.status, c.status) << last_line(r.err);
    if (c.last && *c.last) {
      EXPECT_EQ(last_line(r.err), c.last);
    }
    EXPECT_EQ(count_occurrences(r.err, "FINISHED RANGE:"), c.last ? 0 : 1);
    if (c.before) {
      EXPECT_NE(r.err.find(c.before), std::string::npos);
    }
    // What was written parses, to its trailer.
    if (!r.out.empty()) {
      EXPECT_EQ(r.out.size() % 188, 0u);
      EXPECT_TRUE(read_media_bytes(r.out).opened);
    }
  }
}

}  // namespace
