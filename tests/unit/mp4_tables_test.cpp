// The view of a long MP4's tables on the inputs that fuzzing found (tests/regressions/mp4view/),
// with the fuzz target's low limits and windows: each is a moov the view must refuse.
#include "mp4_tables.h"

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/macros.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kFindings = std::string(TSCARVE_TEST_SOURCE_DIR) + "/regressions/mp4view";

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the moov starts among the top-level boxes, or the size where there is none.
size_t moov_at(const std::vector<uint8_t> &file) {
  size_t pos = 0;
  while (file.size() - pos >= 8) {
    uint64_t box = AV_RB32(file.data() + pos);
    if (box == 0) box = file.size() - pos;
    if (AV_RB32(file.data() + pos + 4) == MKBETAG('m', 'o', 'o', 'v')) return pos;
    if (box < 8 || box > file.size() - pos) break;
    pos += box;
  }
  return file.size();
}

// A sync table whose first entry lies past the track's samples: the seek point was taken from it,
// and the stand-ins summed sizes past the table. Past the table lie other bytes of the moov, so
// the view was refused all the same; the read itself is what the sanitizer build catches.
TEST(Mp4Tables, FuzzFindingsAreRefused) {
  int findings = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kFindings)) {
    SCOPED_TRACE(entry.path().string());
    const std::vector<uint8_t> file = read_file(entry.path());
    const size_t pos = moov_at(file);
    ASSERT_LT(pos, file.size());
    const size_t moovSize = AV_RB32(file.data() + pos);
    ASSERT_LE(moovSize, file.size() - pos);
    const ViewLimits limits{1, 0, 1, 0};
    for (const KeptSpan window : {KeptSpan{0, 500}, KeptSpan{1000, 1200},
                                  KeptSpan{INT64_MAX - 10, INT64_MAX}, KeptSpan{INT64_MIN, INT64_MIN + 10}}) {
      Mp4View view;
      EXPECT_FALSE(make_mp4_view(file.data() + pos, moovSize, static_cast<int64_t>(pos),
                                 static_cast<int64_t>(file.size()), window, view, limits));
    }
    findings++;
  }
  EXPECT_GT(findings, 0);
}

}  // namespace
