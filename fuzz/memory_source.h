// Opens a source held in memory through a custom AVIOContext, the way the tool opens a file,
// so that a fuzz run stays in the process.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct MemorySource {
  const uint8_t *data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  AVIOContext *pb = nullptr;
};

inline int memory_read(void *opaque, uint8_t *buf, int bufSize) {
  auto *source = static_cast<MemorySource *>(opaque);
  const size_t left = source->size - source->pos;
  if (left == 0) return AVERROR_EOF;
  const size_t n = std::min(left, static_cast<size_t>(bufSize));
  memcpy(buf, source->data + source->pos, n);
  source->pos += n;
  return static_cast<int>(n);
}

inline int64_t memory_seek(void *opaque, int64_t offset, int whence) {
  auto *source = static_cast<MemorySource *>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(source->size);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(source->pos);
  else if (whence == SEEK_END) base = static_cast<int64_t>(source->size);
  else if (whence != SEEK_SET) return AVERROR(EINVAL);
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
      target > static_cast<int64_t>(source->size))
    return AVERROR(EINVAL);
  source->pos = static_cast<size_t>(target);
  return target;
}

// Frees the I/O context; the format context no longer refers to it.
inline void close_memory_source(MemorySource *source) {
  if (!source->pb) return;
  av_freep(&source->pb->buffer);
  avio_context_free(&source->pb);
}

// Opens the source and reads its stream information with the tool's flags. Returns null
// (everything released) when either step fails.
inline AVFormatContext *open_memory_source(MemorySource *source, int64_t timeoutUs) {
  constexpr int kBufferSize = 4096;
  auto *buffer = static_cast<uint8_t *>(av_malloc(kBufferSize));
  if (!buffer) return nullptr;
  source->pb = avio_alloc_context(buffer, kBufferSize, 0, source, memory_read, nullptr, memory_seek);
  if (!source->pb) {
    av_free(buffer);
    return nullptr;
  }
  AVFormatContext *inContext = avformat_alloc_context();
  if (!inContext) {
    close_memory_source(source);
    return nullptr;
  }
  inContext->pb = source->pb;

  AVDictionary *options = nullptr;
  av_dict_set_int(&options, "timeout", timeoutUs, 0);
  int ret = avformat_open_input(&inContext, "", nullptr, &options);
  av_dict_free(&options);
  if (ret < 0) {
    close_memory_source(source);
    return nullptr;
  }
  inContext->flags |= AVFMT_FLAG_GENPTS | AVFMT_SEEK_TO_PTS;
  if (avformat_find_stream_info(inContext, nullptr) < 0) {
    avformat_close_input(&inContext);
    close_memory_source(source);
    return nullptr;
  }
  return inContext;
}

// The tool's own lines and the library's log would only slow the run down. libFuzzer and the
// sanitizers keep writing to the original standard error.
inline void silence_standard_error() {
  av_log_set_level(AV_LOG_QUIET);
  if (FILE *devNull = fopen("/dev/null", "w")) stderr = devNull;
}
