// Replays through the tool the inputs that fuzzing found (tests/regressions/): each once made
// the tool crash, hang, leak or run into undefined behaviour.
#include "hostile_support.h"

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

TEST(HostileRegressions, ProbeFindingsEndInOrder) {
  for (const std::string &path : files_in(kRegressions + "/probe")) {
    SCOPED_TRACE(path);
    RunResult r = run_tscarve({path});
    expect_orderly_end(r);
    EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
    if (r.status == 0) EXPECT_TRUE(r.err.ends_with("}\n"));
  }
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
