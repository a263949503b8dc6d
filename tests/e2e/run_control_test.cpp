// Run control from outside: the arguments, the time-out's bounds and the exit statuses.
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

namespace {

// DUR -9999 made the bound of each step a millisecond, so a local file could not even read its
// stream information. The window itself stays what DUR says: at least one group of pictures.
TEST(RunControl, NegativeDurationStillCutsALocalFile) {
  const RunResult r = run_tscarve({media("h264_aac.ts"), "4000", "-9999"});
  EXPECT_EQ(r.status, 0) << r.err;
  const MediaFacts cut = read_media_bytes(r.out);
  ASSERT_TRUE(cut.opened);
  const StreamFacts *video = cut.first_of_type(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_FALSE(cut.of_stream(video->index).empty());
}

}  // namespace
