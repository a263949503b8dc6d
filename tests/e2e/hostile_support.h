// Helpers of the hostile-input, network, output-fault and load tests: background processes
// (a test server, a child whose pipe the test closes) and the checks that every run must pass.
#pragma once

#include "run.h"
#include "ts_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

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
    if (!packets.empty()) EXPECT_TRUE(packets.front().key());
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

inline std::string last_line(const std::string &text) {
  std::vector<std::string> lines = split_lines(text);
  return lines.empty() ? std::string() : lines.back();
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, read end
  int err = -1;  // its standard error, read end
};

// Starts `argv` with both output streams on pipes. SIGPIPE is set back to its default in the
// child unless `ignoreSigpipe`, in which case the child inherits an ignored SIGPIPE.
inline Child start_child(const std::vector<std::string> &argv, bool ignoreSigpipe = false) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  if (!ignoreSigpipe) sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  void (*previous)(int) = signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);
  std::vector<char *> cargv;
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  Child child;
  int rc = posix_spawn(&child.pid, cargv[0], &actions, &attr, cargv.data(), environ);
  signal(SIGPIPE, previous);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  child.out = outPipe[0];
  child.err = errPipe[0];
  return child;
}

// Reads whatever is ready on `fd` into `sink` within `timeoutMs`; false once the fd is at its end.
inline bool read_some(int fd, std::string &sink, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return true;
  char buf[65536];
  ssize_t got = read(fd, buf, sizeof buf);
  if (got <= 0) return false;
  sink.append(buf, static_cast<size_t>(got));
  return true;
}

// Waits for the child to end within `timeoutSeconds` (then kills it) and fills a RunResult.
inline RunResult wait_child(Child &child, int timeoutSeconds, std::string err = {}) {
  RunResult result;
  result.err = std::move(err);
  if (child.out >= 0) close(child.out);
  child.out = -1;
  for (int waited = 0; child.err >= 0; waited += 100) {
    if (waited >= timeoutSeconds * 1000) {
      result.timed_out = true;
      kill(child.pid, SIGKILL);
      break;
    }
    if (!read_some(child.err, result.err, 100)) {
      close(child.err);
      child.err = -1;
    }
  }
  if (child.err >= 0) close(child.err);
  int wstatus = 0;
  while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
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
