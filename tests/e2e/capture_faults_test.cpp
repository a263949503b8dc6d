// What broadcast captures do to a TS: PES headers whose timestamps bit errors damaged, and the
// two fields of a frame carried in one PES.
#include "common.h"
#include "run.h"
#include "ts_bytes.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

int64_t to_90k(int64_t ts, AVRational tb) { return ts == AV_NOPTS_VALUE ? ts : av_rescale_q(ts, tb, {1, 90000}); }

struct VideoPacket {
  int64_t pts, dts;
};

// The first video stream's packets as the library reads them, in 90 kHz ticks.
std::vector<VideoPacket> video_packets(const MediaFacts &m) {
  std::vector<VideoPacket> out;
  const StreamFacts *video = m.first_of_type(AVMEDIA_TYPE_VIDEO);
  if (!video) return out;
  for (const auto &p : m.of_stream(video->index))
    out.push_back({to_90k(p.pts, video->time_base), to_90k(p.dts, video->time_base)});
  return out;
}

// The PTS of each PES on `pid` (unset when the header carries none), read from the bytes.
std::vector<int64_t> pes_pts(const std::string &bytes, int pid) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < ts_packet_count(bytes); i++) {
    const uint8_t *p = ts_packet(bytes, i);
    const TsHeader h = ts_header(p);
    if (h.pid != pid || !h.unitStart || h.payloadOffset + 14 > 188) continue;
    const uint8_t *pes = p + h.payloadOffset;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) continue;
    if (!(pes[7] & 0x80)) {
      out.push_back(AV_NOPTS_VALUE);
      continue;
    }
    const uint8_t *t = pes + 9;
    out.push_back(int64_t((t[0] >> 1) & 7) << 30 | int64_t(t[1]) << 22 | int64_t(t[2] >> 1) << 15 |
                  int64_t(t[3]) << 7 | int64_t(t[4] >> 1));
  }
  return out;
}

int video_pid(const MediaFacts &m) {
  const StreamFacts *video = m.first_of_type(AVMEDIA_TYPE_VIDEO);
  return video ? video->id : -1;
}

// Windows of 2 s from `fromMs` until one finds no keyframe; each must cut with status 0.
std::vector<RunResult> cut_windows(const std::string &path, int64_t fromMs) {
  std::vector<RunResult> out;
  for (int64_t dts = fromMs;; dts += 2000) {
    RunResult r = run_tscarve({path, std::to_string(dts), "2000"});
    if (r.status == kEmptyWindowStatus) break;
    EXPECT_EQ(r.status, 0) << dts << ": " << last_line(r.err);
    if (r.status != 0 || dts > fromMs + 600000) break;
    out.push_back(std::move(r));
  }
  return out;
}

