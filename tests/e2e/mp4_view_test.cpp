// A cut of a long MP4 reads it through a view whose tables list only the samples near the window
// (src/mp4_tables.h). What it writes and prints must be what the library's whole index gives:
// each case runs both ways (TSCARVE_MP4_TABLES=0 keeps the whole index) and compares.
#include "hostile_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string kSharedMedia = TSCARVE_TEST_SOURCE_DIR "/../../shared/media";

RunResult run_with(const char *tables, const std::vector<std::string> &args) {
  setenv("TSCARVE_MP4_TABLES", tables, 1);
  RunResult r = run_tscarve(args);
  unsetenv("TSCARVE_MP4_TABLES");
  return r;
}

// The library prints the addresses of its contexts in some lines: each "0x" and the hex digits
// after it become "0x".
std::string without_addresses(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    out += text[i];
    if (text[i] == '0' && i + 1 < text.size() && text[i + 1] == 'x') {
      out += 'x';
      i += 2;
      while (i < text.size() && isxdigit(static_cast<unsigned char>(text[i]))) i++;
      i--;
    }
  }
  return out;
}

// Runs `args` both ways. `viewed`: the cut takes the view; otherwise it must say it cannot when
// the view is required, and read the source as before when it is not.
void expect_same_both_ways(const std::vector<std::string> &args, bool viewed) {
  const RunResult whole = run_with("0", args);
  const RunResult through = run_with(viewed ? "require" : "1", args);
  EXPECT_EQ(through.status, whole.status);
  EXPECT_TRUE(through.out == whole.out) << through.out.size() << " bytes through the view, " << whole.out.size()
                                        << " with the whole index";
  // The first line that differs, not pages of trace lines.
  const std::vector<std::string> a = split_lines(without_addresses(through.err));
  const std::vector<std::string> b = split_lines(without_addresses(whole.err));
  size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) same++;
  EXPECT_TRUE(same == a.size() && same == b.size())
      << "line " << same + 1 << ": \"" << (same < a.size() ? a[same] : "") << "\" through the view, \""
      << (same < b.size() ? b[same] : "") << "\" with the whole index";
  if (!viewed) {
    const RunResult required = run_with("require", args);
    EXPECT_EQ(required.status, 3);
    EXPECT_EQ(last_line(required.err), "the MP4 view was not taken");
  }
}

TEST(Mp4View, CutsAsTheWholeIndexDoes) {
  struct Source {
    const char *name;
    bool viewed;
  };
  // HEVC as the ffmpeg program writes it carries sample dependencies (sdtp), which the view does
  // not rewrite: it is read as before.
  const Source sources[] = {{"long_h264_aac.mp4", true},     {"long_faststart.mp4", true},
                            {"long_negative_cts.mp4", true}, {"long_gop8.mp4", true},
                            {"long_audio_only.m4a", true},   {"long_hevc_aac.mp4", false}};
  // Windows at the start, in the middle (on and off a keyframe), near and past the end, before
  // the first keyframe, long, with a stream or an offset, transcoded.
  const std::vector<std::vector<std::string>> windows = {
      {"0", "4000"},      {"-3000", "4000"},  {"180000", "4000"},        {"181300", "2000"},
      {"355000", "4000"}, {"420000", "4000"}, {"100000", "60000"},       {"200000", "4000", "1"},
      {"200000", "4000", "0", "5000"}};
  for (const Source &s : sources) {
    for (const std::vector<std::string> &w : windows) {
      std::vector<std::string> args{media(s.name)};
      args.insert(args.end(), w.begin(), w.end());
      std::string trace = s.name;
      for (const std::string &a : w) trace += " " + a;
      SCOPED_TRACE(trace);
      expect_same_both_ways(args, s.viewed);
    }
    SCOPED_TRACE(std::string(s.name) + " transcoded, and as fMP4");
    expect_same_both_ways({"--video", "h264", media(s.name), "120000", "2000"}, s.viewed);
    expect_same_both_ways({"--format", "fmp4", media(s.name), "180000", "4000"}, s.viewed);
  }
}

// Short sources keep the whole index: there is nothing to leave out.
TEST(Mp4View, ShortSourcesKeepTheWholeIndex) {
  for (const char *name : {"h264_aac.mp4", "irregular_gop.mp4", "negative_cts.mp4"})
    expect_same_both_ways({media(name), "4000", "4000"}, false);
}

