// Probe mode on mutated media: open, stream information, the JSON document.
#include "media_json.h"
#include "memory_source.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  silence_standard_error();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MemorySource source{data, size};
  AVFormatContext *inContext = open_memory_source(&source, 11000000);
  if (!inContext) return 0;
  av_dump_format2(inContext, 0, "fuzz");
  fflush(stderr);
  avformat_close_input(&inContext);
  close_memory_source(&source);
  return 0;
}