// A PTS below its DTS, and a DTS below its predecessor's, are mended as the muxer needs them,
// each with one line; the cut goes on, and the windows still hold every frame once.
TEST(CaptureFaults, DamagedTimestampsAreMendedAndTheCutGoesOn) {
  const std::vector<VideoPacket> src = video_packets(read_media(media("broken_timestamps.ts")));
  int ptsBelow = 0, dtsBelow = 0;
  for (size_t i = 0; i < src.size(); i++) {
    if (src[i].pts < src[i].dts) ptsBelow++;
    if (i > 0 && src[i].dts < src[i - 1].dts) dtsBelow++;
  }
  ASSERT_EQ(ptsBelow, 1) << "the fixture no longer shows the fault";
  ASSERT_EQ(dtsBelow, 1) << "the fixture no longer shows the fault";

  for (const char *offset : {"0", "5000"}) {
    SCOPED_TRACE(offset);
    RunResult r = run_tscarve({media("broken_timestamps.ts"), "12000", "2000", "-1", offset});
    ASSERT_EQ(r.status, 0) << last_line(r.err);
    EXPECT_EQ(r.err.find("write_packet:"), std::string::npos);
    EXPECT_EQ(count_occurrences(r.err, "mended timestamps"), 2);
    EXPECT_EQ(count_occurrences(r.err, "mended timestamps of stream 0 at 12520 ms: PTS below DTS, set to DTS\n"), 1);
    EXPECT_EQ(count_occurrences(r.err, "mended timestamps of stream 0 at 13040 ms: DTS below the previous one, set "
                                       "one tick past it\n"),
              1);
    EXPECT_NE(r.err.find("FINISHED RANGE:      12000 to      14000 (2000 ms)"), std::string::npos);
    const std::vector<VideoPacket> cut = video_packets(read_media_bytes(r.out));
    ASSERT_EQ(cut.size(), 50u) << "a whole GOP";
    for (size_t i = 0; i < cut.size(); i++) {
      EXPECT_GE(cut[i].pts, cut[i].dts) << i;
      if (i > 0) {
        EXPECT_GT(cut[i].dts, cut[i - 1].dts) << i;
      }
    }
  }

  size_t joined = 0;
  int mended = 0;
  for (const RunResult &r : cut_windows(media("broken_timestamps.ts"), 10000)) {
    joined += video_packets(read_media_bytes(r.out)).size();
    mended += count_occurrences(r.err, "mended timestamps");
  }
  EXPECT_EQ(joined, src.size());
  EXPECT_EQ(mended, 2);

  // A window at 13 s lands before both and seeks back for its keyframe at 14 s: the packets of
  // the GOP before it are mended but not written, so not reported. The window at 11 s writes
  // them: each line once, right before the trace line of the packet it names.
  RunResult r = run_tscarve({media("broken_timestamps.ts"), "13000", "2000"});
  ASSERT_EQ(r.status, 0) << last_line(r.err);
  EXPECT_EQ(count_occurrences(r.err, "mended timestamps"), 0);
  r = run_tscarve({media("broken_timestamps.ts"), "11000", "2000"});
  ASSERT_EQ(r.status, 0) << last_line(r.err);
  EXPECT_EQ(count_occurrences(r.err, "mended timestamps"), 2);
  for (const std::string ms : {"12520", "13040"}) {
    const size_t at = r.err.find("mended timestamps of stream 0 at " + ms + " ms: ");
    ASSERT_NE(at, std::string::npos) << ms;
    const size_t next = r.err.find('\n', at) + 1;
    const std::string traced = r.err.substr(next, r.err.find('\n', next) - next);
    EXPECT_NE(traced.find("isVideo: 1; ms:     " + ms), std::string::npos) << traced;
  }
}

// A lone PES whose timestamps a bit error raised by a minute is put back between its neighbours:
// the window stays 2 s with its own audio, and the windows, as those of the undamaged source,
// hold every frame once.
TEST(CaptureFaults, ALoneTimestampFarAheadDragsNothing) {
  const std::vector<VideoPacket> src = video_packets(read_media(media("spiked_timestamps.ts")));
  size_t ahead = 0;
  for (size_t i = 1; i < src.size(); i++) ahead += src[i].dts > src[i - 1].dts + 50 * 90000 ? 1 : 0;
  ASSERT_EQ(ahead, 1u) << "the fixture no longer shows the fault";

  RunResult r = run_tscarve({media("spiked_timestamps.ts"), "12000", "2000"});
  ASSERT_EQ(r.status, 0) << last_line(r.err);
  EXPECT_NE(r.err.find("FINISHED RANGE:      12000 to      14000 (2000 ms)"), std::string::npos);
  EXPECT_EQ(count_occurrences(r.err, "mended timestamps of stream 0 at 12560 ms: DTS far above the previous "
                                     "one, set one frame past it\n"),
            1);
  const std::vector<VideoPacket> cut = video_packets(read_media_bytes(r.out));
  ASSERT_EQ(cut.size(), 50u);
  for (size_t i = 1; i < cut.size(); i++) {
    EXPECT_GT(cut[i].dts, cut[i - 1].dts) << i;
    EXPECT_LT(cut[i].dts - cut[i - 1].dts, 90000) << i;
  }

  const std::vector<RunResult> spiked = cut_windows(media("spiked_timestamps.ts"), 10000);
  const std::vector<RunResult> sound = cut_windows(media("bframes.ts"), 10000);
  ASSERT_EQ(spiked.size(), sound.size());
  size_t joined = 0;
  for (size_t i = 0; i < spiked.size(); i++) {
    const MediaFacts got = read_media_bytes(spiked[i].out);
    const MediaFacts want = read_media_bytes(sound[i].out);
    joined += video_packets(got).size();
    EXPECT_EQ(video_packets(got).size(), video_packets(want).size()) << i;
    EXPECT_EQ(got.of_stream(got.first_of_type(AVMEDIA_TYPE_AUDIO)->index).size(),
              want.of_stream(want.first_of_type(AVMEDIA_TYPE_AUDIO)->index).size())
        << i;
  }
  EXPECT_EQ(joined, src.size());
}

