// Cut mode from outside: the windows, the stream layout, the timestamps and the lines on
// standard error, judged by reading the written TS and the source with the library.
#include "common.h"
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

// Runs tscarve on fixture media and holds what it wrote against a small model of the expected
// window. source_video reads the source's video packets and expected_window applies the keyframe
// rule to them, which gives the packets a cut should hold. Other tests check fixed numbers
// instead, or compare runs that differ in one argument. Times are compared in 90 kHz ticks, or in
// milliseconds by dividing ticks by 90. The tests share no state, so their order does not matter.
int64_t to_90k(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 90000}); }

// The source's video packets in read order, timestamps in 90 kHz ticks.
struct SourceVideo {
  // Parallel to key: index i in both is the i-th video packet in read order, so with B-frames the
  // values need not rise.
  std::vector<int64_t> pts;
  std::vector<bool> key;
};

// Expects a source with a video stream; packets of other streams are passed over.
SourceVideo source_video(const std::string &path) {
  MediaFacts src = read_media(path);
  const StreamFacts *video = src.first_of_type(AVMEDIA_TYPE_VIDEO);
  SourceVideo out;
  for (const auto &p : src.packets) {
    if (p.stream != video->index) continue;
    out.pts.push_back(to_90k(p.pts, video->time_base));
    // Equality, not a bit test: a key packet that carries a further flag, such as discard, does
    // not count as a place where a window opens or closes.
    out.key.push_back(p.flags == AV_PKT_FLAG_KEY);
  }
  return out;
}

// Indexes [first, last) of the source video packets that the window DTS..DTS+DUR holds.
std::pair<size_t, size_t> expected_window(const SourceVideo &v, int64_t dts, int64_t dur) {
  // Starting at the end makes "no keyframe found" an empty range: the second loop then has nothing
  // to visit and both indexes equal the packet count.
  size_t first = v.pts.size();
  for (size_t i = 0; i < v.pts.size(); i++) {
    int64_t ms = v.pts[i] / 90;
    // With keyframes every 2 s, DTS 3000 opens at 4000, the first keyframe not before it.
    // Keyframes at negative times never open a window, even for DTS 0.
    if (v.key[i] && ms >= 0 && ms >= dts) {
      first = i;
      break;
    }
  }
  size_t last = v.pts.size();
  for (size_t i = first + 1; i < v.pts.size(); i++) {
    int64_t ms = v.pts[i] / 90;
    // The closing keyframe is measured from DTS, not from the opening one: DTS 3000 and DUR 1000
    // open at 4000 and need a keyframe at 4000 or later, which is 6000 since the opening
    // millisecond is excluded. So DUR 0 still yields a whole GOP. Without a closing keyframe the
    // window runs to the end.
    if (v.key[i] && ms != v.pts[first] / 90 && ms >= dts + dur) {
      last = i;
      break;
    }
  }
  return {first, last};
}

// Needs no rescaling before it is compared with SourceVideo, because the library gives MPEG-TS
// streams a 1/90000 time base.
std::vector<int64_t> video_pts(const MediaFacts &cut) { return cut.pts_of_first(AVMEDIA_TYPE_VIDEO); }

int trace_lines(const std::string &err, bool video) {
  return count_occurrences(err, video ? "isVideo: 1;" : "isVideo: 0;");
}

