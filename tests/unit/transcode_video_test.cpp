// The video transcoder's pure decisions: which sources are deinterlaced, and the H.264 level
// (and so the codec name a playlist gives) that a picture size and rate are held to.
#include "transcode_video.h"

#include <gtest/gtest.h>

namespace {

TEST(VideoTranscoder, LevelIsTheLowestThatTakesTheFrameSizeAndRate) {
  struct Case {
    int width, height;
    AVRational rate;
    int level;
  } cases[] = {
      {176, 144, {15, 1}, 10},     // QCIF: 99 macroblocks, 1485 a second
      {352, 288, {30, 1}, 13},     // CIF at 30 needs the rate of 1.3
      {640, 360, {30, 1}, 30},     // 920 macroblocks: above the 792 of 2.1
      {720, 576, {25, 1}, 30},     // PAL: exactly 1620 and 40500
      {1280, 720, {25, 1}, 31},
      {1280, 720, {50, 1}, 32},
      {1920, 1080, {25, 1}, 40},   // 8160 macroblocks (1088 lines)
      {1920, 1080, {30000, 1001}, 40},
      {1920, 1080, {50, 1}, 42},
      {1920, 1080, {60, 1}, 42},   // 489600 a second, within 4.2's 522240
      {3840, 2160, {25, 1}, 51},
      {3840, 2160, {60, 1}, 52},
      {7680, 4320, {30, 1}, 60},
      {8192, 16, {1, 1}, 51},      // 512 macroblocks wide: the side limit (8 x 36864), not the area, decides
      {16384, 16384, {60, 1}, 0},  // beyond every level
      {0, 1080, {25, 1}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.rate.num) + "/" +
                 std::to_string(c.rate.den));
    EXPECT_EQ(h264_level_idc(c.width, c.height, c.rate), c.level);
  }
  EXPECT_EQ(h264_level_idc(1920, 1080, AVRational{0, 1}), 40) << "an unknown rate is taken as 25";
  EXPECT_EQ(h264_codecs_string(40), "avc1.640028");
  EXPECT_EQ(h264_codecs_string(30), "avc1.64001e");
  EXPECT_EQ(h264_codecs_string(51), "avc1.640033");
}

TEST(VideoTranscoder, DeinterlacesWhatIsFlaggedInterlaced) {
  EXPECT_TRUE(needs_deinterlace(AV_FIELD_TT));
  EXPECT_TRUE(needs_deinterlace(AV_FIELD_BB));
  EXPECT_TRUE(needs_deinterlace(AV_FIELD_TB));
  EXPECT_TRUE(needs_deinterlace(AV_FIELD_BT));
  EXPECT_FALSE(needs_deinterlace(AV_FIELD_PROGRESSIVE));
  EXPECT_FALSE(needs_deinterlace(AV_FIELD_UNKNOWN));
}

}  // namespace
