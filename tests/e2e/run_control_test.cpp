// Run control from outside: the arguments, the time-out's bounds and the exit statuses.
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

namespace {

// DUR -9999 made the bound of each step a millisecond, so a local file could not even read its
// stream information. The window itself stays what DUR says: at least one group of pictures.
TEST(RunControl, NegativeDurationStillCutsALocalFile) {
  const RunResult r = run_tscarve({media("h264_aac.ts"), "4000", "-9999"});
  EXPECT_EQ(r.status, 0) << r.err;
  const MediaFacts cut = read_media_bytes(r.out);
  ASSERT_TRUE(cut.opened);
  const StreamFacts *video = cut.first_of_type(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_FALSE(cut.of_stream(video->index).empty());
}

}  // namespace

namespace {

// A cut's caller learns why the open failed; probe mode keeps its single line.
TEST(RunControl, OpenFailureNamesTheReasonInCutMode) {
  const std::string missing = scratch_path("no-such-source.mp4");
  const RunResult cut = run_tscarve({missing, "0", "1000"});
  EXPECT_EQ(cut.status, 255);
  EXPECT_EQ(cut.err, "avformat_open_input failed\nNo such file or directory\n");
  EXPECT_TRUE(cut.out.empty());
  const RunResult probe = run_tscarve({missing});
  EXPECT_EQ(probe.status, 255);
  EXPECT_EQ(probe.err, "avformat_open_input failed\n");
}

TEST(RunControl, HelpAndVersionGoToStandardOutput) {
  for (const char *flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const RunResult r = run_tscarve({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" MRI "), std::string::npos);
    EXPECT_NE(lines[1].find(" MRI DTS DUR [STREAM [OFFSET]] "), std::string::npos);
    // One line for each argument.
    for (const char *argument : {"  MRI ", "  DTS ", "  DUR ", "  STREAM ", "  OFFSET ", "  --video MODE "})
      EXPECT_EQ(count_occurrences(r.out, std::string("\n") + argument), 1) << argument;
  }

  const RunResult version = run_tscarve({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.err.empty()) << version.err;
  const std::vector<std::string> lines = split_lines(version.out);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("tscarve ")) << lines[0];
  EXPECT_TRUE(lines[1].find("static build") != std::string::npos || lines[1].find("shared libraries") != std::string::npos)
      << lines[1];
  // The versions of the libraries the process runs on, as the library itself reports them.
  const unsigned format = avformat_version();
  EXPECT_EQ(lines[2], "libavformat " + std::to_string(AV_VERSION_MAJOR(format)) + "." +
                          std::to_string(AV_VERSION_MINOR(format)) + "." + std::to_string(AV_VERSION_MICRO(format)));
  EXPECT_TRUE(lines[3].starts_with("libavcodec "));
  EXPECT_TRUE(lines[4].starts_with("libavutil "));
  EXPECT_TRUE(lines[5].starts_with("libswresample "));
}

// Every form that --help shows is accepted as shown, each option of it given.
TEST(RunControl, HelpShowsEachModesOptions) {
  const std::string help = run_tscarve({"--help"}).out;
  const std::string path = media("h264_aac.mp4");
  struct Form {
    std::string shown;
    std::vector<std::string> args;
  } forms[] = {
      {"[--format F] [--video MODE] MRI DTS DUR [STREAM [OFFSET]]",
       {"--format", "fmp4", "--video", "h264", path, "0", "2000", "-1", "10000"}},
      {"[--format F] [--video MODE] --playlist MRI TARGET_MS [STREAM]",
       {"--format", "fmp4", "--video", "h264", "--playlist", path, "2000", "0"}},
      {"[--format F] [--video MODE] --master MRI TARGET_MS", {"--format", "fmp4", "--video", "h264", "--master", path, "2000"}},
      {"--init [--format fmp4] [--video MODE] MRI [STREAM]", {"--init", "--format", "fmp4", "--video", "h264", path, "0"}},
  };
  for (const Form &f : forms) {
    SCOPED_TRACE(f.shown);
    EXPECT_NE(help.find(std::string(TSCARVE_BINARY " ") + f.shown + "  "), std::string::npos) << help;
    const RunResult r = run_tscarve(f.args);
    EXPECT_EQ(r.status, 0) << last_line(r.err);
    EXPECT_FALSE(r.out.empty());
  }
}

// Only a flag alone is one; any other wrong count keeps the usage line.
TEST(RunControl, UsageLineForAWrongArgumentCountStays) {
  const RunResult r = run_tscarve({"--help", "0"});
  EXPECT_EQ(r.status, 254);
  EXPECT_TRUE(r.err.starts_with("usage: ")) << r.err;
  EXPECT_NE(r.err.find(" MRI [DTS DUR STREAM OFFSET]\n"), std::string::npos);
}

// Options come before MRI in any order; a bad value or a count that does not fit the mode is a
// usage error, before the source is opened.
TEST(RunControl, OptionsBeforeTheSource) {
  const std::string missing = "/nonexistent/source.mp4";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string usage = std::string("usage: ") + TSCARVE_BINARY + " MRI [DTS DUR STREAM OFFSET]\n";
  const std::string opened = "avformat_open_input failed\nNo such file or directory\n";
  const std::vector<Case> cases = {
      {{"--video", "h264", missing, "0", "1000"}, 255, opened},
      {{"--video", "copy", "--playlist", missing, "4000"}, 255, opened},
      {{"--playlist", "--video", "auto", missing, "4000"}, 255, opened},
      {{"--video", "vp9", missing, "0", "1000"}, 254, "--video takes auto, h264 or copy\n"},
      {{missing, "0", "1000", "--video"}, 255, opened},  // after MRI it is no option
      {{"--video"}, 254, "--video takes auto, h264 or copy\n"},
      {{"--playlist", missing, "4000", "1"}, 255, opened},  // a rendition's playlist
      {{"--playlist", missing, "4000", "1", "2"}, 254, usage},
      {{"--video", "copy", "--master", missing, "4000"}, 255, opened},
      {{"--master", missing, "4000", "1"}, 254, usage},
      {{"--video", "h264", "--playlist", missing}, 254, usage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run_tscarve(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