TEST(Cut, VideoWindowStartsAndEndsOnKeyframes) {
  // The cases include a DTS between two keyframes, a zero DUR and irregular keyframe spacing.
  struct Case {
    const char *fixture;
    int64_t dts, dur;
  } cases[] = {
      {"h264_aac.mp4", 4000, 4000}, {"h264_aac.mp4", 3000, 1000}, {"h264_aac.mp4", 0, 0},
      {"h264_aac.ts", 10000, 6000}, {"irregular_gop.mp4", 5800, 100}, {"irregular_gop.mp4", 13100, 3000},
      {"hevc_aac.mp4", 2000, 4000}, {"video_only.mp4", 6000, 2000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.dts) + " " + std::to_string(c.dur));
    RunResult r = run_tscarve({media(c.fixture), std::to_string(c.dts), std::to_string(c.dur)});
    ASSERT_EQ(r.status, 0) << r.err;
    MediaFacts cut = read_media_bytes(r.out, true);
    ASSERT_TRUE(cut.opened);

    SourceVideo src = source_video(media(c.fixture));
    auto [first, last] = expected_window(src, c.dts, c.dur);
    std::vector<int64_t> want(src.pts.begin() + first, src.pts.begin() + last);
    EXPECT_EQ(video_pts(cut), want);

    const StreamFacts *video = cut.first_of_type(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    // MP4 keeps NAL units behind length fields while MPEG-TS needs start codes, so for the MP4
    // fixtures this shows that the payload was converted and not just copied.
    for (const auto &p : cut.of_stream(video->index))
      ASSERT_TRUE(starts_with_start_code(p.data)) << "payload not in start-code form at pts " << p.pts;
    EXPECT_TRUE(cut.of_stream(video->index).front().key());
    EXPECT_EQ(trace_lines(r.err, true), static_cast<int>(want.size()));

    // The end report spans from the opening to the closing keyframe.
    if (last < src.pts.size()) {
      // For DTS 3000 and DUR 1000 on a 2 s GOP this reads 4000 to 6000 (2000 ms) finished against
      // 3000 to 4000 (1000 ms) targeted. A window that runs to the end of the source has no
      // closing keyframe and is not checked here.
      char report[256];
      snprintf(report, sizeof report,
               "\nFINISHED RANGE: %10lld to %10lld (%lld ms)\nTARGET RANGE:   %10lld to %10lld (%lld ms)\n\n",
               (long long)(src.pts[first] / 90), (long long)(src.pts[last] / 90),
               (long long)(src.pts[last] / 90 - src.pts[first] / 90), (long long)c.dts,
               (long long)(c.dts + c.dur), (long long)c.dur);
      EXPECT_NE(r.err.find(report), std::string::npos) << r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
    }
  }
}

// Neighbours meet because one window closes on the first keyframe at or after DTS + DUR, and the
// next opens on that same keyframe. This needs a keyframe in each 4 s step: without one, two
// windows would open on the same keyframe and repeat its frames.
TEST(Cut, ConsecutiveWindowsTileTheVideo) {
  for (const char *fixture : {"h264_aac.mp4", "irregular_gop.mp4", "h264_aac.ts"}) {
    SCOPED_TRACE(fixture);
    SourceVideo src = source_video(media(fixture));
    std::vector<int64_t> joined;
    // Eight windows, with DTS from 0 to 28000; each must end with status 0, so none may be empty.
    for (int k = 0; k * 4000 < 31000; k++) {
      RunResult r = run_tscarve({media(fixture), std::to_string(k * 4000), "4000"});
      ASSERT_EQ(r.status, 0);
      std::vector<int64_t> part = video_pts(read_media_bytes(r.out));
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, src.pts) << "every frame exactly once, in order, with the source's timestamps";
  }
}

