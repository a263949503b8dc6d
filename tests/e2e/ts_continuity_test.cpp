// Consecutive segments, each cut by its own run, read as one stream: PAT and PMT open every
// segment, no continuity counter breaks at a join, and the packets that end each PID at 15 add
// no byte to any frame.
#include "run.h"
#include "ts_bytes.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Copied AAC from TS and MP4; AAC made from AC-3 in Matroska. Each whole, on the grid k x 4000.
struct Source {
  const char *name;
  int windows;
};
const Source kSources[] = {{"h264_aac.ts", 8}, {"h264_aac.mp4", 8}, {"tx_ac3.mkv", 3}};
constexpr int kWindowMs = 4000;

std::vector<std::string> cut_segments(const Source &source) {
  std::vector<std::string> segments;
  for (int k = 0; k < source.windows; k++) {
    RunResult r =
        run_tscarve({media(source.name), std::to_string(k * kWindowMs), std::to_string(kWindowMs), "-1", "10000"});
    EXPECT_EQ(r.status, 0) << source.name << " window " << k << "\n" << r.err;
    segments.push_back(r.out);
  }
  return segments;
}

int table_id(const uint8_t *packet) {
  const TsHeader h = ts_header(packet);
  if (!h.unitStart || h.payloadOffset + 1 >= 188) return -1;
  return packet[h.payloadOffset + 1 + packet[h.payloadOffset]];
}

// The PMT PID of the PAT's first program other than 0.
int pmt_pid(const uint8_t *pat) {
  const TsHeader h = ts_header(pat);
  const uint8_t *s = pat + h.payloadOffset + 1 + pat[h.payloadOffset];
  const int length = ((s[1] & 0x0f) << 8) | s[2];
  for (const uint8_t *e = s + 8; e + 4 <= s + 3 + length - 4; e += 4)
    if ((e[0] << 8 | e[1]) != 0) return ((e[2] & 0x1f) << 8) | e[3];
  return -1;
}

TEST(TsContinuity, EverySegmentOpensWithPatAndPmtAndEndsEachPidAtFifteen) {
  for (const Source &source : kSources) {
    std::vector<std::string> segments = cut_segments(source);
    for (size_t k = 0; k < segments.size(); k++) {
      SCOPED_TRACE(std::string(source.name) + " window " + std::to_string(k));
      const std::string &ts = segments[k];
      ASSERT_TRUE(ts_aligned(ts));
      ASSERT_GE(ts_packet_count(ts), 3u);
      const uint8_t *first = ts_packet(ts, 0);
      const uint8_t *second = ts_packet(ts, 1);
      EXPECT_EQ(ts_header(first).pid, 0);
      EXPECT_EQ(table_id(first), 0x00);
      EXPECT_EQ(ts_header(second).pid, pmt_pid(first));
      EXPECT_EQ(table_id(second), 0x02);
      EXPECT_TRUE(ts_continuity_breaks(ts).empty());

      // Each PID from 0 to 15, so that any segment may follow any other.
      std::vector<int> firstCc(8192, -1), lastCc(8192, -1);
      for (size_t i = 0; i < ts_packet_count(ts); i++) {
        const TsHeader h = ts_header(ts_packet(ts, i));
        if (h.payload && firstCc[h.pid] < 0) firstCc[h.pid] = h.cc;
        lastCc[h.pid] = h.cc;
      }
      for (int pid = 0; pid < 8192; pid++) {
        if (lastCc[pid] < 0) continue;
        EXPECT_EQ(firstCc[pid], 0) << "PID " << pid;
        EXPECT_EQ(lastCc[pid], 15) << "PID " << pid;
      }

      // No PES after the last picture: a player's demuxer that completes the last frame at the
      // end of a segment (hls.js) would otherwise carry it over into the next one.
      const MediaFacts read = read_media_bytes(ts);
      const StreamFacts *video = read.first_of_type(AVMEDIA_TYPE_VIDEO);
      ASSERT_NE(video, nullptr);
      int videoPes = 0;
      for (size_t i = 0; i < ts_packet_count(ts); i++) {
        const TsHeader h = ts_header(ts_packet(ts, i));
        videoPes += h.pid == video->id && h.unitStart;
      }
      EXPECT_EQ(static_cast<size_t>(videoPes), read.of_stream(video->index).size());

    }
  }
}

