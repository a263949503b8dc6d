// Runs the built tool, or any program, as a child process and captures what a parent would
// see. The one process runner of the tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct RunOptions {
  // Where the child's standard output goes: captured when empty, else this path ("/dev/full").
  std::string stdout_path{};
  bool close_stdout = false;
  // Where the child's standard error goes: captured when empty, else this path.
  std::string stderr_path{};
  bool close_stderr = false;
  // Where the child's standard input comes from; /dev/null when empty.
  std::string stdin_path{};
  // The child starts with SIGPIPE ignored; otherwise at its default, whatever the test's own.
  bool ignore_sigpipe = false;
  int timeout_seconds = 120;
};

struct RunResult {
  int status = -1;       // exit status as the parent sees it (0..255), -1 if killed by a signal
  int signal = 0;        // the signal that ended the child, 0 if it exited
  bool timed_out = false;
  std::string out;       // standard output (empty when not captured)
  std::string err;       // standard error (empty when not captured)
};

// Runs `argv` (argv[0] a path) to its end, or kills it after options.timeout_seconds.
RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options = {});
RunResult run_tscarve(const std::vector<std::string> &args, const RunOptions &options = {});

// A child that the test talks to while it runs (a server, a reader that stops early).
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output; -1 when not captured or closed
  int err = -1;  // read end of its standard error; -1 when not captured or closed
};

Child start_child(const std::vector<std::string> &argv, const RunOptions &options = {});
// Reads whatever is ready on `fd` into `sink` within `timeout_ms`; false once the fd is at its end.
bool read_some(int fd, std::string &sink, int timeout_ms);
// Reads the child's open pipes to their ends after what was read already (`out`, `err`), waits
// for it and closes the pipes. Past `timeout_seconds` it kills the child.
RunResult wait_child(Child &child, int timeout_seconds, std::string out = {}, std::string err = {});

// Path of a fixture made by tests/fixtures/make_all.sh.
std::string media(const std::string &name);

// A fresh scratch file path inside the build tree.
std::string scratch_path(const std::string &name);

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);

// Lines of `text`, without their line feeds.
std::vector<std::string> split_lines(const std::string &text);
// The last of them; empty when there is none.
std::string last_line(const std::string &text);
int count_occurrences(const std::string &text, const std::string &needle);
// The integer after each `label` in `text`, spaces between them skipped; a label followed by no
// number gives nothing.
std::vector<int64_t> numbers_after(const std::string &text, const std::string &label);
// Whether `text` holds one of `words`, letters compared without their case.
bool holds_any_word(const std::string &text, const std::vector<std::string> &words);
