// Helpers of the hostile-input, network, output-fault and load tests: a test server in the
// background and the checks that every run must pass.
#pragma once

#include "run.h"
#include "ts_reader.h"

#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

// A run ended by itself, and a sanitizer build found nothing in it.
inline void expect_orderly_end(const RunResult &r) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  const size_t report = r.err.find("Sanitizer");
  EXPECT_EQ(report, std::string::npos) << r.err.substr(report < 200 ? 0 : report - 200, 3000);
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos);
}

// What a player can read: whole 188-byte TS packets, each with its sync byte, that the library
// opens; the video starts on a keyframe.
inline void expect_readable_ts(const std::string &out) {
  if (out.empty()) return;  // the muxer writes nothing until the first packet
  ASSERT_EQ(out.size() % 188, 0u);
  for (size_t at = 0; at < out.size(); at += 188) ASSERT_EQ(out[at], 0x47) << "at byte " << at;
  MediaFacts ts = read_media_bytes(out);
  ASSERT_TRUE(ts.opened);
  // A few packets alone may be probed as another MPEG container.
  if (ts.format != "mpegts") return;
  if (const StreamFacts *video = ts.first_of_type(AVMEDIA_TYPE_VIDEO)) {
    std::vector<PacketFacts> packets = ts.of_stream(video->index);
    if (!packets.empty()) {
      EXPECT_TRUE(packets.front().key());
    }
  }
}

// The pump stopped on one failed write whose library text is `error`: on the write_packet line
// itself or, when the AAC path met it, on that path's "Could not write frame" lines (the drain
// meets it again) before a write_packet line of its own code.
inline void expect_one_failed_write(const std::string &err, const std::string &error) {
  EXPECT_EQ(count_occurrences(err, "write_packet: "), 1);
  EXPECT_TRUE(count_occurrences(err, "write_packet: " + error + "\n") == 1 ||
              count_occurrences(err, "Could not write frame (error '" + error + "')\n") >= 1)
      << error;
}

// tests/e2e/fault_server.py on 127.0.0.1, an ephemeral port; stopped when the test ends.
class FaultServer {
 public:
  explicit FaultServer(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TSCARVE_TEST_SOURCE_DIR) + "/e2e/fault_server.py"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_ = start_child(argv);
    // The first line is the port.
    std::string line;
    for (int i = 0; i < 100 && line.find('\n') == std::string::npos; i++)
      if (!read_some(child_.out, line, 100)) break;
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("fault_server did not start: " + line);
    log_ = line.substr(line.find('\n') + 1);
  }
  ~FaultServer() {
    kill(child_.pid, SIGTERM);
    wait_child(child_, 10);
  }
  FaultServer(const FaultServer &) = delete;
  FaultServer &operator=(const FaultServer &) = delete;

  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  // What the server reported so far: one line per request or connection.
  const std::string &log() {
    while (read_some(child_.out, log_, 200)) {
      pollfd p{child_.out, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
    }
    return log_;
  }

 private:
  Child child_;
  int port_ = 0;
  std::string log_;
};