TEST(Cut, AudioFollowsTheWindow) {
  RunResult r = run_tscarve({media("h264_aac.mp4"), "6100", "3000"});
  ASSERT_EQ(r.status, 0);
  MediaFacts cut = read_media_bytes(r.out);
  const StreamFacts *audio = cut.first_of_type(AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(audio, nullptr);
  std::vector<int64_t> ms;
  for (const auto &p : cut.of_stream(audio->index)) ms.push_back(p.pts / 90);
  ASSERT_FALSE(ms.empty());
  // Opening keyframe 8000, closing keyframe 10000 (2 s GOP); nothing before DTS.
  EXPECT_GE(*std::min_element(ms.begin(), ms.end()), 6100);
  // An AAC frame at 48 kHz lasts 1024 / 48000 s, about 21 ms, so 50 ms leaves room for two frames
  // at either edge. The later end is looser: audio may run up to 1 s past the closing keyframe.
  EXPECT_LE(ms.front(), 8000 + 50);
  EXPECT_GE(ms.back(), 10000 - 50);
  EXPECT_LE(ms.back(), 10000 + 1000);
  // Whole milliseconds are fine enough for a strict comparison, as frames lie about 21 ms apart.
  for (size_t i = 1; i < ms.size(); i++) ASSERT_GT(ms[i], ms[i - 1]) << "audio packets in order, none twice";
  EXPECT_EQ(trace_lines(r.err, false), static_cast<int>(ms.size()));
}

TEST(Cut, OffsetShiftsEveryTimestamp) {
  RunResult plain = run_tscarve({media("h264_aac.mp4"), "4000", "2000", "-1", "0"});
  RunResult shifted = run_tscarve({media("h264_aac.mp4"), "4000", "2000", "-1", "1000"});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(shifted.status, 0);
  MediaFacts a = read_media_bytes(plain.out), b = read_media_bytes(shifted.out);
  ASSERT_EQ(a.packets.size(), b.packets.size());
  ASSERT_FALSE(a.packets.empty());
  for (size_t i = 0; i < a.packets.size(); i++) {
    // OFFSET is in milliseconds: 1000 * 90 = 90000 ticks. Packets are paired by index across all
    // streams, so the shift must also leave the interleaving unchanged.
    EXPECT_EQ(b.packets[i].pts - a.packets[i].pts, 90000) << i;
    EXPECT_EQ(b.packets[i].dts - a.packets[i].dts, 90000) << i;
  }
  // The trace and the window use the unshifted values.
  EXPECT_EQ(split_lines(plain.err).size(), split_lines(shifted.err).size());
  EXPECT_NE(shifted.err.find("ms:      4000"), std::string::npos);
}

TEST(Cut, StreamLayout) {
  // In two_audio.mp4 the sample rate tells the audio streams apart: STREAM 1 is the 48000 Hz one,
  // while automatic selection takes the 44100 Hz one.
  struct Case {
    const char *fixture;
    const char *stream;
    std::vector<std::pair<AVMediaType, AVCodecID>> want;
    int audio_rate;  // identifies which audio stream was taken; 0 when none
  } cases[] = {
      {"h264_aac.mp4", "-1", {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264}, {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}}, 48000},
      {"hevc_aac.mp4", "-7", {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC}, {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}}, 48000},
      {"two_audio.mp4", "-1", {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264}, {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}}, 44100},
      {"two_audio.mp4", "1", {{AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}}, 48000},
      {"two_audio.mp4", "0", {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264}}, 0},
      {"audio_only.m4a", "-1", {{AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}}, 48000},
      {"video_only.mp4", "-1", {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264}}, 0},
      {"with_subtitle.mkv", "abc", {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264}}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " STREAM " + c.stream);
    RunResult r = run_tscarve({media(c.fixture), "2000", "3000", c.stream});
    ASSERT_EQ(r.status, 0) << r.err;
    MediaFacts cut = read_media_bytes(r.out);
    std::vector<std::pair<AVMediaType, AVCodecID>> got;
    std::set<int> pids;
    int rate = 0;
    for (const auto &s : cut.streams) {
      // Only streams that received packets count as written; one that is merely declared would
      // otherwise spoil the comparison.
      if (cut.of_stream(s.index).empty()) continue;
      got.push_back({s.type, s.codec});
      pids.insert(s.id);
      if (s.type == AVMEDIA_TYPE_AUDIO) rate = s.sample_rate;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(rate, c.audio_rate);
    if (!got.empty()) {
      // The set is sorted, so its first element is the lowest PID in use.
      EXPECT_EQ(*pids.begin(), 0x100) << "output streams take PIDs from 0x100 in order";
    }
  }
  // A text subtitle stream named alone is written as WebVTT, not as TS data.
  const RunResult subtitle = run_tscarve({media("with_subtitle.mkv"), "2000", "3000", "2"});
  EXPECT_EQ(subtitle.status, 0) << subtitle.err;
  EXPECT_TRUE(subtitle.out.starts_with("WEBVTT\n")) << subtitle.out;
}

TEST(Cut, AudioOnlyStreamSelectionFollowsTheVideoKeyframes) {
  // STREAM 1 is the audio: the video's keyframes still open and close the window.
  RunResult r = run_tscarve({media("h264_aac.mp4"), "4000", "2000", "1"});
  ASSERT_EQ(r.status, 0);
  MediaFacts cut = read_media_bytes(r.out);
  ASSERT_EQ(cut.streams.size(), 1u);
  ASSERT_EQ(cut.streams[0].type, AVMEDIA_TYPE_AUDIO);
  ASSERT_FALSE(cut.packets.empty());
  // The frame that spans the opening keyframe is this window's; the one that spans the closing
  // keyframe the next one's.
  const PacketFacts &first = cut.packets.front();
  const PacketFacts &last = cut.packets.back();
  EXPECT_LE(first.pts, 4000 * 90);
  EXPECT_GT(first.pts + first.duration, 4000 * 90);
  EXPECT_LE(last.pts + last.duration, 6000 * 90);
  // Together with the line above, this pins the last frame: it ends by 6000 ms, yet one more frame
  // of the same length would pass it. At 48 kHz a frame is 1920 ticks, and the limit is 540000.
  EXPECT_GT(last.pts + 2 * last.duration, 6000 * 90);
  EXPECT_EQ(trace_lines(r.err, true), 0);
  EXPECT_NE(r.err.find("FINISHED RANGE:       4000 to       6000 (2000 ms)"), std::string::npos);
}

