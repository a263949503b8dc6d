// Replays through the tool the inputs that fuzzing found (tests/regressions/): in cut/ the
// findings, each of which once made the tool crash, hang, leak or run into undefined
// behaviour; in probe/ small mutants that reach unusual demuxers and tag bytes.
#include "hostile_support.h"
#include "json_check.h"

#include "../../fuzz/cut_request.h"

#include <filesystem>

namespace {

std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> paths;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

const std::string kRegressions = std::string(TSCARVE_TEST_SOURCE_DIR) + "/regressions";

// Whatever bytes the tags hold, a document is strict UTF-8 JSON.
TEST(HostileRegressions, ProbeInputsEndInOrder) {
  const std::vector<std::string> inputs = files_in(kRegressions + "/probe");
  ASSERT_FALSE(inputs.empty());
  int documents = 0;
  for (const std::string &path : inputs) {
    SCOPED_TRACE(path);
    RunResult r = run_tscarve({path});
    expect_orderly_end(r);
    EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
    if (r.status == 255) {
      EXPECT_EQ(r.err, "avformat_open_input failed\n");
    }
    if (r.status != 0) continue;
    documents++;
    EXPECT_EQ(json_errors({r.err}), "") << r.err;
  }
  EXPECT_GT(documents, 0);
}

// A cut finding is the window (cut_request.h) followed by the source.
TEST(HostileRegressions, CutFindingsEndInOrder) {
  const std::vector<std::string> findings = files_in(kRegressions + "/cut");
  ASSERT_FALSE(findings.empty());
  for (const std::string &path : findings) {
    SCOPED_TRACE(path);
    const std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), kCutHeaderSize);
    const std::string source = scratch_path(std::filesystem::path(path).stem().string());
    write_file(source, bytes.substr(kCutHeaderSize));
    std::vector<std::string> args{source};
    for (const std::string &a : cut_arguments(cut_request_from(reinterpret_cast<const uint8_t *>(bytes.data()))))
      args.push_back(a);
    RunResult r = run_tscarve(args);
    expect_orderly_end(r);
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 255 || r.status == 3) << r.status;
    if (r.status == 0) expect_readable_ts(r.out);
  }
}

}  // namespace
