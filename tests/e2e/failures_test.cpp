// Every way an early run ends: its message, its status, and nothing on standard output.
#include "run.h"
#include "common.h"
#include "cutter.h"

#include <gtest/gtest.h>

namespace {

struct FailureCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *last_line;  // what standard error ends with; "" when nothing at all is printed
  bool dump_first;        // the library's text dump comes before it
};

TEST(EarlyEnds, MessagesAndStatuses) {
  const std::string missing = media("no-such-file.mp4");
  const std::vector<FailureCase> cases = {
      {"cut of a missing source", {missing, "0", "1000"}, 255, "No such file or directory", false},
      {"probe of a missing source", {missing}, 255, "avformat_open_input failed", false},
      {"cut of an empty file", {media("empty.mp4"), "0", "1000"}, 255, "Invalid data found when processing input",
       false},
      {"STREAM equal to the stream count", {media("h264_aac.mp4"), "0", "1000", "2"}, 1,
       "Invalid stream index selected", true},
      {"STREAM beyond the stream count", {media("h264_aac.mp4"), "0", "1000", "99", "5"}, 1,
       "Invalid stream index selected", true},
      {"a header the muxer refuses (STREAM names an audio without a sample rate)",
       {media("aac_without_packets.ts"), "0", "1000", "1"}, 255, "Error occurred when opening output file", true},
      {"automatic selection without video or audio", {media("subs.srt"), "0", "1000"}, kSetupCheckFailedStatus,
       "Assertion outContext->nb_streams >= 1 failed at tscarve:263", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_tscarve(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(last_line(r.err), c.last_line);
    EXPECT_EQ(r.err.find("Input #0") != std::string::npos, c.dump_first);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err.find("SEEK TO"), std::string::npos);
  }
}

TEST(EarlyEnds, ProbeOfAMissingSourcePrintsOnlyTheOpenFailure) {
  RunResult r = run_tscarve({media("no-such-file.mp4")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "avformat_open_input failed\n");
}

TEST(EarlyEnds, ASourceThatCannotSeekEndsAfterTheSeekLine) {
  RunOptions from_pipe;
  from_pipe.stdin_path = media("h264_aac.ts");
  // A file on standard input is seekable; a real pipe is not.
  RunResult r = run_program({"/bin/sh", "-c", std::string("cat \"$1\" | \"$2\" pipe:0 4000 1000"), "sh",
                             media("h264_aac.ts"), TSCARVE_BINARY});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("SEEK TO:       4000\nav_seek_frame failed\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST(EarlyEnds, AnOutputThatCannotBeOpenedEndsWithoutAMessage) {
  // In process, so the output channel can be pointed somewhere that cannot be opened.
  AVFormatContext *in = nullptr;
  ASSERT_EQ(avformat_open_input(&in, media("h264_aac.mp4").c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  testing::internal::CaptureStderr();
  int status = cut_source(in, CutRequest{0, 1000, -1, 0}, "/nonexistent-dir/out.ts");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err.find("SEEK TO"), std::string::npos);
}

}  // namespace
