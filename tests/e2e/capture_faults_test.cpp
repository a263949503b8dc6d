// What broadcast captures do to a TS: PES headers whose timestamps bit errors damaged.
#include "common.h"
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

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
}

}  // namespace