// The packets that end each PID at 15 add no byte to any frame: cut from a TS, every frame the
// library reads from a segment is the source's, byte for byte (timestamps moved by OFFSET).
TEST(TsContinuity, EveryFrameKeepsTheSourceBytes) {
  const MediaFacts source = read_media(media("h264_aac.ts"), true);
  ASSERT_TRUE(source.opened);
  std::map<std::pair<int, int64_t>, const PacketFacts *> byTime;
  for (const PacketFacts &p : source.packets) byTime[{p.stream, p.pts}] = &p;
  size_t compared = 0;
  for (const std::string &ts : cut_segments(kSources[0])) {
    const MediaFacts cut = read_media_bytes(ts, true);
    ASSERT_TRUE(cut.opened);
    for (const PacketFacts &p : cut.packets) {
      auto it = byTime.find({p.stream, p.pts - 10000 * 90});
      ASSERT_NE(it, byTime.end()) << "stream " << p.stream << " pts " << p.pts;
      EXPECT_TRUE(p.data == it->second->data) << "stream " << p.stream << " pts " << p.pts << ": " << p.data.size()
                                              << " bytes for " << it->second->data.size();
      compared++;
    }
  }
  EXPECT_GT(compared, source.packets.size() / 2);
}

TEST(TsContinuity, ConsecutiveSegmentsReadAsOneStream) {
  for (const Source &source : kSources) {
    SCOPED_TRACE(source.name);
    std::vector<std::string> segments = cut_segments(source);
    std::string joined;
    size_t packets = 0;
    for (const std::string &ts : segments) {
      joined += ts;
      packets += read_media_bytes(ts).packets.size();
    }
    const std::vector<std::string> breaks = ts_continuity_breaks(joined);
    EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks, the first: " << breaks.front();

    // A break would mark the frame it cuts into as corrupt (ffmpeg: "Packet corrupt").
    MediaFacts stream = read_media_bytes(joined);
    ASSERT_TRUE(stream.opened);
    EXPECT_EQ(stream.packets.size(), packets) << "every frame of every segment, once";
    int corrupt = 0;
    for (const PacketFacts &p : stream.packets) corrupt += (p.flags & AV_PKT_FLAG_CORRUPT) != 0;
    EXPECT_EQ(corrupt, 0);
  }
}

// The ffmpeg program and GStreamer as HLS clients of a playlist of the segments.
TEST(TsContinuity, HlsClientsSeeNoBrokenJoin) {
  const bool haveGstreamer = system("command -v gst-launch-1.0 >/dev/null 2>&1") == 0;
  for (const Source &source : kSources) {
    SCOPED_TRACE(source.name);
    std::vector<std::string> segments = cut_segments(source);
    const std::string stem = scratch_path(std::string("joins_") + source.name);
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:8\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (size_t k = 0; k < segments.size(); k++) {
      const std::string path = stem + "_" + std::to_string(k) + ".ts";
      write_file(path, segments[k]);
      playlist += "#EXTINF:4.0,\n" + path.substr(path.rfind('/') + 1) + "\n";
    }
    playlist += "#EXT-X-ENDLIST\n";
    const std::string index = stem + ".m3u8";
    write_file(index, playlist);

    RunResult ff = run_program({"/usr/bin/env", "ffmpeg", "-hide_banner", "-nostdin", "-v", "warning", "-i", index, "-map", "0",
                                "-c", "copy", "-f", "mpegts", "-y", "/dev/null"});
    EXPECT_EQ(ff.status, 0) << ff.err;
    for (const std::string &line : split_lines(ff.err))
      EXPECT_FALSE(holds_any_word(line, {"corrupt", "continuity", "pes packet size mismatch"})) << line;

    if (haveGstreamer) {
      RunResult gst = run_program({"/usr/bin/env", "GST_DEBUG=2", "GST_DEBUG_NO_COLOR=1", "gst-launch-1.0", "playbin",
                                   "uri=file://" + index, "video-sink=fakesink", "audio-sink=fakesink"});
      EXPECT_EQ(gst.status, 0) << gst.err;
      EXPECT_NE(gst.out.find("Got EOS"), std::string::npos) << gst.out;
      for (const std::string &line : split_lines(gst.out + gst.err))
        EXPECT_FALSE(holds_any_word(line, {"discontinu", "mismatch", "corrupt"})) << line;
    } else {
      printf("no gst-launch-1.0 on PATH (scripts/deps.sh installs it): GStreamer not tried\n");
    }
    for (size_t k = 0; k < segments.size(); k++) unlink((stem + "_" + std::to_string(k) + ".ts").c_str());
    unlink(index.c_str());
  }
}

}  // namespace
