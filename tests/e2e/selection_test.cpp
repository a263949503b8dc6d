// Which source streams a cut writes: declared streams that never send a packet, programmes and
// cover pictures, judged from the written TS.
#include "av_ptr.h"
#include "common.h"
#include "plan.h"
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Written {
  AVMediaType type;
  AVCodecID codec;
  int sample_rate;  // audio only
};

struct Case {
  const char *name;
  std::vector<std::string> args;
  std::vector<Written> written;
};

constexpr AVMediaType V = AVMEDIA_TYPE_VIDEO;
constexpr AVMediaType A = AVMEDIA_TYPE_AUDIO;

void check_cut(const Case &c) {
  const int64_t dts = std::stoll(c.args[1]);
  const RunResult r = run_tscarve(c.args);
  EXPECT_EQ(r.status, 0) << r.err;
  const MediaFacts cut = read_media_bytes(r.out);
  ASSERT_TRUE(cut.opened) << r.err;
  ASSERT_EQ(cut.streams.size(), c.written.size());
  for (size_t i = 0; i < c.written.size(); i++) {
    SCOPED_TRACE("output stream " + std::to_string(i));
    const StreamFacts &st = cut.streams[i];
    EXPECT_EQ(st.type, c.written[i].type);
    EXPECT_EQ(st.codec, c.written[i].codec);
    if (st.type == A) {
      EXPECT_EQ(st.sample_rate, c.written[i].sample_rate);
    }
    const std::vector<PacketFacts> packets = cut.of_stream(st.index);
    ASSERT_FALSE(packets.empty());
    // The window opened near DTS: the first keyframe at or after it, GOPs of 2 s.
    EXPECT_GE(packets.front().pts / 90, dts - 50);
    EXPECT_LT(packets.front().pts / 90, dts + 2000);
    if (st.type == V) {
      EXPECT_TRUE(packets.front().key());
    }
  }
}

TEST(Selection, WritesTheStreamsThatCanBeCut) {
  const std::vector<Case> cases = {
      {"an H.264 PID without packets before the real one", {media("sel_video_without_packets.ts"), "2000", "2000"},
       {{V, AV_CODEC_ID_H264, 0}, {A, AV_CODEC_ID_AAC, 48000}}},
      {"an AAC PID without frames", {media("sel_audio_without_frames.ts"), "2000", "2000"}, {{V, AV_CODEC_ID_H264, 0}}},
      {"an AAC PID whose packets were removed", {media("aac_without_packets.ts"), "2000", "2000"},
       {{V, AV_CODEC_ID_H264, 0}}},
      {"the audio of the video's programme, not the eng one of another",
       {media("sel_two_programmes.ts"), "2000", "2000"}, {{V, AV_CODEC_ID_H264, 0}, {A, AV_CODEC_ID_AAC, 48000}}},
      {"STREAM names the second programme's audio: its own video drives",
       {media("sel_two_programmes.ts"), "3602000", "2000", "3"}, {{A, AV_CODEC_ID_AAC, 44100}}},
      {"a cover picture before the video", {media("sel_cover_first.mp4"), "2000", "2000"},
       {{V, AV_CODEC_ID_H264, 0}, {A, AV_CODEC_ID_AAC, 48000}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    check_cut(c);
  }
}

// With no video left these are audio-only sources, whose windows are another matter: here only
// that the picture is neither written nor chosen.
void check_cover(const std::string &name) {
  AVFormatContext *opened = nullptr;
  ASSERT_EQ(avformat_open_input(&opened, media(name).c_str(), nullptr, nullptr), 0);
  InputContext in(opened);
  ASSERT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
  ASSERT_EQ(in->nb_streams, 2u);
  ASSERT_TRUE(in->streams[1]->disposition & AV_DISPOSITION_ATTACHED_PIC);
  const CutPlan plan = plan_cut(in.get(), -1);
  EXPECT_EQ(plan.windowVideoIndex, -1);
  EXPECT_EQ(plan.audioIndex, 0);
  EXPECT_EQ(plan.written, std::vector<int>{0});
  EXPECT_FALSE(plan.reaches_window(1));
  EXPECT_EQ(in->streams[1]->discard, AVDISCARD_ALL) << "the demuxer queues the picture again after a seek";

  const RunResult r = run_tscarve({media(name), "0", "2000"});
  EXPECT_EQ(r.err.find("muxed as a private data stream"), std::string::npos) << r.err;
  if (r.out.empty()) return;  // no window without video yet
  const MediaFacts cut = read_media_bytes(r.out);
  ASSERT_TRUE(cut.opened);
  for (const StreamFacts &st : cut.streams) EXPECT_EQ(st.type, A) << "output stream " << st.index;
}

TEST(Selection, ACoverPictureIsNeitherWrittenNorTheWindowsVideo) {
  for (const char *name : {"sel_cover.mp3", "sel_cover.flac", "sel_cover.m4a", "sel_cover.opus"}) {
    SCOPED_TRACE(name);
    check_cover(name);
  }
}

TEST(Selection, AStreamNamedByTheCallerIsCutAsAsked) {
  // A caller who names a stream gets that stream or a reason, never a substitute.
  const RunResult noRate = run_tscarve({media("sel_audio_without_frames.ts"), "2000", "2000", "1"});
  EXPECT_EQ(noRate.status, 255);
  EXPECT_NE(noRate.err.find("Error occurred when opening output file"), std::string::npos) << noRate.err;
  EXPECT_TRUE(noRate.out.empty());

  // A picture has no window of its own: nothing is left to write.
  const RunResult cover = run_tscarve({media("sel_cover_first.mp4"), "2000", "2000", "0"});
  EXPECT_EQ(cover.status, kSetupCheckFailedStatus);
  EXPECT_NE(cover.err.find("Assertion outContext->nb_streams >= 1 failed"), std::string::npos) << cover.err;
  EXPECT_TRUE(cover.out.empty());
}

// A video named alone ends with its window, as the automatic selection does: the preferred audio,
// which it does not write, must not keep it reading to the end of the source.
TEST(Selection, AVideoNamedAloneEndsWithItsWindow) {
  for (const char *name : {"h264_aac.mp4", "h264_aac.ts"}) {
    SCOPED_TRACE(name);
    const RunResult named = run_tscarve({media(name), "4000", "4000", "0"});
    const RunResult chosen = run_tscarve({media(name), "4000", "4000"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.err.find("FINISHED RANGE:"), std::string::npos) << named.err;
    const MediaFacts a = read_media_bytes(named.out);
    const MediaFacts b = read_media_bytes(chosen.out);
    ASSERT_EQ(a.streams.size(), 1u);
    const StreamFacts *video = b.first_of_type(V);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(a.of_stream(0).size(), b.of_stream(video->index).size());
  }
}

}  // namespace
