// The AAC frame grid of transcoded audio, how much of a decoded frame lies before its start, and
// where each later frame goes on the count of samples.
#include "transcode_aac.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kUnset = AV_NOPTS_VALUE;

// Separate runs stamp each AAC frame alike: frame n starts at the anchor plus n frames of samples,
// rounded once from the anchor (never step by step, which would drift at 44.1 kHz).
TEST(AudioStart, TheGridIsOneForEveryRunOfASource) {
  EXPECT_EQ(grid_pts(0, 0, 48000, 1024), 0);
  EXPECT_EQ(grid_pts(0, 1, 48000, 1024), 1920);
  EXPECT_EQ(grid_pts(0, 1, 44100, 1024), 2090);        // 2089.8 rounded
  EXPECT_EQ(grid_pts(0, 5, 44100, 1024), 10449);       // 10448.98, not 5 x 2090
  EXPECT_EQ(grid_pts(0, 44100, 44100, 1024), 92160000);  // 1024 s exactly
  EXPECT_EQ(grid_pts(-1000, 1, 48000, 1024), 920);
  EXPECT_EQ(grid_pts(900000, -1, 48000, 1024), 898080);

  struct Case {
    const char *name;
    int64_t anchor, t;
    int rate;
    int64_t endingAfter, startingAtOrAfter;
  };
  const Case cases[] = {
      {"inside a frame", 0, 3000, 48000, 1, 2},
      {"on a frame's start: the frame before ends there", 0, 3840, 48000, 2, 2},
      {"one tick after a start", 0, 3841, 48000, 2, 3},
      {"before the anchor", 0, -1, 48000, -1, 0},
      {"at 44.1 kHz, where frames are no whole number of ticks", 0, 10449, 44100, 5, 5},
      {"at 44.1 kHz, a tick before frame 5", 0, 10448, 44100, 4, 5},
      {"an anchor that is not zero", 7200, 7200 + 1920 * 10, 48000, 10, 10},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(grid_frame_ending_after(c.anchor, c.t, c.rate, 1024), c.endingAfter) << c.name;
    EXPECT_EQ(grid_frame_starting_at_or_after(c.anchor, c.t, c.rate, 1024), c.startingAtOrAfter) << c.name;
    // What the names say.
    const int64_t ending = grid_frame_ending_after(c.anchor, c.t, c.rate, 1024);
    EXPECT_GT(grid_pts(c.anchor, ending + 1, c.rate, 1024), c.t) << c.name;
    EXPECT_LE(grid_pts(c.anchor, ending, c.rate, 1024), c.t) << c.name;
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
