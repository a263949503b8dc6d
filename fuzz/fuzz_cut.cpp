// Cut mode on mutated media: output setup, the packet pump, transcoding and teardown.
// The first four bytes choose the window (cut_request.h); the rest is the source.
#include "cut_request.h"
#include "memory_source.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  silence_standard_error();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kCutHeaderSize) return 0;
  const CutRequest request = cut_request_from(data);
  MemorySource source{data + kCutHeaderSize, size - kCutHeaderSize};
  AVFormatContext *inContext = open_memory_source(&source, open_timeout_us(request.durationMs));
  if (!inContext) return 0;
  av_dump_format(inContext, 0, "fuzz", 0);
  if (request.streamIndex >= static_cast<int64_t>(inContext->nb_streams)) {
    avformat_close_input(&inContext);
  } else {
    cut_source(inContext, request, "/dev/null");
  }
  close_memory_source(&source);
  fflush(stderr);
  return 0;
}
