// Stream selection over plain per-stream facts: which streams a cut writes and which video drives
// its window.
#include "plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The second member is false where size or rate is unknown, the third true for a cover picture.
// The list names the programmes that carry the stream; left out, the stream lies outside them all,
// which lets it pair with an audio of any programme.
SourceStream video(std::vector<int> programs = {}) { return {AVMEDIA_TYPE_VIDEO, true, false, "", programs}; }
SourceStream unknown_video() { return {AVMEDIA_TYPE_VIDEO, false, false, "", {}}; }
SourceStream picture() { return {AVMEDIA_TYPE_VIDEO, true, true, "", {}}; }
SourceStream audio(std::string language = "", std::vector<int> programs = {}) {
  return {AVMEDIA_TYPE_AUDIO, true, false, language, programs};
}
// The language stays settable here because a case needs an eng audio of unknown rate beside a fre
// one of known rate: the known one must win, so usability comes before language.
SourceStream unknown_audio(std::string language = "") { return {AVMEDIA_TYPE_AUDIO, false, false, language, {}}; }
SourceStream subtitle() { return {AVMEDIA_TYPE_SUBTITLE, true, false, "", {}}; }

// One input and the whole plan expected from it. Streams are named by their position in `streams`,
// and -1 stands for none.
struct Case {
  const char *name;
  std::vector<SourceStream> streams;
  // -1 leaves the choice to the planner. Any other value asks for that one stream, and then
  // `written` holds it alone, or nothing where it is a cover picture.
  int64_t streamIndex;
  // May name a stream that is not written: with an audio asked for at index 2, video 0 still
  // drives the window while `written` is {2}.
  int windowVideo;
  int audio;
  // Input indices in output order, not sorted: audio at 0 and video at 1 give {1, 0}, since the
  // video goes first.
  std::vector<int> written;
};

