// Which source streams a cut writes: declared streams that never send a packet and programmes,
// judged from the written TS.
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
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    check_cut(c);
  }
}

TEST(Selection, AStreamNamedByTheCallerIsCutAsAsked) {
  // A caller who names a stream gets that stream or a reason, never a substitute.
  const RunResult noRate = run_tscarve({media("sel_audio_without_frames.ts"), "2000", "2000", "1"});
  EXPECT_EQ(noRate.status, 255);
  EXPECT_NE(noRate.err.find("Error occurred when opening output file"), std::string::npos) << noRate.err;
  EXPECT_TRUE(noRate.out.empty());
}

}  // namespace
