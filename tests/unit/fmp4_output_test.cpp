// The fragmented MP4 writer's decisions over plain values: decoding times below 0, audio before
// 0, the fragment numbers, the DTS of pictures without one, and the filter of the muxer's boxes.
#include "fmp4_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// B-frames at the source's start at OFFSET 0: DTS -2 and -1 frames are written at 0 and 1 tick,
// the source's own DTS from the first that passes them, so the track still starts at 0 and the
// next window (whose first DTS lies past this one's last) joins.
TEST(Fmp4Output, DecodeTimesBelowZeroStartAtZeroOneTickApart) {
  const std::vector<int64_t> source{-7200, -3600, 0, 3600, 7200};
  const std::vector<int64_t> want{0, 1, 2, 3600, 7200};
  int64_t previous = -1;
  for (size_t i = 0; i < source.size(); i++) {
    previous = fmp4_decode_time(source[i], previous);
    EXPECT_EQ(previous, want[i]) << i;
  }
  // Elsewhere the DTS are the TS's.
  EXPECT_EQ(fmp4_decode_time(900000, 896400), 900000);
}

TEST(Fmp4Output, AudioThatEndsAtOrBeforeZeroIsLeftOut) {
  EXPECT_TRUE(fmp4_leaves_out_audio(-1920, 1920));   // AAC priming before 0
  EXPECT_TRUE(fmp4_leaves_out_audio(-3840, 1920));
  EXPECT_FALSE(fmp4_leaves_out_audio(-1000, 1920));  // spans 0: kept, written at 0
  EXPECT_FALSE(fmp4_leaves_out_audio(0, 1920));
  EXPECT_FALSE(fmp4_leaves_out_audio(AV_NOPTS_VALUE, 1920));
}

// 1 + the millisecond of the fragment's earliest track, so windows cut by separate runs number
// their fragments in time order.
TEST(Fmp4Output, FragmentSequenceFollowsTime) {
  EXPECT_EQ(fragment_sequence(0), 1u);
  EXPECT_EQ(fragment_sequence(-7200), 1u);
  EXPECT_EQ(fragment_sequence(89), 1u);
  EXPECT_EQ(fragment_sequence(90), 2u);
  EXPECT_EQ(fragment_sequence(900000), 10001u);
  EXPECT_LT(fragment_sequence(900000), fragment_sequence(900090));
  // The 33-bit TS clock plus an offset of a day still fits; beyond the 32-bit range the limit.
  EXPECT_EQ(fragment_sequence((int64_t{1} << 33) + 86400 * int64_t{90000}), 95443718u + 86400000u);
  EXPECT_EQ(fragment_sequence(INT64_MAX), UINT32_MAX);
}

// Matroska gives no DTS to the first pictures of a B-frame stream: the same DTS as the muxers'
// (the TS's), for a delay of 2: the lowest of the last three PTS, counted back at first.
TEST(Fmp4Output, MissingDtsAsTheMuxerGivesIt) {
  DtsGuess guess(2);
  const int64_t pts[] = {0, 10800, 3600, 7200, 21600, 14400};
  const int64_t want[] = {-7200, -3600, 0, 3600, 7200, 10800};
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(guess.dts_of(pts[i], 3600), want[i]) << i;
  DtsGuess none(0);
  EXPECT_EQ(none.dts_of(3600, 3600), 3600);
}

