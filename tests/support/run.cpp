/*
 * Starts child processes with chosen standard streams, gathers what they print and reports how
 * they ended, next to small file and text helpers for judging that output. A start yields a pid
 * and the read ends of up to two pipes; the wait then drains both, closes them and reaps the pid,
 * so each started child needs exactly one wait. A test may read from the pipes in between and hand
 * those bytes to the wait, which appends the rest to them. The one-call runners are the same start
 * and wait back to back.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace {

// The monotonic clock keeps a deadline from moving when the system time is set.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Points the child's `fd` at the write end of a pipe, closes it, or opens `path` on it.
void add_output(posix_spawn_file_actions_t *actions, int fd, int pipe_end, bool close_it,
                const std::string &path) {
  // A pipe end goes first. The copy that dup2 makes on `fd` is not close-on-exec, so it survives
  // into the program while the original does not.
  if (pipe_end >= 0)
    posix_spawn_file_actions_adddup2(actions, pipe_end, fd);
  else if (close_it)
    posix_spawn_file_actions_addclose(actions, fd);
  else
    posix_spawn_file_actions_addopen(actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

}  // namespace

Child start_child(const std::vector<std::string> &argv, const RunOptions &options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Closing wins over a path: with both set no pipe is made, and add_output reaches its close
  // branch before its open one.
  const bool capture_out = options.stdout_path.empty() && !options.close_stdout;
  const bool capture_err = options.stderr_path.empty() && !options.close_stderr;
  // Without O_CLOEXEC the child would also inherit the pipe's original descriptors, and a stray
  // write end held open keeps a reader from ever seeing the end.
  if ((capture_out && pipe2(out_pipe, O_CLOEXEC) != 0) || (capture_err && pipe2(err_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char *stdin_path = options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str();
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path, O_RDONLY, 0);
  add_output(&actions, 1, out_pipe[1], options.close_stdout, options.stdout_path);
  add_output(&actions, 2, err_pipe[1], options.close_stderr, options.stderr_path);

  // The test itself ignores SIGPIPE (a child that dies must not take it along); a child gets
  // SIGPIPE back at its default unless it is to inherit the ignored disposition.
  signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the SIG_IGN set above would reach the child
  // unless SIGPIPE is in this set.
  if (!options.ignore_sigpipe) sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char *> cargv;
  // The pointers borrow from `argv`, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);

  Child child;
  const int rc = posix_spawn(&child.pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent has to drop its own write ends, or its reads would never reach the end after the
  // child exits.
  for (int end : {out_pipe[1], err_pipe[1]})
    if (end >= 0) close(end);
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  // posix_spawn returns the error number itself, so `rc` and not errno goes to strerror.
  if (rc != 0) {
    for (int end : {child.out, child.err})
      if (end >= 0) close(end);
    throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + strerror(rc));
  }
  return child;
}

// True does not mean that bytes arrived: a timeout gives true as well, with `sink` unchanged. One
// call reads at most 64 KiB, so callers loop.
bool read_some(int fd, std::string &sink, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[65536];
  const ssize_t got = read(fd, buf, sizeof buf);
  if (got <= 0) return false;
  sink.append(buf, static_cast<size_t>(got));
  return true;
}

RunResult wait_child(Child &child, int timeout_seconds, std::string out, std::string err) {
  RunResult result;
  result.out = std::move(out);
  result.err = std::move(err);
  const long long deadline = now_ms() + timeout_seconds * 1000LL;

  // A stream that is not captured has fd -1, which poll ignores. With neither captured the loop
  // below is skipped and only the wait for the exit remains.
  pollfd fds[] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string *sinks[] = {&result.out, &result.err};
  char buf[65536];
  // Both pipes are drained in one loop because a child that fills one of them blocks until it is
  // read; reading them one after the other could deadlock.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const long long left = deadline - now_ms();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + strerror(errno));
    }
    for (int i = 0; i < 2; i++) {
      // A closed write end may report POLLHUP without POLLIN; the read then returns 0 and retires
      // the descriptor.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll passes over it from now on
      }
    }
  }
  // After a timeout pipes may still be open here. The caller's Child is then reset to -1, so that
  // it keeps no descriptor numbers that could be reused.
  for (const pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  child.out = child.err = -1;

  // The child may live on after its pipes have ended; the deadline holds for it too.
  if (result.timed_out) kill(child.pid, SIGKILL);
  int wstatus = 0;
  for (;;) {
    // Once the child has been killed the wait may block, since its end is certain. Before that
    // WNOHANG returns 0 while it runs, and the loop looks again every millisecond until the
    // deadline.
    const pid_t done = waitpid(child.pid, &wstatus, result.timed_out ? 0 : WNOHANG);
    if (done == child.pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) throw std::runtime_error(std::string("waitpid: ") + strerror(errno));
    if (now_ms() >= deadline) {
      result.timed_out = true;
      kill(child.pid, SIGKILL);
    } else {
      usleep(1000);
    }
  }
  // Only one of the two applies, so a killed child keeps status -1 and one that exited keeps
  // signal 0.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options) {
  Child child = start_child(argv, options);
  return wait_child(child, options.timeout_seconds);
}

RunResult run_tscarve(const std::vector<std::string> &args, const RunOptions &options) {
  std::vector<std::string> argv{TSCARVE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

std::string media(const std::string &name) { return std::string(TSCARVE_MEDIA_DIR) + "/" + name; }

// The same name gives the same path within one process; the pid separates processes only. A
// directory that already exists makes mkdir fail, which does no harm.
std::string scratch_path(const std::string &name) {
  std::string dir = std::string(TSCARVE_MEDIA_DIR) + "/../scratch";
  mkdir(dir.c_str(), 0755);
  return dir + "/" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A final line feed adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream s(text);
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

std::string last_line(const std::string &text) {
  const std::vector<std::string> lines = split_lines(text);
  return lines.empty() ? std::string() : lines.back();
}

// With the label "pts=", the text "pts= -12 pts=x" gives {-12}: the space is skipped, the minus
// sign is accepted because a digit follows, and the second label has no number.
std::vector<int64_t> numbers_after(const std::string &text, const std::string &label) {
  std::vector<int64_t> numbers;
  for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
    size_t digits = at + label.size();
    while (digits < text.size() && text[digits] == ' ') digits++;
    const size_t first = digits + (digits < text.size() && text[digits] == '-' ? 1 : 0);
    if (first >= text.size() || !isdigit(static_cast<unsigned char>(text[first]))) continue;
    numbers.push_back(std::strtoll(text.c_str() + digits, nullptr, 10));
  }
  return numbers;
}

// Only the text is lowered, so `words` must be given in lower case. A match inside a longer word
// counts: "ok" is found in "Token".
bool holds_any_word(const std::string &text, const std::vector<std::string> &words) {
  std::string lower = text;
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const std::string &word : words)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
int count_occurrences(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
