// An audio-only source cut window by window, each window by its own run, as a server cuts its
// segments: transcoded, the windows join into one gapless AAC grid from the source's first
// decoded sample to its last; copied, they hold every packet once.
#include "audio_grid.h"
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

namespace {

struct Joined {
  std::string failure;          // the first window that failed or came out empty, and why
  std::vector<int64_t> aacPts;  // the windows' audio stamps, in order
  std::vector<int64_t> traceMs;
};

// Windows of 2 s from the source's first packet on, as a playlist lists them, to the last packet;
// a window that fails is noted, and the others are joined all the same.
Joined cut_windows(const std::string &path) {
  Joined j;
  const MediaFacts src = read_media(path);
  const StreamFacts *audio = src.first_of_type(AVMEDIA_TYPE_AUDIO);
  const std::vector<int64_t> pts = src.pts_of_first(AVMEDIA_TYPE_AUDIO);
  if (!audio || pts.empty()) return {"no audio in the source", {}, {}};
  // Milliseconds as the tool reads them: 90 kHz ticks over 90, truncated.
  const int64_t firstMs = av_rescale_q(pts.front(), audio->time_base, AVRational{1, 90000}) / 90;
  const int64_t lastMs = av_rescale_q(pts.back(), audio->time_base, AVRational{1, 90000}) / 90;
  for (int64_t dts = firstMs; dts <= lastMs; dts += 2000) {
    RunResult r = run_tscarve({path, std::to_string(dts), "2000"});
    const std::vector<int64_t> part = read_media_bytes(r.out).pts_of_first(AVMEDIA_TYPE_AUDIO);
    if ((r.status != 0 || part.empty()) && j.failure.empty())
      j.failure = "window " + std::to_string(dts) + ": status " + std::to_string(r.status) + ", " +
                  std::to_string(r.out.size()) + " bytes, " + last_line(r.err);
    j.aacPts.insert(j.aacPts.end(), part.begin(), part.end());
    const std::vector<int64_t> ms = numbers_after(r.err, "isVideo: 0; ms:");
    j.traceMs.insert(j.traceMs.end(), ms.begin(), ms.end());
  }
  return j;
}

// Every audio-only fixture that is transcoded. Opus starts with a pre-skip, MP3 with its encoder's
// delay, Vorbis's first packet gives no sample; the MP3's last packet holds under one AAC frame,
// and its last window only that; PCM is cut into packets from wherever a seek lands. Where the
// source's start time is its first decoded sample, the first window's AAC starts there too.
TEST(AudioOnlyJoins, TranscodedWindowsMakeOneGaplessAacGrid) {
  const struct {
    const char *file;
    bool startsAtFirstSample;
  } cases[] = {
      {"ag_opus.opus", true},      {"ag_vorbis.ogg", true},     {"ag_flac.flac", true},
      {"ag_mp3.mp3", true},        {"ag_ac3.ac3", true},        {"tx_ac3_audio.ac3", true},
      {"tx_mp2_audio.mp2", true},  {"tx_mp3_audio.mp3", true},  {"tx_flac_audio.mka", true},
      {"tx_pcm_audio.wav", true},
      // Matroska gives the first packet's time, before the pre-skip, as the stream's start.
      {"tx_opus_audio.mka", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const DecodedAudio source = decode_audio(media(c.file));
    ASSERT_TRUE(source.ok);
    const Joined j = cut_windows(media(c.file));
    EXPECT_EQ(j.failure, "");
    EXPECT_EQ(aac_grid_failure(j.aacPts, source), "");
    if (j.aacPts.empty()) continue;
    // The last window pads its last frame.
    EXPECT_LT(j.aacPts.back(), source.end);
    EXPECT_GE(aac_grid_pts(j.aacPts.back(), 1, source.rate), source.end) << "the last AAC frame holds the last sample";
    if (!c.startsAtFirstSample) continue;
    EXPECT_EQ(j.aacPts.front(), source.first) << "the first AAC frame starts at the first decoded sample";
    const std::vector<int64_t> fromZero =
        read_media_bytes(run_tscarve({media(c.file), "0", "2000"}).out).pts_of_first(AVMEDIA_TYPE_AUDIO);
    ASSERT_FALSE(fromZero.empty());
    EXPECT_EQ(fromZero.front(), source.first) << "DTS 0 starts at the first decoded sample too";
  }
}

TEST(AudioOnlyJoins, CopiedAacWindowsHoldEveryPacketOnce) {
  const MediaFacts src = read_media(media("ag_aac.aac"));
  const StreamFacts *audio = src.first_of_type(AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(audio, nullptr);
  std::vector<int64_t> want;
  // The trace's milliseconds: 90 kHz ticks over 90, truncated.
  for (int64_t pts : src.pts_of_first(AVMEDIA_TYPE_AUDIO)) want.push_back(av_rescale_q(pts, audio->time_base, AVRational{1, 90000}) / 90);
  const Joined j = cut_windows(media("ag_aac.aac"));
  ASSERT_EQ(j.failure, "");
  EXPECT_EQ(j.traceMs, want);
  EXPECT_EQ(j.aacPts.size(), want.size());
}

// A window that owns no AAC frame (one before the source, closed by its second packet) says so;
// it never comes out as 0 bytes with status 0.
TEST(AudioOnlyJoins, AWindowWithoutAnAacFrameIsEmpty) {
  RunResult r = run_tscarve({media("ag_opus.opus"), "-2000", "2000"});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(last_line(r.err), "empty window: no audio frame ends in it");
}

}  // namespace
