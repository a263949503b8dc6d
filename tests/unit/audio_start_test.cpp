// Where transcoded audio starts, how much of a decoded frame lies before that start, and where
// each later frame goes on the count of samples.
#include "transcode_aac.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kUnset = AV_NOPTS_VALUE;

TEST(AudioStart, TheLeadInCountsOnlyWhenItSpansTheKeyframeAndTheFirstPacketIsLater) {
  struct Case {
    const char *name;
    int64_t key, leadIn, leadInDuration, first;
    int64_t wantPts;
    bool wantLeadIn;
  };
  const Case cases[] = {
      {"spans the keyframe", 0, -522, 3135, 2612, 0, true},
      {"starts on the keyframe", 1000, 1000, 3135, 4135, 1000, true},
      {"ends on the keyframe: nothing of it is kept", 1000, -2135, 3135, 4135, 4135, false},
      {"ends before the keyframe, a gap follows", 1000, -3000, 3135, 9000, 9000, false},
      {"lies after the keyframe", 1000, 2000, 3135, 5135, 5135, false},
      {"first packet already before the keyframe", 1000, -2000, 3135, 900, 900, false},
      {"first packet on the keyframe", 1000, -2000, 3135, 1000, 1000, false},
      {"no duration", 1000, 0, 0, 2000, 2000, false},
      {"no lead-in", 1000, kUnset, 0, 2000, 2000, false},
      {"no keyframe pts", kUnset, 0, 3135, 2000, 2000, false},
      {"first packet without pts", 1000, 0, 3135, kUnset, kUnset, false},
      {"at the edge of the range", INT64_MAX - 10, INT64_MAX - 20, INT64_MAX, INT64_MAX - 5, INT64_MAX - 10, true},
  };
  for (const auto &c : cases) {
    const AudioStart start = transcoded_audio_start(c.key, c.leadIn, c.leadInDuration, c.first);
    EXPECT_EQ(start.audioPts, c.wantPts) << c.name;
    EXPECT_EQ(start.decodeLeadIn, c.wantLeadIn) << c.name;
  }
}

TEST(AudioStart, SamplesBeforeTheStartAreCountedInTheFramesOwnRate) {
  struct Case {
    int64_t framePts;
    int nbSamples, sampleRate;
    int64_t audioPts;
    int want;
  };
  const Case cases[] = {
      {-522, 1536, 44100, 0, 256},     // 255.8 samples round to 256
      {0, 1536, 48000, 0, 0},          // starts on it
      {100, 1536, 48000, 0, 0},        // starts after it
      {0, 1536, 48000, 2880, 1536},    // ends on it: all of it
      {0, 1536, 48000, 90000, 1536},   // far before it
      {0, 1536, 48000, 1920, 1024},
      {kUnset, 1536, 48000, 0, 0},     // no pts: nothing to go by
      {INT64_MIN + 1, 1536, 48000, INT64_MAX, 1536},
      {0, 0, 48000, 1000, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(samples_before(c.framePts, c.nbSamples, c.sampleRate, c.audioPts), c.want)
        << c.framePts << " " << c.nbSamples << " " << c.audioPts;
}

TEST(AudioStart, TheCountIsConvertedToTicksAndRoundedNotStepped) {
  struct Case {
    int64_t runPts, index;
    int sampleRate;
    int64_t want;
  };
  const Case cases[] = {
      {0, 1024, 48000, 1920},
      {0, 1024, 44100, 2090},                // 2089.8
      {0, 2800 * 1024, 44100, 5851429},      // 65 s: 2800 truncated steps would end 2240 ticks early
      {0, 1024, 22050, 4180},                // 4179.6
      {0, 1400 * 1024, 22050, 5851429},
      {1000, 0, 44100, 1000},
      {INT64_MAX - 100, 44100, 44100, INT64_MAX},  // an OFFSET that saturated
  };
  for (const auto &c : cases)
    EXPECT_EQ(run_sample_pts(c.runPts, c.index, c.sampleRate), c.want) << c.index << " at " << c.sampleRate;
}

TEST(AudioStart, AFrameThatDepartsFromTheCountByMoreThanOneFrameFollowsTheSource) {
  // 48 kHz: an AAC frame is 1920 ticks, a decoded AC-3 frame (1536 samples) 2880.
  struct Case {
    const char *name;
    bool counting;
    int64_t runPts, runSamples, audioPts, framePts;
    int64_t wantRestart;
    int wantSkip;
  };
  const Case cases[] = {
      {"first frame on the start", false, 0, 0, 9000, 9000, kUnset, 0},
      {"first frame before the start: trimmed to it", false, 0, 0, 9000, 8000, kUnset, 533},
      {"first frame wholly before the start", false, 0, 0, 9000, 5000, kUnset, 1536},
      {"first frame within one frame after the start", false, 0, 0, 9000, 10920, kUnset, 0},
      {"first frame more than one frame after the start", false, 0, 0, 9000, 10921, 10921, 0},
      {"on the count", true, 9000, 1536, 9000, 11880, kUnset, 0},
      {"a millisecond early", true, 9000, 1536, 9000, 11790, kUnset, 0},
      {"one frame late", true, 9000, 1536, 9000, 13800, kUnset, 0},
      {"more than one frame late: a new run", true, 9000, 1536, 9000, 13801, 13801, 0},
      {"a hole of one second", true, 9000, 1536, 9000, 101880, 101880, 0},
      {"one frame early", true, 9000, 1536, 9000, 9960, kUnset, 0},
      {"more than one frame early: the overlap dropped", true, 9000, 1536, 9000, 9000, kUnset, 1536},
      {"partly overlapping", true, 9000, 3072, 9000, 12480, kUnset, 1216},
      {"no pts: the count goes on", true, 9000, 1536, 9000, kUnset, kUnset, 0},
      {"no pts at the start", false, 0, 0, 9000, kUnset, kUnset, 0},
      {"at the edge of the range", true, INT64_MAX, 1536, INT64_MAX, INT64_MAX, kUnset, 0},
      {"far below the count", true, INT64_MAX - 5000, 1536, 0, INT64_MIN + 1, kUnset, 1536},
  };
  for (const auto &c : cases) {
    const FramePlace place = place_frame(c.counting, c.runPts, c.runSamples, c.audioPts, c.framePts, 1536, 48000, 1024);
    EXPECT_EQ(place.restartPts, c.wantRestart) << c.name;
    EXPECT_EQ(place.skip, c.wantSkip) << c.name;
  }
}

}  // namespace
