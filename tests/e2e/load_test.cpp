// Many cuts of one source at once, as a segment server starts them.
#include "hostile_support.h"

#include <thread>

namespace {

TEST(Load, ThirtyTwoConcurrentCutsMatchTheirSoloRuns) {
  constexpr int kCuts = 32;
  std::vector<std::vector<std::string>> args;
  for (int k = 0; k < kCuts; k++) {
    // Windows of different starts and lengths inside the 30 s source, some shifted, some of
    // the audio stream alone.
    std::vector<std::string> a{media("h264_aac.mp4"), std::to_string((k * 937) % 20000),
                               std::to_string(1000 + (k % 5) * 1500)};
    if (k % 4 == 3) a.insert(a.end(), {"1", std::to_string(k * 1000)});
    else if (k % 4 == 1) a.insert(a.end(), {"-1", std::to_string(k * 100)});
    args.push_back(a);
  }

  std::vector<RunResult> alone;
  for (const auto &a : args) alone.push_back(run_tscarve(a));

  std::vector<RunResult> together(kCuts);
  std::vector<std::thread> threads;
  for (int k = 0; k < kCuts; k++)
    threads.emplace_back([&, k] { together[k] = run_tscarve(args[k], RunOptions{.timeout_seconds = 300}); });
  for (auto &t : threads) t.join();

  for (int k = 0; k < kCuts; k++) {
    SCOPED_TRACE(args[k][1] + " " + args[k][2] + (args[k].size() > 3 ? " " + args[k][3] + " " + args[k][4] : ""));
    ASSERT_EQ(alone[k].status, 0);
    ASSERT_GT(alone[k].out.size(), 0u);
    expect_orderly_end(together[k]);
    EXPECT_EQ(together[k].status, 0);
    EXPECT_EQ(count_occurrences(together[k].err, "FINISHED RANGE:"), 1);
    EXPECT_TRUE(together[k].out == alone[k].out) << together[k].out.size() << " vs " << alone[k].out.size();
  }
}

}  // namespace
