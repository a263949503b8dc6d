// Standard output that cannot take the TS or the init segment: full, closed, or a pipe the parent
// stops reading.
#include "common.h"
#include "hostile_support.h"

#include <unistd.h>

namespace {

struct Source {
  const char *name;
  const char *durationMs;
};
// A copy cut, one that transcodes the audio and one that transcodes the video, each long enough
// to fill the muxer's buffer many times.
const Source kSources[] = {{"h264_aac.mp4", "30000"}, {"tx_ac3.mkv", "10000"}, {"vt_vp9.webm", "8000"}};

// A standard output that refuses to be written, and the reason the library gives.
struct StdoutFault {
  RunOptions options;
  const char *error;
};
const StdoutFault kStdoutFaults[] = {
    {RunOptions{.stdout_path = "/dev/full"}, "No space left on device"},
    {RunOptions{.close_stdout = true}, "Bad file descriptor"},
};

// One "write_packet" line, then teardown and the status of a cut that ended early.
TEST(OutputFaults, FullAndClosedStandardOutput) {
  for (const Source &source : kSources) {
    for (const StdoutFault &c : kStdoutFaults) {
      SCOPED_TRACE(std::string(source.name) + " " + c.error);
      RunResult r = run_tscarve({media(source.name), "0", source.durationMs}, c.options);
      expect_orderly_end(r);
      EXPECT_EQ(r.status, kEndedEarlyStatus);
      EXPECT_EQ(last_line(r.err), "cut ended early: a packet could not be written");
      expect_one_failed_write(r.err, c.error);
      EXPECT_EQ(r.err.find("FINISHED RANGE:"), std::string::npos);
    }
  }
}

// The init segment goes out whole in one write; an output that refuses it ends the run as a cut's
// failed write does, with the library's reason.
TEST(OutputFaults, InitSegmentToAFullOrClosedStandardOutput) {
  for (const char *name : {"h264_aac.mp4", "tx_ac3.mkv"}) {
    for (const StdoutFault &c : kStdoutFaults) {
      SCOPED_TRACE(std::string(name) + " " + c.error);
      RunResult r = run_tscarve({"--init", media(name)}, c.options);
      expect_orderly_end(r);
      EXPECT_EQ(r.status, kEndedEarlyStatus);
      EXPECT_EQ(last_line(r.err), std::string("init segment not written: ") + c.error);
      EXPECT_EQ(r.err.find("Error occurred when opening output file"), std::string::npos);
    }
  }
}

// With standard output closed, a network source must not take its place: the TS would go
// into the connection to the server.
TEST(OutputFaults, ClosedStandardOutputWithANetworkSource) {
  FaultServer server({"serve", "--file", media("h264_aac.ts")});
  RunResult r = run_tscarve({server.url("h264_aac.ts"), "0", "30000"}, RunOptions{.close_stdout = true});
  expect_orderly_end(r);
  EXPECT_EQ(r.status, kEndedEarlyStatus);
  EXPECT_EQ(count_occurrences(r.err, "write_packet: Bad file descriptor\n"), 1);
}

// The parent reads a little, then closes its end: the tool ends at once, by SIGPIPE or, when
// SIGPIPE is ignored, through the write error and teardown; it never finishes the window or
// hangs.
TEST(OutputFaults, ReaderClosesThePipeMidRun) {
  for (const Source &source : kSources) {
    RunResult whole = run_tscarve({media(source.name), "0", source.durationMs});
    ASSERT_EQ(whole.status, 0);
    const int allPackets = count_occurrences(whole.err, "write frame");
    ASSERT_GT(whole.out.size(), 1000000u);
    for (bool ignoreSigpipe : {false, true}) {
      SCOPED_TRACE(std::string(source.name) + (ignoreSigpipe ? ", SIGPIPE ignored" : ", SIGPIPE default"));
      Child child = start_child({TSCARVE_BINARY, media(source.name), "0", source.durationMs},
                                RunOptions{.ignore_sigpipe = ignoreSigpipe});
      std::string out, err;
      // Read stderr as well, so the child never blocks on it.
      while (out.size() < 100000) {
        bool outOpen = read_some(child.out, out, 10);
        read_some(child.err, err, 0);
        if (!outOpen) break;
      }
      ASSERT_GE(out.size(), 100000u);
      close(child.out);
      child.out = -1;
      RunResult r = wait_child(child, 60, out, err);
      EXPECT_FALSE(r.timed_out);
      EXPECT_LT(count_occurrences(r.err, "write frame"), allPackets);
      EXPECT_EQ(r.err.find("FINISHED RANGE:"), std::string::npos);
      if (ignoreSigpipe) {
        EXPECT_EQ(r.status, kEndedEarlyStatus);
        EXPECT_EQ(r.signal, 0);
        expect_one_failed_write(r.err, "Broken pipe");
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos);
      } else {
        EXPECT_EQ(r.signal, SIGPIPE);
      }
    }
  }
}

// A parent that stops reading for longer than the time-out (DUR 0: ten seconds) holds the
// writes; that is no stalled source, and the cut goes on once it reads again.
TEST(OutputFaults, SlowReaderIsNoStalledSource) {
  RunResult alone = run_tscarve({media("h264_aac.mp4"), "4000", "0"});
  ASSERT_EQ(alone.status, 0);
  ASSERT_GT(alone.out.size(), 200000u) << "more than a pipe holds, so the writes block";
  RunResult r = run_program({"/bin/bash", "-c", "set -o pipefail; \"$1\" \"$2\" 4000 0 | { sleep 12; cat; }", "bash",
                             TSCARVE_BINARY, media("h264_aac.mp4")},
                            RunOptions{.timeout_seconds = 60});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_occurrences(r.err, "FINISHED RANGE:"), 1);
  EXPECT_TRUE(r.out == alone.out);
}

}  // namespace