// Sets in a configuration record (MP4, Matroska) stay in the sample entry: avc1/hvc1. Annex B
// extradata or none (MPEG-TS), a record without sets or a source's own avc3/hev1 mean sets in
// band, which may change: avc3/hev1.
TEST(Fmp4Output, SampleEntryFollowsWhereTheParameterSetsLive) {
  // One SPS (avcC), one array (hvcC); and the same records without sets.
  const uint8_t avcc[] = {1, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x28};
  const uint8_t avccEmpty[] = {1, 0x64, 0x00, 0x28, 0xFF, 0xE0, 0x00};
  uint8_t hvcc[27] = {1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93};
  hvcc[22] = 1;
  uint8_t hvccEmpty[23] = {1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93};
  const uint8_t annexB4[] = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1E};
  const uint8_t annexB3[] = {0, 0, 1, 0x40, 0x01, 0x0C};
  struct EntryCase {
    AVCodecID codec;
    uint32_t sourceTag;
    const uint8_t *extradata;
    int size;
    uint32_t entry;
  } cases[] = {
      {AV_CODEC_ID_H264, 0, avcc, sizeof avcc, MKTAG('a', 'v', 'c', '1')},
      {AV_CODEC_ID_H264, 0, annexB4, sizeof annexB4, MKTAG('a', 'v', 'c', '3')},
      {AV_CODEC_ID_H264, 0, nullptr, 0, MKTAG('a', 'v', 'c', '3')},
      {AV_CODEC_ID_H264, 0, avccEmpty, sizeof avccEmpty, MKTAG('a', 'v', 'c', '3')},
      {AV_CODEC_ID_HEVC, 0, hvccEmpty, sizeof hvccEmpty, MKTAG('h', 'e', 'v', '1')},
      {AV_CODEC_ID_HEVC, 0, hvcc, sizeof hvcc, MKTAG('h', 'v', 'c', '1')},
      {AV_CODEC_ID_HEVC, 0, annexB3, sizeof annexB3, MKTAG('h', 'e', 'v', '1')},
      {AV_CODEC_ID_HEVC, 0, annexB4, sizeof annexB4, MKTAG('h', 'e', 'v', '1')},
      {AV_CODEC_ID_H264, MKTAG('a', 'v', 'c', '3'), avcc, sizeof avcc, MKTAG('a', 'v', 'c', '3')},
      {AV_CODEC_ID_HEVC, MKTAG('h', 'e', 'v', '1'), hvcc, sizeof hvcc, MKTAG('h', 'e', 'v', '1')},
      {AV_CODEC_ID_HEVC, MKTAG('h', 'v', 'c', '1'), hvcc, sizeof hvcc, MKTAG('h', 'v', 'c', '1')},
      {AV_CODEC_ID_VP9, 0, nullptr, 0, 0},
      {AV_CODEC_ID_AV1, 0, annexB4, sizeof annexB4, 0},
  };
  for (const EntryCase &c : cases)
    EXPECT_EQ(fmp4_video_sample_entry(c.codec, c.sourceTag, c.extradata, c.size), c.entry)
        << avcodec_get_name(c.codec) << " " << c.size;
}

class Collect : public BoxFilter::Sink {
 public:
  std::string bytes;
  void write(const uint8_t *data, int size) override { bytes.append(reinterpret_cast<const char *>(data), size); }
};

std::string box(const std::string &type, const std::string &body) {
  const uint32_t size = static_cast<uint32_t>(8 + body.size());
  std::string b{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                static_cast<char>(size)};
  return b + type + body;
}
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v)); }

// A fragment of two tracks (90 kHz video, 48 kHz audio) as the muxer writes it, numbered 1.
std::string moof(uint32_t sequence, uint64_t videoTfdt, uint64_t audioTfdt) {
  const std::string video = box("traf", box("tfhd", u32(0x20000) + u32(1)) + box("tfdt", u32(0x01000000) + u64(videoTfdt)) +
                                            box("trun", u32(0) + u32(0)));
  const std::string audio = box("traf", box("tfhd", u32(0x20000) + u32(2)) + box("tfdt", u32(0x01000000) + u64(audioTfdt)));
  return box("moof", box("mfhd", u32(0) + u32(sequence)) + video + audio);
}

// What the muxer writes for a cut: ftyp, moov, then fragments; handed over in pieces of every size.
std::string muxer_bytes() {
  return box("ftyp", "isom") + box("moov", box("mvhd", std::string(100, 'm'))) + moof(1, 900000, 479000) +
         box("mdat", "frame one") + moof(2, 1080000, 576000) + box("mdat", "two") + box("mfra", "index");
}

// The media segment is numbered by time: 1 + the millisecond of the earliest tfdt (the audio's
// 479000 / 48 kHz = 9979 ms in the first fragment, the video's 12000 ms in the second).
TEST(Fmp4Output, BoxFilterKeepsTheInitOrTheMediaSegment) {
  for (int piece : {1, 3, 7, 24, 1000}) {
    SCOPED_TRACE(piece);
    const std::string in = muxer_bytes();
    BoxFilter media(false);
    BoxFilter initOnly(true);
    media.set_timescales({90000, 48000});
    Collect m, i;
    for (size_t at = 0; at < in.size(); at += piece) {
      const int n = static_cast<int>(std::min<size_t>(piece, in.size() - at));
      media.take(reinterpret_cast<const uint8_t *>(in.data() + at), n, m);
      initOnly.take(reinterpret_cast<const uint8_t *>(in.data() + at), n, i);
    }
    const std::string styp = box("styp", "msdh" + u32(0) + "msdh");
    EXPECT_EQ(m.bytes, styp + moof(9980, 900000, 479000) + box("mdat", "frame one") + moof(12001, 1080000, 576000) +
                           box("mdat", "two"));
    EXPECT_EQ(i.bytes, box("ftyp", "isom") + box("moov", box("mvhd", std::string(100, 'm'))));
  }
}

}  // namespace
