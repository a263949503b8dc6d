/*
 * Checks has_parameter_sets on short byte streams: H.264 needs both SPS and PPS, HEVC a VPS as
 * well. A set counts only where its header byte follows a start code, so 0x67 and 0x68 inside a
 * slice do not.
 */
#include "start_codes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ParameterSets, FindsEveryNeededSet) {
  struct Case {
    const char *name;
    AVCodecID codec;
    std::vector<uint8_t> data;
    bool expected;
  } cases[] = {
      {"H.264 SPS PPS IDR", AV_CODEC_ID_H264, {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}, true},
      {"H.264 SEI and a non-IDR slice", AV_CODEC_ID_H264, {0, 0, 0, 1, 0x06, 1, 0, 0, 1, 0x41, 2}, false},
      {"H.264 SPS without PPS", AV_CODEC_ID_H264, {0, 0, 1, 0x67, 1, 0, 0, 1, 0x41, 2}, false},
      {"H.264 set bytes inside a NAL are no start", AV_CODEC_ID_H264, {0, 0, 1, 0x41, 0x67, 0x68}, false},
      {"HEVC VPS SPS PPS CRA", AV_CODEC_ID_HEVC,
       {0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x2a, 1}, true},
      {"HEVC without VPS", AV_CODEC_ID_HEVC, {0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x2a, 1}, false},
      {"empty", AV_CODEC_ID_H264, {}, false},
  };
  // The empty entry passes a length of 0, possibly with a null pointer.
  for (const auto &c : cases)
    EXPECT_EQ(has_parameter_sets(c.data.data(), static_cast<int>(c.data.size()), c.codec), c.expected) << c.name;
}

}  // namespace
