// Hostile sources and arguments: each ends with its documented message and status, never with
// a crash, a hang or a TS that cannot be read.
#include "common.h"
#include "hostile_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class Ends {
  open_failed,    // "avformat_open_input failed", 255, nothing on standard output
  cut_to_end,     // the pump ran until the source gave out: status 0, no end report
  cut_finished,   // the window was completed: status 0, end report
  ended_early,    // the cut stopped on the way: status 5, no end report, the cause last
};

struct SourceCase {
  const char *source;
  Ends ends;
  const char *line = nullptr;  // a further line the cut must print
  const char *durationMs = "4000";
};

// Cut mode, the window from 0 ms, probe mode and playlist mode on the same source.
void check_source(const SourceCase &c, const std::string &path) {
  SCOPED_TRACE(c.source);
  RunResult cut = run_tscarve({path, "0", c.durationMs});
  expect_orderly_end(cut);
  RunResult probe = run_tscarve({path});
  expect_orderly_end(probe);
  // A playlist is printed whole or not at all.
  RunResult playlist = run_tscarve({"--playlist", path, "2000"});
  expect_orderly_end(playlist);
  if (playlist.status == 0) {
    EXPECT_TRUE(playlist.out.starts_with("#EXTM3U\n")) << playlist.out;
    EXPECT_TRUE(playlist.out.ends_with("#EXT-X-ENDLIST\n")) << playlist.out;
  } else {
    EXPECT_TRUE(playlist.status == kEmptyWindowStatus || playlist.status == kEndedEarlyStatus || playlist.status == 255)
        << playlist.status << "\n" << playlist.err;
    EXPECT_TRUE(playlist.out.empty());
  }
  if (c.ends == Ends::open_failed) {
    EXPECT_EQ(playlist.status, 255);
    const size_t at = playlist.err.rfind("avformat_open_input failed\n");
    ASSERT_NE(at, std::string::npos) << playlist.err;
    EXPECT_TRUE(cut.err.ends_with(playlist.err.substr(at))) << playlist.err;
  }
  if (c.ends == Ends::open_failed) {
    EXPECT_EQ(cut.status, 255);
    // The open failure, then the library's reason.
    ASSERT_NE(cut.err.rfind("avformat_open_input failed\n"), std::string::npos);
    EXPECT_EQ(cut.err.substr(cut.err.rfind("avformat_open_input failed\n")),
              "avformat_open_input failed\n" + last_line(cut.err) + "\n");
    EXPECT_FALSE(last_line(cut.err).empty());
    EXPECT_TRUE(cut.out.empty());
    EXPECT_EQ(probe.status, 255);
    EXPECT_EQ(probe.err, "avformat_open_input failed\n");
    return;
  }
  EXPECT_EQ(cut.status, c.ends == Ends::ended_early ? kEndedEarlyStatus : 0);
  if (c.ends == Ends::ended_early) {
    EXPECT_EQ(last_line(cut.err).rfind("cut ended early: ", 0), 0u) << last_line(cut.err);
  }
  EXPECT_EQ(count_occurrences(cut.err, "SEEK TO:          0\n"), 1);
  EXPECT_EQ(count_occurrences(cut.err, "FINISHED RANGE:"), c.ends == Ends::cut_finished ? 1 : 0);
  if (c.line) {
    EXPECT_EQ(count_occurrences(cut.err, c.line), 1) << c.line;
  }
  EXPECT_GT(count_occurrences(cut.err, "write frame"), 0);
  expect_readable_ts(cut.out);
  EXPECT_FALSE(cut.out.empty());
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.err.rfind("{\n", 0), 0u);
  EXPECT_TRUE(probe.err.ends_with("}\n"));
}

