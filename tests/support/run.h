// Runs the built tool as a child process and captures what a parent would see.
#pragma once

#include <string>
#include <vector>

struct RunOptions {
  // Where the child's standard output goes: captured when empty, else this path ("/dev/full").
  std::string stdout_path;
  bool close_stdout = false;
  // Where the child's standard input comes from; /dev/null when empty.
  std::string stdin_path;
  int timeout_seconds = 120;
};

struct RunResult {
  int status = -1;       // exit status as the parent sees it (0..255), -1 if killed by a signal
  int signal = 0;        // the signal that ended the child, 0 if it exited
  bool timed_out = false;
  std::string out;       // standard output (empty when redirected)
  std::string err;       // standard error
};

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options = {});
RunResult run_tscarve(const std::vector<std::string> &args, const RunOptions &options = {});

// Path of a fixture made by tests/fixtures/make_all.sh.
std::string media(const std::string &name);

// A fresh scratch file path inside the build tree.
std::string scratch_path(const std::string &name);

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);

// Lines of `text`, without their line feeds.
std::vector<std::string> split_lines(const std::string &text);
int count_occurrences(const std::string &text, const std::string &needle);