// The cases come in groups: plain choice, unknown parameters, covers, programmes, then one stream
// asked for. A programme binds before language does: video {1} with fre in 1 and eng in 2 takes
// the fre audio, and with audio only in programme 2 it takes none.
TEST(Plan, ChoosesTheStreamsOfACut) {
  const std::vector<Case> cases = {
      {"video and audio", {video(), audio()}, -1, 0, 1, {0, 1}},
      {"audio before video: video written first", {audio(), video()}, -1, 1, 0, {1, 0}},
      {"the first video of two", {video(), video(), audio()}, -1, 0, 2, {0, 2}},
      {"an eng audio over the first", {video(), audio("fre"), audio("eng")}, -1, 0, 2, {0, 2}},
      {"language containing eng", {video(), audio("fre"), audio("x-eng-y")}, -1, 0, 2, {0, 2}},
      {"no eng: the first audio", {video(), audio("fre"), audio("ger")}, -1, 0, 1, {0, 1}},
      {"no audio", {video(), subtitle()}, -1, 0, -1, {0}},
      {"no video", {subtitle(), audio()}, -1, -1, 1, {1}},
      {"nothing to cut", {subtitle()}, -1, -1, -1, {}},

      {"a video of unknown size is no candidate", {unknown_video(), video(), audio()}, -1, 1, 2, {1, 2}},
      {"only a video of unknown size", {unknown_video(), audio()}, -1, -1, 1, {1}},
      {"an audio of unknown rate is no candidate", {video(), unknown_audio(), audio()}, -1, 0, 2, {0, 2}},
      {"an eng audio of unknown rate loses to a known one", {video(), audio("fre"), unknown_audio("eng")}, -1, 0, 1,
       {0, 1}},
      {"only an audio of unknown rate: video alone", {video(), unknown_audio()}, -1, 0, -1, {0}},

      {"a cover picture is no video", {audio(), picture()}, -1, -1, 0, {0}},
      {"a cover before the video", {picture(), video(), audio()}, -1, 1, 2, {1, 2}},

      {"the audio of the video's programme", {video({1}), audio("fre", {1}), video({2}), audio("eng", {2})}, -1, 0, 1,
       {0, 1}},
      {"eng within the programme", {video({1}), audio("fre", {1}), audio("eng", {1}), audio("eng", {2})}, -1, 0, 2,
       {0, 2}},
      {"a stream listed by two programmes", {video({1, 2}), audio("fre", {3}), audio("", {2})}, -1, 0, 2, {0, 2}},
      {"the video's programme has no audio", {video({1}), video({2}), audio("eng", {2})}, -1, 0, -1, {0}},
      {"a video outside every programme takes any audio", {video(), audio("fre", {1}), audio("eng", {2})}, -1, 0, 2,
       {0, 2}},

      {"STREAM: a video, the audio still reaches the window", {video(), video(), audio()}, 1, 1, 2, {1}},
      {"STREAM: an audio, the first video drives", {video(), audio("eng"), audio("fre")}, 2, 0, 2, {2}},
      {"STREAM: a subtitle", {video(), audio(), subtitle()}, 2, 0, 1, {2}},
      {"STREAM: a video of unknown size, as asked", {unknown_video(), video()}, 0, 0, -1, {0}},
      {"STREAM: an audio of unknown rate, as asked", {video(), unknown_audio()}, 1, 0, 1, {1}},
      {"STREAM: an audio, the cover does not drive", {audio(), picture()}, 0, -1, 0, {0}},
      {"STREAM: the cover is never written", {picture(), video(), audio()}, 0, 1, 2, {}},
      {"STREAM: an audio, the video of its programme drives",
       {video({1}), audio("", {1}), video({2}), audio("", {2})}, 3, 2, 3, {3}},
      {"STREAM: an audio of a programme without video", {video({1}), audio("", {2})}, 1, -1, 1, {1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const CutPlan plan = plan_streams(c.streams, c.streamIndex);
    EXPECT_EQ(plan.windowVideoIndex, c.windowVideo);
    EXPECT_EQ(plan.audioIndex, c.audio);
    EXPECT_EQ(plan.written, c.written);
    // The map covers the unwritten streams too. ASSERT ends the test on a wrong size, before the
    // loop below asks for each input.
    ASSERT_EQ(plan.outputIndexOf.size(), c.streams.size());
    for (size_t in = 0; in < c.streams.size(); in++) {
      // The expected map is worked out as the inverse of `written`, so the table need not state
      // it. For {1, 0}, input 0 is output 1 and input 1 is output 0; a stream not in the list
      // stays -1.
      int expected = -1;
      for (size_t out = 0; out < c.written.size(); out++)
        if (c.written[out] == static_cast<int>(in)) expected = static_cast<int>(out);
      EXPECT_EQ(plan.output_of(static_cast<int>(in)), expected) << "stream " << in;
    }
  }
}

// Which video a cut encodes anew: the default only what the container would not carry for its
// clients (MPEG-TS: what it writes as private data; fragmented MP4: all but H.264, HEVC, VP9, AV1).
TEST(Plan, VideoPolicyByCodecModeAndFormat) {
  // One-letter names keep the table below readable as columns. R stands only in the two copy
  // columns: the other modes can encode anew where copying will not do.
  constexpr VideoFate C = VideoFate::copy, T = VideoFate::transcode, R = VideoFate::refuse;
  struct FateCase {
    AVCodecID codec;
    // One column per mode. HEVC reads C, T, C: kept by default, encoded anew when H.264 is
    // demanded, kept when copying is demanded. VP9 in the same columns reads T, T, R, but its
    // fragmented MP4 default is C.
    VideoFate automatic, h264, copy;           // MPEG-TS
    VideoFate fmp4Automatic, fmp4H264, fmp4Copy;  // fragmented MP4
  } cases[] = {
      {AV_CODEC_ID_H264, C, C, C, C, C, C},
      {AV_CODEC_ID_HEVC, C, T, C, C, T, C},
      {AV_CODEC_ID_VP9, T, T, R, C, T, C},
      {AV_CODEC_ID_AV1, T, T, R, C, T, C},
      {AV_CODEC_ID_MPEG2VIDEO, C, T, C, T, T, R},
      {AV_CODEC_ID_MPEG4, C, T, C, T, T, R},
      {AV_CODEC_ID_VC1, C, T, C, T, T, R},
      {AV_CODEC_ID_VP8, T, T, R, T, T, R},
      {AV_CODEC_ID_THEORA, T, T, R, T, T, R},
      {AV_CODEC_ID_PRORES, T, T, R, T, T, R},
      {AV_CODEC_ID_MJPEG, T, T, R, T, T, R},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(avcodec_get_name(c.codec));
    // These three calls leave the format out, so they also hold the default argument to the
    // MPEG-TS columns.
    EXPECT_EQ(video_fate(c.codec, VideoMode::automatic), c.automatic);
    EXPECT_EQ(video_fate(c.codec, VideoMode::h264), c.h264);
    EXPECT_EQ(video_fate(c.codec, VideoMode::copy), c.copy);
    EXPECT_EQ(video_fate(c.codec, VideoMode::automatic, OutputFormat::fmp4), c.fmp4Automatic);
    EXPECT_EQ(video_fate(c.codec, VideoMode::h264, OutputFormat::fmp4), c.fmp4H264);
    EXPECT_EQ(video_fate(c.codec, VideoMode::copy, OutputFormat::fmp4), c.fmp4Copy);
  }
  // Starts on a value other than the first one parsed, and each later name differs from the one
  // before it, so a parser that returned true without storing its result would fail here.
  VideoMode mode = VideoMode::copy;
  EXPECT_TRUE(parse_video_mode("auto", &mode));
  EXPECT_EQ(mode, VideoMode::automatic);
  EXPECT_TRUE(parse_video_mode("h264", &mode));
  EXPECT_EQ(mode, VideoMode::h264);
  EXPECT_TRUE(parse_video_mode("copy", &mode));
  EXPECT_EQ(mode, VideoMode::copy);
  // Names match whole and in lower case: neither capitals nor a trailing space are forgiven.
  for (const char *bad : {"", "AUTO", "h265", "copy "}) EXPECT_FALSE(parse_video_mode(bad, &mode)) << bad;
  // Begins as fmp4 so that parsing "ts" has to change it, as with the mode above.
  OutputFormat format = OutputFormat::fmp4;
  EXPECT_TRUE(parse_output_format("ts", &format));
  EXPECT_EQ(format, OutputFormat::ts);
  EXPECT_TRUE(parse_output_format("fmp4", &format));
  EXPECT_EQ(format, OutputFormat::fmp4);
  for (const char *bad : {"", "mp4", "TS", "fmp4 "}) EXPECT_FALSE(parse_output_format(bad, &format)) << bad;
}

}  // namespace
