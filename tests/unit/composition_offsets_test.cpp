// An MP4 track's composition offsets as the demuxer derives them from the table's entries.
#include "composition_offsets.h"

#include <gtest/gtest.h>

namespace {

TEST(CompositionOffsets, ExpandedAsTheDemuxerReadsThem) {
  struct Case {
    const char *name;
    std::vector<CttsEntry> entries;
    uint32_t samples;
    bool kept;
    std::vector<int32_t> perSample;
    int64_t shift;
  } cases[] = {
      {"B-frames", {{1, 2}, {1, 5}, {2, 0}, {1, 2}}, 5, true, {2, 5, 0, 0, 2}, 0},
      {"more samples than the table: the rest have none", {{2, 1}}, 4, true, {1, 1}, 0},
      {"fewer samples than the table", {{3, 1}, {3, 2}}, 4, true, {1, 1, 1, 2}, 0},
      {"counts under 1 are skipped", {{0, 9}, {-1, 9}, {2, 3}}, 2, true, {3, 3}, 0},
      {"negative offsets shift the times", {{1, -2}, {1, 4}, {1, -1}, {1, 0}, {1, 0}}, 5, true, {-2, 4, -1, 0, 0}, 2},
      {"the last two entries raise no shift", {{1, 0}, {1, -7}, {1, -9}}, 3, true, {0, -7, -9}, 0},
      {"an offset past 2^28 drops the table", {{1, (1 << 28) + 1}, {1, 0}, {1, 0}}, 3, false, {}, 0},
      {"... below -2^28 too", {{1, -(1 << 28) - 1}, {1, 0}, {1, 0}}, 3, false, {}, 0},
      {"... but not in the last two entries", {{1, 0}, {1, (1 << 28) + 1}, {1, 0}}, 3, true, {0, (1 << 28) + 1, 0}, 0},
      {"2^28 itself is kept", {{1, -(1 << 28)}, {1, 0}, {1, 0}}, 3, true, {-(1 << 28), 0, 0}, 1 << 28},
      {"no table", {}, 3, true, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CompositionOffsets out;
    EXPECT_EQ(expand_composition_offsets(c.entries, c.samples, out), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(out.perSample, c.perSample);
    EXPECT_EQ(out.shift, c.shift);
  }
}

}  // namespace
