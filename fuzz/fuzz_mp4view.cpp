// The view of a long MP4's sample tables (src/mp4_tables.h) on mutated files: boxes of any size,
// nesting and count, tables of any length and content. Windows at the start, in the middle and
// past the end; limits low enough that the seeds' short tracks are shortened too.
#include "memory_source.h"
#include "mp4_tables.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  silence_standard_error();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The top-level boxes, as the tool walks them before it reads the moov.
  size_t pos = 0;
  while (size - pos >= 8) {
    uint64_t box = AV_RB32(data + pos);
    if (box == 1 && size - pos >= 16) box = AV_RB64(data + pos + 8);
    if (box == 0) box = size - pos;
    if (box < 8 || box > size - pos) return 0;
    if (AV_RB32(data + pos + 4) == MKBETAG('m', 'o', 'o', 'v')) break;
    pos += box;
  }
  if (size - pos < 8) return 0;
  uint64_t moovSize = AV_RB32(data + pos);
  if (moovSize == 0) moovSize = size - pos;
  if (moovSize < 8 || moovSize > size - pos) return 0;
  const ViewLimits limits{1, 0, 1, 0};
  for (const KeptSpan window : {KeptSpan{0, 500}, KeptSpan{1000, 1200},
                                KeptSpan{INT64_MAX - 10, INT64_MAX}, KeptSpan{INT64_MIN, INT64_MIN + 10}}) {
    Mp4View view;
    if (!make_mp4_view(data + pos, moovSize, static_cast<int64_t>(pos), static_cast<int64_t>(size), window, view,
                       limits))
      continue;
    // The view is a box of the original's size, its written part closed by a free box's header.
    if (view.moov.size() < 16 || view.moov.size() > moovSize || AV_RB32(view.moov.data()) != moovSize ||
        AV_RB32(view.moov.data() + view.moov.size() - 4) != MKBETAG('f', 'r', 'e', 'e') ||
        view.original.size() != view.shortened.size())
      __builtin_trap();
  }
  return 0;
}
