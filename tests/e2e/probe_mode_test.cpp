// Probe mode end to end: the document on real sources, judged against ffprobe, and the ways
// a probe fails.
#include "common.h"
#include "json_check.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

TEST(ProbeMode, DocumentAgreesWithFfprobe) {
  // The last three hold tags that are not UTF-8 or whose cut falls inside a character; the
  // comparison reads each document as a strict parser does.
  const char *sources[] = {"probe_plain.mp4",      "probe_two_programs.ts", "probe_chapters.mkv",
                           "probe_odd_tags.m4a",   "probe_latin1.mkv",      "probe_8bit_language.ts",
                           "probe_cut_before_char.mkv"};
  for (const char *name : sources) {
    SCOPED_TRACE(name);
    RunResult r = run_tscarve({media(name)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("{\n  \"type\": \"Input\",\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n}\n")) << r.err;

    std::string document = scratch_path(std::string(name) + ".json");
    write_file(document, r.err);
    RunResult compared = run_program({"/usr/bin/env", "python3",
                                      TSCARVE_TEST_SOURCE_DIR "/e2e/probe_compare.py",
                                      media(name), document});
    EXPECT_EQ(compared.out, "");
    EXPECT_EQ(compared.err, "");
    EXPECT_EQ(compared.status, 0);
  }
}

// What ffprobe cannot show: the exact bytes where a value is cut or escaped, and a stream
// listed by two programs appearing in both.
TEST(ProbeMode, AwkwardValuesKeepTheirBytes) {
  RunResult tags = run_tscarve({media("probe_odd_tags.m4a")});
  std::string e_acute = "\xc3\xa9";
  std::string cut;
  for (int i = 0; i < 127; i++) cut += e_acute;
  // The 128th character would end one byte past the cut: it is left out whole.
  EXPECT_NE(tags.err.find("    \"utf8\": \"" + cut + "\",\n"), std::string::npos);
  EXPECT_NE(tags.err.find("    \"empty\": \"\",\n"), std::string::npos);
  EXPECT_NE(tags.err.find(
                "    \"controls\": \"line\\nfeed\\u000bvt\\rcr\\bbs\\fff\\ttab\\u001besc\",\n"),
            std::string::npos);
  EXPECT_NE(tags.err.find("    \"title\": \"" + std::string(255, 'L') + "\",\n"),
            std::string::npos);

  RunResult ts = run_tscarve({media("probe_two_programs.ts")});
  EXPECT_EQ(count_occurrences(ts.err, "          \"stream\": 0,\n"), 2);
  EXPECT_TRUE(ts.err.ends_with("  ],\n  \"streams\": [\n  ]\n}\n"));
}

// Real files from ../shared/media beside the repository, whatever bytes their tags hold.
TEST(ProbeMode, SharedMediaGiveStrictUtf8Documents) {
  const std::filesystem::path dir = std::filesystem::path(TSCARVE_TEST_SOURCE_DIR) / "../../shared/media";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << dir.lexically_normal() << " is absent: no real media to probe";
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());  // not the manifest
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const std::filesystem::path &file : files) {
    SCOPED_TRACE(file.filename().string());
    RunResult r = run_tscarve({file.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(json_errors({r.err}), "");
  }
}

// Half a document is no description: a caller must be able to tell from the status alone.
TEST(ProbeMode, ADocumentNotWrittenWholeEndsWithStatus5) {
  struct Case {
    const char *name;
    RunOptions options;
  };
  const Case cases[] = {
      {"standard error full", RunOptions{.stderr_path = "/dev/full"}},
      {"standard error closed", RunOptions{.close_stderr = true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_tscarve({media("probe_plain.mp4")}, c.options);
    EXPECT_EQ(r.status, kEndedEarlyStatus);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProbeMode, FailuresEndWith255) {
  std::string empty = scratch_path("probe_empty.ts");
  write_file(empty, "");
  struct Case {
    std::string source;
    const char *err;
  };
  const Case cases[] = {
      {media("probe_missing.ts"), "avformat_open_input failed\n"},
      {empty, "avformat_open_input failed\n"},
      {media("probe_no_stream_info.ts"), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    RunResult r = run_tscarve({c.source});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