TEST(HostileInput, DamagedAndMisleadingSources) {
  const SourceCase cases[] = {
      {"empty.mp4", Ends::open_failed},
      {"directory.mp4", Ends::open_failed},
      {"no_such_file.mp4", Ends::open_failed},
      {"random.bin", Ends::open_failed},
      {"text_named.mp4", Ends::open_failed},
      {"corrupt_packets.ts", Ends::cut_finished},
      {"ts_named.mp4", Ends::cut_finished},
      {"mp4_named.ts", Ends::cut_finished},
      // The window runs into the damage, which the start-code filter refuses.
      {"bad_nal_h264_aac.mp4", Ends::ended_early, "applying h264_mp4toannexb failed\n", "30000"},
      {"bad_nal_hevc_aac.mp4", Ends::ended_early, "applying hevc_mp4toannexb failed\n", "30000"},
  };
  for (const SourceCase &c : cases) check_source(c, media(c.source));
}

// The MP4 fixtures keep their index at the end: cut short, they cannot be opened. The TS, the
// MKV and an MP4 with its index in front play up to the cut: 10 % holds less than the window.
// The MP4's last packet is cut short, which the start-code filter refuses: the cut ended early.
TEST(HostileInput, TruncatedSources) {
  const char *indexAtEnd[] = {"h264_aac.mp4", "hevc_aac.mp4", "video_only.mp4", "audio_only.m4a",
                              "two_audio.mp4", "irregular_gop.mp4"};
  for (const char *name : indexAtEnd)
    for (const char *pct : {"10", "50", "90"}) {
      std::string source = std::string("trunc") + pct + "_" + name;
      check_source({source.c_str(), Ends::open_failed}, media(source));
    }
  const SourceCase playable[] = {
      {"trunc10_h264_aac.ts", Ends::cut_to_end},
      {"trunc50_h264_aac.ts", Ends::cut_finished},
      {"trunc90_h264_aac.ts", Ends::cut_finished},
      {"trunc10_with_subtitle.mkv", Ends::cut_to_end},
      {"trunc50_with_subtitle.mkv", Ends::cut_finished},
      {"trunc90_with_subtitle.mkv", Ends::cut_finished},
      {"trunc10_faststart.mp4", Ends::ended_early, "cut ended early: a video packet could not be converted\n"},
      {"trunc50_faststart.mp4", Ends::cut_finished},
      {"trunc90_faststart.mp4", Ends::cut_finished},
  };
  for (const SourceCase &c : playable) check_source(c, media(c.source));
}

TEST(HostileInput, ExtensionsThatLieChangeNothing) {
  EXPECT_EQ(run_tscarve({media("ts_named.mp4"), "4000", "4000"}).out,
            run_tscarve({media("h264_aac.ts"), "4000", "4000"}).out);
  EXPECT_EQ(run_tscarve({media("mp4_named.ts"), "4000", "4000"}).out,
            run_tscarve({media("h264_aac.mp4"), "4000", "4000"}).out);
}

