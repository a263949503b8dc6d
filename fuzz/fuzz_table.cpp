// Playlist mode's reader of an MP4 sample table on mutated files: boxes of any size, nesting
// and count. Tracks 1 and 2 are asked for, as the seeds hold a video and an audio track.
#include "composition_offsets.h"
#include "memory_source.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  silence_standard_error();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MemorySource source{data, size};
  constexpr int kBufferSize = 4096;
  auto *buffer = static_cast<uint8_t *>(av_malloc(kBufferSize));
  if (!buffer) return 0;
  source.pb = avio_alloc_context(buffer, kBufferSize, 0, &source, memory_read, nullptr, memory_seek);
  if (!source.pb) {
    av_free(buffer);
    return 0;
  }
  for (int trackId : {1, 2}) {
    uint32_t sampleCount = 0;
    CompositionOffsets offsets;
    // The tool allows as many samples as the library has indexed; a file needs bytes for each.
    const auto maxSamples = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    if (read_composition_offsets(source.pb, trackId, maxSamples, sampleCount, offsets) == 0 &&
        offsets.perSample.size() > sampleCount)
      __builtin_trap();  // never more offsets than samples
  }
  close_memory_source(&source);
  return 0;
}
