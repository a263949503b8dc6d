/*
 * Writes each document to its own temporary file and passes all the paths to one Python run, whose
 * exit status and output decide the answer.
 */
#include "json_check.h"

#include "run.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

std::string json_errors(const std::vector<std::string> &documents) {
  static std::atomic<int> calls{0};
  // The process id and the call counter keep parallel test processes and repeated calls apart.
  const std::string stem = testing::TempDir() + "tscarve_json_" + std::to_string(getpid()) + "_" +
                           std::to_string(calls++) + "_";
  std::vector<std::string> argv{"/usr/bin/env", "python3", TSCARVE_TEST_SOURCE_DIR "/support/strict_json.py"};
  const size_t first = argv.size();
  for (size_t i = 0; i < documents.size(); i++) {
    argv.push_back(stem + std::to_string(i) + ".json");
    write_file(argv.back(), documents[i]);
  }
  const RunResult r = run_program(argv);
  for (size_t i = first; i < argv.size(); i++) unlink(argv[i].c_str());
  // Status 0 with anything printed still counts as a failure.
  if (r.status == 0 && r.out.empty() && r.err.empty()) return "";
  return "strict_json.py status " + std::to_string(r.status) + ": " + r.out + r.err;
}
