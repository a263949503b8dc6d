// Run control: argument counts, opening, the STREAM check and the statuses a parent sees.
#include "run.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, WrongArgumentCountsPrintUsageOnly) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a.mp4", "0"}, {"a.mp4", "0", "1", "2", "3", "4"}};
  for (const auto &args : cases) {
    RunResult r = run_tscarve(args);
    EXPECT_EQ(r.status, 254) << args.size();
    EXPECT_EQ(r.err, std::string("usage: ") + TSCARVE_BINARY + " MRI [DTS DUR STREAM OFFSET]\n");
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
