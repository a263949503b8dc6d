#include "source.h"

#include "common.h"

extern "C" {
#include <libavutil/time.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstdio>

int interrupt_when_stalled(void *opaque) {
  const auto *deadline = static_cast<const ProgressDeadline *>(opaque);
  return deadline->limitUs > 0 && av_gettime_relative() - deadline->stepStartUs > deadline->limitUs;
}

void start_step(ProgressDeadline *deadline) {
  if (deadline) deadline->stepStartUs = av_gettime_relative();
}

constexpr int64_t kBaseTimeoutUs = 10000000;

int64_t open_timeout_us(int64_t durationMs) { return saturating_add(saturating_mul(durationMs, 1000), kBaseTimeoutUs); }

int64_t step_limit_us(int64_t durationMs) { return std::max(open_timeout_us(durationMs), kBaseTimeoutUs); }

int open_source(InputContext &input, const char *mri, int64_t timeoutUs, ProgressDeadline *deadline) {
  AVDictionary *options = nullptr;
  av_dict_set_int(&options, "timeout", timeoutUs, 0);
  AVFormatContext *inContext = avformat_alloc_context();
  if (inContext) inContext->interrupt_callback = AVIOInterruptCB{interrupt_when_stalled, deadline};
  start_step(deadline);
  // On failure the library frees the context.
  int ret = inContext ? avformat_open_input(&inContext, mri, nullptr, &options) : AVERROR(ENOMEM);
  av_dict_free(&options);
  if (ret < 0) return ret;
  input.reset(inContext);
  return 0;
}

int read_stream_info(AVFormatContext *inContext, ProgressDeadline *deadline) {
  inContext->flags |= AVFMT_FLAG_GENPTS | AVFMT_SEEK_TO_PTS;
  start_step(deadline);
  return avformat_find_stream_info(inContext, nullptr);
}

bool starts_at_stream_start(const AVFormatContext *inContext, int index, int64_t startMs) {
  if (index < 0) return false;
  const AVStream *st = inContext->streams[index];
  if (st->start_time == AV_NOPTS_VALUE) return false;
  return startMs <= av_rescale_q_rnd(st->start_time, st->time_base, AVRational{1, 1000}, AV_ROUND_DOWN);
}

int seek_to_start(AVFormatContext *inContext, int64_t startMs, bool fromStart, ProgressDeadline *deadline) {
  fprintf(stderr, "SEEK TO: %10" PRId64 "\n", startMs);
  if (fromStart) return 0;
  start_step(deadline);
  if (avformat_seek_file(inContext, -1, INT64_MIN, saturating_mul(startMs, 1000), INT64_MAX, 0) < 0) {
    fprintf(stderr, "av_seek_frame failed\n");
    return -1;
  }
  return 0;
}