// A source cut short lists samples past its end, which the cut judges from the whole index: it is
// read as before. The index in front, and the media box open to the end of the file (size 0, as
// a recorder leaves it), so that only the chunks' ends tell.
TEST(Mp4View, SourceCutShortKeepsTheWholeIndex) {
  std::string bytes = read_file(media("long_faststart.mp4"));
  bytes.resize(bytes.size() * 3 / 4);
  const size_t mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  ASSERT_GE(mdat, 4u);
  bytes.replace(mdat - 4, 4, std::string(4, '\0'));
  const std::string path = scratch_path("mp4view_cut_short.mp4");
  write_file(path, bytes);
  for (const char *start : {"60000", "330000"}) {
    SCOPED_TRACE(start);
    expect_same_both_ways({path, start, "4000"}, false);
  }
}

uint32_t be32(const std::string &bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

void put_be32(std::string &bytes, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Composition offsets that span far more than sixteen frames: a sample 100 frames late, fifteen
// on time, one 10 late, then one on time, which the two late ones, 17 and 1 samples back, are
// both later than. The demuxer's delay is 2; the sixteen samples before the last see only one.
// Placed 2 minutes in, where the view's stand-ins are.
TEST(Mp4View, ReorderDelayOfOffsetsFarApart) {
  std::string bytes = read_file(media("long_h264_aac.mp4"));
  const size_t ctts = bytes.find("ctts");
  const size_t stts = bytes.find("stts");
  ASSERT_NE(ctts, std::string::npos);
  ASSERT_NE(stts, std::string::npos);
  ASSERT_EQ(bytes.find("ctts", ctts + 4), std::string::npos) << "one track with composition offsets";
  const uint32_t entries = be32(bytes, ctts + 8);
  const uint32_t delta = be32(bytes, stts + 16);
  uint32_t samples = 0;
  for (uint32_t i = 0; i < entries; i++) samples += be32(bytes, ctts + 12 + 8 * i);
  ASSERT_GT(entries, 5u);
  const uint32_t pattern[][2] = {{3000, 0}, {1, 100 * delta}, {15, 0}, {1, 10 * delta}};
  uint32_t written = 0;
  for (uint32_t i = 0; i < entries; i++) {
    uint32_t count = i < 4 ? pattern[i][0] : 1, offset = i < 4 ? pattern[i][1] : 0;
    if (i + 1 == entries) count = samples - written;
    put_be32(bytes, ctts + 12 + 8 * i, count);
    put_be32(bytes, ctts + 16 + 8 * i, offset);
    written += count;
  }
  const std::string path = scratch_path("mp4view_reorder_far.mp4");
  write_file(path, bytes);
  for (const char *start : {"300000", "122000"}) {
    SCOPED_TRACE(start);
    expect_same_both_ways({path, start, "4000"}, true);
  }
}

// The shared media that take the view: the long file with an 8.3 s GOP and AAC priming.
TEST(Mp4View, SharedMedia) {
  struct stat info;
  if (stat(kSharedMedia.c_str(), &info) != 0) GTEST_SKIP() << kSharedMedia << " is absent";
  const std::string longFile = kSharedMedia + "/androidx__long_1080p_lowbitrate.mp4";
  for (const char *start : {"0", "8000", "180000", "200000", "355000", "370000"}) {
    SCOPED_TRACE(start);
    expect_same_both_ways({longFile, start, "4000"}, true);
  }
  // The other MP4s are short: read as before.
  for (const char *name : {"gstreamer__explosion-large-composition-offset.mp4", "androidx__sample.mp4",
                           "androidx__iibbibb_editlist_videoonly.mp4", "androidx__mv_with_2_top_shots.mp4",
                           "mp4parser__test-pod.m4a",
                           "androidx__sample_with_increasing_timestamps_320w_240h_fragmented.mp4"}) {
    SCOPED_TRACE(name);
    expect_same_both_ways({kSharedMedia + "/" + name, "0", "4000"}, false);
  }
}

// An index at the end of the file, read over HTTP with byte ranges.
TEST(Mp4View, OverHttp) {
  FaultServer server({"serve", "--file", media("long_h264_aac.mp4")});
  for (const char *start : {"0", "180000", "355000"}) {
    SCOPED_TRACE(start);
    expect_same_both_ways({server.url("long_h264_aac.mp4"), start, "4000"}, true);
    const RunResult file = run_tscarve({media("long_h264_aac.mp4"), start, "4000"});
    const RunResult net = run_tscarve({server.url("long_h264_aac.mp4"), start, "4000"});
    EXPECT_TRUE(net.out == file.out);
  }
}

}  // namespace
