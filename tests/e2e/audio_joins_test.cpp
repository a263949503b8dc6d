// Consecutive windows, each cut by its own run, share no audio frame and miss none: a frame goes
// with the window that opens on or before it ends, so each segment's audio starts at or before its
// first picture.
#include "audio_grid.h"
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t kOffsetTicks = 10000 * 90;  // the cuts use OFFSET 10000, so nothing wraps

int64_t to_90k(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 90000}); }

struct Window {
  int64_t dts, dur;
};

// Keyframes of the source's video (90 kHz pts), in order.
std::vector<int64_t> keyframes(const MediaFacts &src) {
  const StreamFacts *video = src.first_of_type(AVMEDIA_TYPE_VIDEO);
  std::vector<int64_t> keys;
  for (const PacketFacts &p : src.of_stream(video->index))
    if (p.key() && p.pts != AV_NOPTS_VALUE) keys.push_back(to_90k(p.pts, video->time_base));
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<Window> fixed_grid(int64_t stepMs, int64_t lengthMs) {
  std::vector<Window> windows;
  for (int64_t dts = 0; dts < lengthMs; dts += stepMs) windows.push_back({dts, stepMs});
  return windows;
}

// DTS = each keyframe's millisecond: one GOP per window.
std::vector<Window> keyframe_grid(const std::vector<int64_t> &keys) {
  std::vector<Window> windows;
  for (size_t i = 0; i < keys.size(); i++) {
    const int64_t dts = keys[i] / 90;
    windows.push_back({dts, i + 1 < keys.size() ? keys[i + 1] / 90 - dts : 1});
  }
  return windows;
}

TEST(AudioJoins, CopiedAudioFramesAreInExactlyOneSegment) {
  // The last two store their audio 0.6 s and 1 s ahead of the video, as broadcast captures do:
  // the frames that end just after a keyframe lie before it in the file.
  for (const char *file :
       {"h264_aac.mp4", "h264_aac.ts", "with_subtitle.mkv", "e2.mp4", "audio_ahead_0.6.ts", "audio_ahead_1.0.ts"}) {
    const MediaFacts src = read_media(media(file));
    ASSERT_TRUE(src.opened) << file;
    const StreamFacts *audio = src.first_of_type(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr) << file;
    const std::vector<int64_t> keys = keyframes(src);
    ASSERT_FALSE(keys.empty()) << file;
    // Every frame that ends after the first keyframe, each once.
    std::vector<int64_t> expected;
    for (const PacketFacts &p : src.of_stream(audio->index))
      if (to_90k(p.pts + p.duration, audio->time_base) > keys.front()) expected.push_back(to_90k(p.pts, audio->time_base));

    const int64_t lengthMs = keys.back() / 90 + 4000;
    for (const auto &[grid, windows] : {std::pair{"fixed 4 s grid", fixed_grid(4000, lengthMs)},
                                        std::pair{"keyframe grid", keyframe_grid(keys)}}) {
      SCOPED_TRACE(std::string(file) + ", " + grid);
      std::vector<int64_t> joined;
      for (const Window &w : windows) {
        const RunResult cut = run_tscarve({media(file), std::to_string(w.dts), std::to_string(w.dur), "-1", "10000"});
        if (cut.status == 4) continue;  // a grid point past the last keyframe
        ASSERT_EQ(cut.status, 0) << w.dts << "\n" << cut.err;
        const MediaFacts seg = read_media_bytes(cut.out);
        const StreamFacts *segAudio = seg.first_of_type(AVMEDIA_TYPE_AUDIO);
        const StreamFacts *segVideo = seg.first_of_type(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(segAudio && segVideo) << w.dts;
        const std::vector<PacketFacts> a = seg.of_stream(segAudio->index);
        const std::vector<PacketFacts> v = seg.of_stream(segVideo->index);
        ASSERT_FALSE(a.empty() || v.empty()) << w.dts;
        // The audio starts at or before the first picture.
        EXPECT_LE(a.front().pts, v.front().pts) << w.dts;
        for (const PacketFacts &p : a) joined.push_back(to_90k(p.pts, segAudio->time_base) - kOffsetTicks);
      }
      std::sort(joined.begin(), joined.end());
      EXPECT_EQ(joined, expected);
    }
  }
}

// Transcoded audio: the AAC frames of all segments are one grid, anchored in the source's audio,
// each frame once, no gap and no overlap at any join.
TEST(AudioJoins, TranscodedAudioIsOneGaplessGrid) {
  for (const char *file : {"tx_ac3.mkv", "tx_mp2.ts", "tx_mp3.mp4"}) {
    const MediaFacts src = read_media(media(file));
    ASSERT_TRUE(src.opened) << file;
    const StreamFacts *audio = src.first_of_type(AVMEDIA_TYPE_AUDIO);
    const std::vector<int64_t> keys = keyframes(src);
    ASSERT_FALSE(keys.empty()) << file;
    const int64_t lengthMs = keys.back() / 90 + 4000;
    for (const auto &[grid, windows] : {std::pair{"fixed 4 s grid", fixed_grid(4000, lengthMs)},
                                        std::pair{"keyframe grid", keyframe_grid(keys)}}) {
      SCOPED_TRACE(std::string(file) + ", " + grid);
      std::vector<int64_t> joined;
      int rate = 0;
      for (const Window &w : windows) {
        const RunResult cut = run_tscarve({media(file), std::to_string(w.dts), std::to_string(w.dur), "-1", "10000"});
        if (cut.status == 4) continue;
        ASSERT_EQ(cut.status, 0) << w.dts << "\n" << cut.err;
        const MediaFacts seg = read_media_bytes(cut.out);
        const StreamFacts *aac = seg.first_of_type(AVMEDIA_TYPE_AUDIO);
        ASSERT_NE(aac, nullptr);
        rate = aac->sample_rate;
        for (const PacketFacts &p : seg.of_stream(aac->index)) joined.push_back(to_90k(p.pts, aac->time_base) - kOffsetTicks);
      }
      ASSERT_GT(rate, 0);
      std::sort(joined.begin(), joined.end());
      ASSERT_FALSE(joined.empty());
      // Frame n of the grid starts at the source audio's start plus n x 1024 samples, rounded.
      const int64_t anchor = av_rescale_q(audio->start_time, audio->time_base, AVRational{1, 90000});
      const auto at = [&](int64_t n) { return anchor + std::llround(static_cast<double>(n) * 1024 * 90000 / rate); };
      const int64_t first = std::llround(static_cast<double>(joined.front() - anchor) * rate / (1024 * 90000.0));
      EXPECT_GT(at(first + 1), keys.front()) << "the first frame ends after the first keyframe";
      EXPECT_LE(at(first), keys.front());
      for (size_t i = 0; i < joined.size(); i++)
        ASSERT_EQ(joined[i], at(first + static_cast<int64_t>(i))) << "frame " << i << ": a gap or a frame twice";
    }
  }
}

// A window's decoded audio is what a run over the whole source gives at the same time: its
// decoder had what it needs decoded ahead (Opus: 80 ms, which MPEG-TS does not declare). Each run
// has an AAC encoder of its own, so the two differ a little. Over the segment's 3rd and 4th AAC
// frames (the first two show a fresh encoder and decoder), measured in energy against the
// signal's: 0.03-0.3 % with a settled decoder, 1-5.4 % with 25 ms decoded ahead, about 1 % for a
// shift of one sample.
TEST(AudioJoins, TranscodedWindowsDecodeAsTheWholeRunDoes) {
  const char *file = "tx_opus.ts";
  const std::vector<int64_t> keys = keyframes(read_media(media(file)));
  ASSERT_GE(keys.size(), 4u);
  const auto decoded = [](const RunResult &cut, const std::string &name, std::vector<float> &mono) {
    const std::string path = scratch_path(name);
    write_file(path, cut.out);
    return decode_audio(path, -1, &mono);
  };
  const RunResult whole = run_tscarve({media(file), "0", "100000", "-1", "10000"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::vector<float> wholePcm;
  const DecodedAudio wholeAudio = decoded(whole, "opus_whole.ts", wholePcm);
  ASSERT_TRUE(wholeAudio.ok);
  const std::vector<Window> windows = keyframe_grid(keys);
  // The first window opens where the whole run does: every later one opens on a join.
  for (size_t i = 1; i < windows.size(); i++) {
    const Window &w = windows[i];
    SCOPED_TRACE("window at " + std::to_string(w.dts) + " ms");
    const RunResult cut = run_tscarve({media(file), std::to_string(w.dts), std::to_string(w.dur), "-1", "10000"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    std::vector<float> pcm;
    const DecodedAudio audio = decoded(cut, "opus_window.ts", pcm);
    ASSERT_TRUE(audio.ok);
    ASSERT_EQ(audio.rate, wholeAudio.rate);
    const int64_t at = std::llround(static_cast<double>(audio.first - wholeAudio.first) * audio.rate / 90000);
    const size_t from = 2 * 1024, to = 4 * 1024;
    ASSERT_GE(at, 0);
    ASSERT_LE(static_cast<size_t>(at) + to, wholePcm.size());
    ASSERT_LE(to, pcm.size());
    double energy = 0, residual = 0;
    for (size_t k = from; k < to; k++) {
      const double want = wholePcm[static_cast<size_t>(at) + k];
      energy += want * want;
      residual += (pcm[k] - want) * (pcm[k] - want);
    }
    ASSERT_GT(energy, 0);
    EXPECT_LT(residual / energy, 0.006) << "residual energy " << residual / energy;
  }
}

}  // namespace