// Where a PES carries two pictures (the fields of a frame), the parser splits it and the second
// comes without timestamps; the cut writes them back into one PES with the frame's PTS, traced
// once. The windows together hold every PES of the source once, each with its own PTS.
void expect_pes_as_in_source(const std::string &path, int64_t fromMs, size_t picturesPerWindow) {
  const MediaFacts src = read_media(path);
  const int pid = video_pid(src);
  ASSERT_GE(pid, 0);
  const std::vector<int64_t> want = pes_pts(read_file(path), pid);
  ASSERT_FALSE(want.empty());
  size_t untimed = 0;
  for (const VideoPacket &p : video_packets(src)) untimed += p.pts == AV_NOPTS_VALUE ? 1 : 0;
  ASSERT_EQ(untimed, want.size()) << "every PES holds two pictures, the second without timestamps";

  std::vector<int64_t> joined;
  for (const RunResult &r : cut_windows(path, fromMs)) {
    const MediaFacts cut = read_media_bytes(r.out);
    const std::vector<int64_t> pes = pes_pts(r.out, video_pid(cut));
    EXPECT_EQ(count_occurrences(r.err, "isVideo: 1;"), static_cast<int>(pes.size())) << "one trace line per PES";
    if (picturesPerWindow > 0) {
      EXPECT_EQ(video_packets(cut).size(), picturesPerWindow) << "the parser finds every picture again";
    }
    joined.insert(joined.end(), pes.begin(), pes.end());
  }
  ASSERT_EQ(joined.size(), want.size());
  // The source's PES in decoding order from its first keyframe; the windows write them in that order.
  EXPECT_EQ(joined, want);
}

TEST(CaptureFaults, TwoPicturesOfOnePesStayInOnePes) { expect_pes_as_in_source(media("pairs_in_one_pes.ts"), 10000, 50); }

// The field-coded capture of the shared media, its fields put back into one PES per frame, as
// a broadcast capture carries them, and without the timing SEI from which the demuxer would
// guess the second field's timestamps.
TEST(CaptureFaults, FieldPairsOfARealCaptureStayInOnePes) {
  const std::string capture = TSCARVE_TEST_SOURCE_DIR "/../../shared/media/filetype__fixture-raw.mts";
  if (!std::filesystem::exists(capture)) GTEST_SKIP() << "no shared media";
  const std::string noSei = scratch_path("capture_without_sei.mts");
  const std::string pairs = scratch_path("capture_fields_in_one_pes.mts");
  RunResult strip = run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", capture, "-map", "0",
                                 "-c", "copy", "-bsf:v", "filter_units=remove_types=6", "-copyts", "-muxdelay", "0",
                                 "-muxpreload", "0", noSei});
  ASSERT_EQ(strip.status, 0) << strip.err;
  RunResult merge = run_program({"/usr/bin/python3", TSCARVE_TEST_SOURCE_DIR "/fixtures/pairs_in_one_pes.py", noSei, pairs});
  ASSERT_EQ(merge.status, 0) << merge.err;
  expect_pes_as_in_source(pairs, 0, 0);
}

}  // namespace
