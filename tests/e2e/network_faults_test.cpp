// Sources served over HTTP on 127.0.0.1, well and badly, by tests/e2e/fault_server.py.
#include "common.h"
#include "hostile_support.h"

namespace {

// A source read over HTTP (byte ranges for the MP4's index at its end) is cut to the same TS as
// the file; so is one that arrives in small pieces with pauses.
TEST(NetworkFaults, ServedSourceCutsLikeTheFile) {
  struct Case {
    const char *mode, *source, *startMs, *durationMs;
  };
  const Case cases[] = {
      {"serve", "h264_aac.mp4", "4000", "4000"},
      {"serve", "h264_aac.ts", "4000", "4000"},
      {"serve", "tx_ac3.mkv", "2000", "4000"},
      {"trickle", "h264_aac.ts", "0", "2000"},
      {"trickle", "h264_aac.mp4", "2000", "2000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.source);
    FaultServer server({c.mode, "--file", media(c.source)});
    RunResult net = run_tscarve({server.url(c.source), c.startMs, c.durationMs});
    RunResult file = run_tscarve({media(c.source), c.startMs, c.durationMs});
    expect_orderly_end(net);
    EXPECT_EQ(net.status, 0);
    EXPECT_EQ(count_occurrences(net.err, "FINISHED RANGE:"), 1);
    ASSERT_FALSE(file.out.empty());
    EXPECT_TRUE(net.out == file.out) << net.out.size() << " bytes over HTTP, " << file.out.size() << " from the file";
  }
  FaultServer server({"serve", "--file", media("h264_aac.mp4")});
  run_tscarve({server.url("h264_aac.mp4"), "0", "1000"});
  EXPECT_NE(server.log().find("GET bytes=2"), std::string::npos) << "the index was not fetched by range: " << server.log();
}

// The connection closes in the middle of the body: a read error for the pump, which ends early
// with the trailer after what it had; for an MP4 whose index lies past the break, a failed open.
TEST(NetworkFaults, ConnectionClosedHalfway) {
  FaultServer ts({"close-halfway", "--file", media("h264_aac.ts")});
  RunResult r = run_tscarve({ts.url("h264_aac.ts"), "0", "30000"});
  expect_orderly_end(r);
  EXPECT_EQ(r.status, kEndedEarlyStatus);
  EXPECT_EQ(last_line(r.err).rfind("cut ended early: reading the source failed (", 0), 0u) << last_line(r.err);
  EXPECT_EQ(r.err.find("FINISHED RANGE:"), std::string::npos);
  EXPECT_EQ(r.err.find("write_packet:"), std::string::npos);
  expect_readable_ts(r.out);
  MediaFacts cut = read_media_bytes(r.out);
  const StreamFacts *video = cut.first_of_type(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  std::vector<PacketFacts> packets = cut.of_stream(video->index);
  ASSERT_GT(packets.size(), 100u);  // about half of 30 s at 25 frames per second
  EXPECT_LT(packets.size(), 600u);

  FaultServer mp4({"close-halfway", "--file", media("h264_aac.mp4")});
  RunResult open = run_tscarve({mp4.url("h264_aac.mp4"), "0", "4000"});
  expect_orderly_end(open);
  EXPECT_EQ(open.status, 255);
  EXPECT_NE(open.err.find("avformat_open_input failed\n"), std::string::npos);
  EXPECT_TRUE(open.out.empty());
}

// A server that sends half of an MP4 (index in front) and then keeps the connection open in
// silence, in the middle of the window: the open time-out (DUR 0: ten seconds) also bounds
// each read, and the pump ends early with the trailer after what it had.
TEST(NetworkFaults, StalledBodyEndsAtTheTimeOut) {
  FaultServer server({"stall", "--file", media("faststart.mp4")});
  RunResult r = run_tscarve({server.url("faststart.mp4"), "13000", "0"}, RunOptions{.timeout_seconds = 60});
  expect_orderly_end(r);
  EXPECT_EQ(r.status, kEndedEarlyStatus);
  EXPECT_EQ(last_line(r.err), "cut ended early: the source stalled past the time-out");
  EXPECT_EQ(r.err.find("FINISHED RANGE:"), std::string::npos);
  expect_readable_ts(r.out);
  EXPECT_GT(count_occurrences(r.err, "write frame"), 0);
}

// Every connection past the middle of a TS stalls: probing its end and seeking would wait out the
// time-out once per reconnection (three minutes for DUR 0). Each step gets the time-out once.
TEST(NetworkFaults, StallOnEveryReconnectionStaysWithinTheTimeOutPerStep) {
  FaultServer server({"stall", "--file", media("h264_aac.ts")});
  RunResult r = run_tscarve({server.url("h264_aac.ts"), "20000", "0"}, RunOptions{.timeout_seconds = 45});
  expect_orderly_end(r);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(last_line(r.err), "av_seek_frame failed");
  EXPECT_TRUE(r.out.empty());
}

// Playlist mode over HTTP gives the file's playlist: an MP4 with its index at the end, whose
// sample table is read through a second connection; a TS served slowly (about 12 s), which takes
// longer than the ten-second time-out in all while each packet comes well within it.
TEST(NetworkFaults, ServedPlaylistIsTheFilesPlaylist) {
  struct Case {
    std::vector<std::string> server;
    const char *source;
  } cases[] = {
      {{"serve"}, "h264_aac.mp4"},
      {{"trickle", "--pause", "0.005"}, "h264_aac.ts"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.server[0]) + " " + c.source);
    std::vector<std::string> args = c.server;
    args.insert(args.end(), {"--file", media(c.source)});
    FaultServer server(args);
    RunResult net = run_tscarve({"--playlist", server.url(c.source), "4000"}, RunOptions{.timeout_seconds = 60});
    RunResult file = run_tscarve({"--playlist", media(c.source), "4000"});
    expect_orderly_end(net);
    EXPECT_EQ(net.status, 0) << net.err;
    ASSERT_FALSE(file.out.empty());
    EXPECT_EQ(net.out, file.out);
  }
}

// Accepted and never answered: the open fails once the time-out of DUR + 10 s has passed. The
// library's own read time-out and the stall deadline share that length, so either may name it.
TEST(NetworkFaults, ServerThatNeverAnswers) {
  FaultServer server({"never-answer"});
  RunResult r = run_tscarve({server.url("source.ts"), "0", "0"}, RunOptions{.timeout_seconds = 60});
  expect_orderly_end(r);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.err.ends_with("avformat_open_input failed\nImmediate exit requested\n") ||
              r.err.ends_with("avformat_open_input failed\nConnection timed out\n"))
      << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(server.log().find("connection"), std::string::npos);
}

TEST(NetworkFaults, HttpErrorsFailTheOpen) {
  const std::pair<const char *, const char *> cases[] = {{"403", "Server returned 403 Forbidden (access denied)"},
                                                         {"404", "Server returned 404 Not Found"},
                                                         {"500", "Server returned 5XX Server Error reply"},
                                                         {"503", "Server returned 5XX Server Error reply"}};
  for (const auto &[status, reason] : cases) {
    SCOPED_TRACE(status);
    FaultServer server({"http-error", "--status", status});
    RunResult probe = run_tscarve({server.url("source.mp4")});
    expect_orderly_end(probe);
    EXPECT_EQ(probe.status, 255);
    EXPECT_EQ(probe.err, "avformat_open_input failed\n");
    RunResult cut = run_tscarve({server.url("source.mp4"), "0", "2000"});
    expect_orderly_end(cut);
    EXPECT_EQ(cut.status, 255);
    EXPECT_TRUE(cut.err.ends_with(std::string("avformat_open_input failed\n") + reason + "\n")) << cut.err;
    EXPECT_TRUE(cut.out.empty());
    EXPECT_NE(server.log().find("GET"), std::string::npos);
  }
}

}  // namespace