TEST(Cut, ProgressAndTraceLines) {
  RunResult r = run_tscarve({media("h264_aac.mp4"), "5000", "1000"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Input #0, mov,mp4"), std::string::npos) << "the library's text dump comes first";
  EXPECT_NE(r.err.find("\nSEEK TO:       5000\n"), std::string::npos);
  // The seek for 5000 lands on the keyframe at 4000, which is announced but lies before DTS; the
  // one at 6000 then opens the window.
  EXPECT_NE(r.err.find("START FRAME:       4000\nSTART FRAME:       6000\n"), std::string::npos);
  const std::string skippedLabel = "\n Skipped before finding keyframe: \t";
  const size_t skipped = r.err.find(skippedLabel);
  ASSERT_NE(skipped, std::string::npos);
  const size_t numbers = skipped + skippedLabel.size();
  const std::string range = r.err.substr(numbers, r.err.find('\n', numbers) - numbers);
  long long from = 0, to = 0;
  int used = 0;
  // %n stores how many characters were consumed and is not counted in the result, hence 2.
  // Comparing it with the length shows that nothing follows the two numbers.
  EXPECT_EQ(sscanf(range.c_str(), "%lld - %lld%n", &from, &to, &used), 2) << range;
  EXPECT_EQ(static_cast<size_t>(used), range.size()) << range;
  int traces = 0;
  for (const auto &line : split_lines(r.err)) {
    if (line.find("write frame") == std::string::npos) continue;
    // "\x1b[1;3Cm" (C: 1 red, 4 blue), the flags, the milliseconds right-aligned, "\x1b[0m".
    char colour = 0, key = 0, video = 0;
    int ms = 0, end = 0;
    // A blank in a scanf format matches any run of whitespace, so the padding before the
    // milliseconds is accepted whatever its width.
    ASSERT_EQ(sscanf(line.c_str(), "\x1b[1;3%cmwrite frame isKeyframe: %c; isVideo: %c; ms: %d\x1b[0m%n", &colour, &key,
                     &video, &ms, &end),
              4)
        << line;
    EXPECT_EQ(static_cast<size_t>(end), line.size()) << line;
    EXPECT_TRUE((colour == '1' || colour == '4') && (key == '0' || key == '1') && (video == '0' || video == '1')) << line;
    EXPECT_EQ(colour == '1', video == '1') << "red for video, blue for the rest";
    traces++;
  }
  MediaFacts cut = read_media_bytes(r.out);
  // One trace line per packet, audio and video alike.
  EXPECT_EQ(traces, static_cast<int>(cut.packets.size()));
  // The first written packet is the opening keyframe.
  EXPECT_NE(r.err.find("\x1b[1;31mwrite frame isKeyframe: 1; isVideo: 1; ms:      6000\x1b[0m\n"),
            std::string::npos);
}

TEST(Cut, NoVideoKeyframeInReachWritesOnlyHeaderAndTrailer) {
  RunResult r = run_tscarve({media("h264_aac.mp4"), "60000", "4000"});
  // An empty window has its own status, so a caller stepping through windows can tell the end of
  // the source from a failure.
  ASSERT_EQ(r.status, kEmptyWindowStatus);
  EXPECT_EQ(last_line(r.err), "empty window: DTS is past the end of the source");
  EXPECT_EQ(r.err.find("write frame"), std::string::npos);
  // With no window opened there is neither a finished range nor a skipped range to report.
  EXPECT_EQ(r.err.find("FINISHED RANGE"), std::string::npos);
  EXPECT_EQ(r.err.find("Skipped before"), std::string::npos);
  MediaFacts cut = read_media_bytes(r.out);
  EXPECT_TRUE(cut.packets.empty());
}

}  // namespace
