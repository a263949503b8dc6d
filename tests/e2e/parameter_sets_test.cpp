// A segment must start decodable on its own: parameter sets before the first slice.
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<uint8_t> &d, bool hevc) {
  std::vector<int> types;
  // The bound keeps d[i + 3], the header byte, inside the buffer, so a start code that ends the
  // data adds no type. A four-byte start code matches too, one byte later, on its last three
  // bytes.
  for (size_t i = 0; i + 3 < d.size(); i++) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      // HEVC keeps the type in the six bits below the top one, H.264 in the low five: 0x42 gives
      // 33 and 0x67 gives 7, both an SPS.
      types.push_back(hevc ? (d[i + 3] >> 1) & 0x3f : d[i + 3] & 0x1f);
      // With the loop's own step, the scan goes on at the header byte.
      i += 2;
    }
  }
  return types;
}

// In HEVC the types below 32 are the slice range; in H.264 types 1 to 5 carry slices or their
// partitions.
bool is_slice(int type, bool hevc) { return hevc ? type < 32 : (type >= 1 && type <= 5); }

// Index of the first slice, and whether every needed parameter set comes before it.
bool parameter_sets_before_first_slice(const std::vector<int> &types, bool hevc) {
  // H.264 has no VPS, so that condition starts out met.
  bool vps = !hevc, sps = false, pps = false;
  for (int t : types) {
    // The first slice settles the answer: a set that follows it comes too late to count.
    if (is_slice(t, hevc)) return vps && sps && pps;
    vps |= hevc && t == 32;
    sps |= t == (hevc ? 33 : 7);
    pps |= t == (hevc ? 34 : 8);
  }
  // Without a slice there is nothing to decode, so sets alone do not pass.
  return false;
}

TEST(ParameterSets, EveryOpenGopWindowStartsWithThem) {
  for (const char *fixture : {"open_gop.mp4", "open_gop.mkv", "open_gop_hevc.mp4"}) {
    const bool hevc = std::string(fixture).find("hevc") != std::string::npos;
    for (int k = 0; k * 4000 < 12000; k++) {
      SCOPED_TRACE(std::string(fixture) + " window " + std::to_string(k));
      const std::string segment = scratch_path("open_gop_segment.ts");
      RunOptions to_file;
      to_file.stdout_path = segment;
      RunResult r = run_tscarve({media(fixture), std::to_string(k * 4000), "4000"}, to_file);
      ASSERT_EQ(r.status, 0);
      MediaFacts cut = read_media(segment, true);
      const StreamFacts *video = cut.first_of_type(AVMEDIA_TYPE_VIDEO);
      ASSERT_NE(video, nullptr);
      std::vector<PacketFacts> packets = cut.of_stream(video->index);
      ASSERT_FALSE(packets.empty());
      EXPECT_TRUE(parameter_sets_before_first_slice(nal_types(packets[0].data, hevc), hevc));

      // Decoded alone, nothing is missing; leading pictures that lean on the previous group
      // may be dropped, never a frame from the opening keyframe on.
      RunResult decode = run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", segment, "-map", "0:v", "-f",
                                      "framemd5", "-"});
      EXPECT_EQ(decode.err.find("non-existing PPS"), std::string::npos) << decode.err;
      EXPECT_EQ(decode.err.find("PPS id out of range"), std::string::npos) << decode.err;
      EXPECT_EQ(decode.err.find("no frame!"), std::string::npos) << decode.err;
      int from_key = 0;
      // Packets come in decoding order, so leading pictures follow the key but have a lower pts:
      // 100, 60, 80, 140 counts 2.
      for (const auto &p : packets) from_key += p.pts >= packets[0].pts;
      int decoded = 0;
      // framemd5 writes one line per decoded frame, besides header lines that start with '#'.
      for (const auto &line : split_lines(decode.out)) decoded += !line.empty() && line[0] != '#';
      // Not an equality, since the decoder may also output some leading pictures.
      EXPECT_GE(decoded, from_key);
      std::remove(segment.c_str());
    }
  }
}

TEST(ParameterSets, ClosedGopWindowsAreLeftAsTheFilterMadeThem) {
  for (const char *fixture : {"h264_aac.mp4", "h264_aac.ts", "hevc_aac.mp4"}) {
    SCOPED_TRACE(fixture);
    const bool hevc = std::string(fixture).find("hevc") != std::string::npos;
    RunResult r = run_tscarve({media(fixture), "4000", "2000"});
    ASSERT_EQ(r.status, 0);
    MediaFacts cut = read_media_bytes(r.out, true);
    const StreamFacts *video = cut.first_of_type(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    std::vector<int> types = nal_types(cut.of_stream(video->index).at(0).data, hevc);
    EXPECT_TRUE(parameter_sets_before_first_slice(types, hevc));
    // The check above would also pass with repeated sets; counting the SPS catches a second one.
    EXPECT_EQ(std::count(types.begin(), types.end(), hevc ? 33 : 7), 1) << "no second copy in front";
  }
}

}  // namespace