// Numbers are read as strtol reads them and saturate at the ends of the 64-bit range.
TEST(HostileInput, NumbersReadAsTheirLeadingDigits) {
  struct Case {
    std::vector<std::string> given, same_as;
  };
  const Case cases[] = {
      {{"2000abc", "2000xyz"}, {"2000", "2000"}},
      {{" +2000", "\t2000"}, {"2000", "2000"}},
      {{"abc", "def"}, {"0", "0"}},
      {{"2000", "2000", "0x1", "1000ms"}, {"2000", "2000", "0", "1000"}},
      {{"2000", "2000", "-99999999999999999999"}, {"2000", "2000", "-1"}},
      {{"2000", "2000", "-1", "junk"}, {"2000", "2000"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> given{media("h264_aac.mp4")}, same{media("h264_aac.mp4")};
    given.insert(given.end(), c.given.begin(), c.given.end());
    same.insert(same.end(), c.same_as.begin(), c.same_as.end());
    RunResult a = run_tscarve(given), b = run_tscarve(same);
    SCOPED_TRACE(given[1] + " " + given[2]);
    expect_orderly_end(a);
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out);
  }
}

TEST(HostileInput, WindowsOutsideTheSource) {
  struct Case {
    std::vector<std::string> args;
    const char *line;  // the line that shows where the window went
    bool written;      // packets reach the output
    int status = 0;
  };
  const Case cases[] = {
      {{"60000", "2000"}, "SEEK TO:      60000\n", false, kEmptyWindowStatus},
      {{"9223372036854775807", "2000"}, "SEEK TO: 9223372036854775807\n", false, kEmptyWindowStatus},
      {{"99999999999999999999", "2000"}, "SEEK TO: 9223372036854775807\n", false, kEmptyWindowStatus},
      {{"-99999999999999999999", "2000"},
       "TARGET RANGE:   -9223372036854775808 to -9223372036854773808 (2000 ms)\n", true},
      {{"-5000", "2000"}, "FINISHED RANGE:          0 to       2000 (2000 ms)\n", true},
      {{"2000", "-5000"}, "FINISHED RANGE:       2000 to       4000 (2000 ms)\n", true},
      {{"0", "9223372036854775807"}, "SEEK TO:          0\n", true},
      {{"0", "-9223372036854775808"}, "FINISHED RANGE:          0 to       2000 (2000 ms)\n", true},
      {{"2000", "2000", "-1", "-9223372036854775808"}, "FINISHED RANGE:       2000 to       4000", true},
  };
  for (const char *source : {"h264_aac.mp4", "h264_aac.ts"}) {
    for (const Case &c : cases) {
      std::vector<std::string> args{media(source)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(std::string(source) + " " + c.args[0] + " " + c.args[1]);
      RunResult r = run_tscarve(args);
      expect_orderly_end(r);
      EXPECT_EQ(r.status, c.status);
      if (c.status == kEmptyWindowStatus) {
        EXPECT_EQ(last_line(r.err), "empty window: DTS is past the end of the source");
      }
      if (std::string(source) == "h264_aac.mp4") {
        EXPECT_EQ(count_occurrences(r.err, c.line), 1) << c.line;
      }
      EXPECT_EQ(r.err.find("write_packet:"), std::string::npos);
      EXPECT_EQ(count_occurrences(r.err, "write frame") > 0, c.written);
      expect_readable_ts(r.out);
    }
  }
}

// An OFFSET at the top of the range saturates every timestamp; the muxer then refuses the
// repeated value and the cut ends early like any failed write.
TEST(HostileInput, OffsetAtTheEndOfTheRange) {
  for (const char *source : {"h264_aac.mp4", "tx_ac3.mkv"}) {
    RunResult r = run_tscarve({media(source), "2000", "2000", "-1", "9223372036854775807"});
    SCOPED_TRACE(source);
    expect_orderly_end(r);
    EXPECT_EQ(r.status, kEndedEarlyStatus);
    EXPECT_EQ(count_occurrences(r.err, "write_packet: "), 1);
    EXPECT_EQ(last_line(r.err), "cut ended early: a packet could not be written");
    expect_readable_ts(r.out);
  }
}

TEST(HostileInput, StreamIndexBeyondTheRange) {
  RunResult r = run_tscarve({media("h264_aac.mp4"), "2000", "2000", "99999999999999999999"});
  expect_orderly_end(r);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r.err), "Invalid stream index selected");
  EXPECT_TRUE(r.out.empty());
}

TEST(HostileInput, UrlOfAClosedPort) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&address), &length), 0);
  close(s);  // bound, never listened on, now closed: connections are refused
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/source.ts";

  RunResult cut = run_tscarve({url, "0", "2000"});
  expect_orderly_end(cut);
  EXPECT_EQ(cut.status, 255);
  EXPECT_TRUE(cut.err.ends_with("avformat_open_input failed\nConnection refused\n")) << cut.err;
  EXPECT_TRUE(cut.out.empty());
  RunResult probe = run_tscarve({url});
  EXPECT_EQ(probe.status, 255);
  EXPECT_EQ(probe.err, "avformat_open_input failed\n");
}

}  // namespace
