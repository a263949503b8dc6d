#include "cutter.h"

#include "common.h"
#include "packet_step.h"
#include "ts_output.h"

#include <algorithm>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

namespace {

enum class PumpEnd { finished, source_ended, read_failed, filter_failed, write_failed };

int64_t to_ms(int64_t ts, AVRational timeBase) { return av_rescale_q(ts, timeBase, AVRational{1, 1000}); }

// How far a keyframe's presentation may lie after its decoding, in ms: what this packet shows,
// or the stream's declared reordering in frames, whichever is larger.
int64_t reorder_ms(const AVStream *st, const AVPacket *packet) {
  int64_t ms = 0;
  int64_t ticks = 0;
  if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE && packet->pts > packet->dts &&
      !__builtin_sub_overflow(packet->pts, packet->dts, &ticks))
    ms = to_ms(ticks, st->time_base);
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (st->codecpar->video_delay > 0 && rate.num > 0 && rate.den > 0)
    ms = std::max(ms, av_rescale(st->codecpar->video_delay, 1000LL * rate.den, rate.num));
  return ms;
}

struct Landing {
  bool early_enough;
  int64_t decodedMs;
  int64_t reorderMs;
};

Landing judge_landing(const AVStream *st, const AVPacket *packet, int64_t startMs, bool audioDrives) {
  const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  const int64_t decoded = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  const bool boundary = audioDrives || (packet->flags & AV_PKT_FLAG_KEY);
  Landing landing{false, to_ms(decoded, st->time_base), audioDrives ? 0 : reorder_ms(st, packet)};
  landing.early_enough =
      landed_early_enough(startMs, boundary, to_ms(shown, st->time_base), landing.decodedMs, landing.reorderMs);
  return landing;
}

int seek_again(AVFormatContext *inContext, int64_t ms, ProgressDeadline *deadline) {
  start_step(deadline);
  if (avformat_seek_file(inContext, -1, INT64_MIN, saturating_mul(ms, 1000), INT64_MAX, 0) < 0) {
    fprintf(stderr, "av_seek_frame failed\n");
    return -1;
  }
  return 0;
}

// Seeks at most this many times more before taking the position it has.
constexpr int kMaxSeeksBack = 6;

struct Pump {
  AVFormatContext *inContext;
  const CutPlan &plan;
  const CutRequest &request;
  AacTranscoder &transcoder;
  AVFormatContext *outContext;
  ProgressDeadline *deadline;
  std::unique_ptr<PacketStep> step;  // made afresh by each seek back
  int readError = 0;

  // Reads packets until the window is complete, the source ends or a packet fails its step.
  // Until the landing of the seek is judged, a landing too late seeks further back and starts
  // the step afresh; nothing has been written or printed by then.
  PumpEnd run(AVPacket *packet) {
    const int drivingIndex = plan.windowVideoIndex >= 0 ? plan.windowVideoIndex : plan.audioIndex;
    const bool audioDrives = plan.windowVideoIndex < 0;
    bool judged = drivingIndex < 0;
    int seeksBack = 0;
    int64_t backMs = 0;
    int64_t previousDecodedMs = 0;
    while (true) {
      if (step->finished()) {
        step->print_finished_range();
        return PumpEnd::finished;
      }
      start_step(deadline);
      int ret = av_read_frame(inContext, packet);
      if (ret == AVERROR_EOF) {
        switch (step->take_end_of_source()) {
          case PacketStep::Next::read_on: return PumpEnd::source_ended;
          case PacketStep::Next::filter_failed: return PumpEnd::filter_failed;
          case PacketStep::Next::write_failed: return PumpEnd::write_failed;
        }
      }
      if (ret < 0) {
        readError = ret;
        return PumpEnd::read_failed;
      }
      if (!judged && packet->stream_index == drivingIndex &&
          (packet->pts != AV_NOPTS_VALUE || packet->dts != AV_NOPTS_VALUE)) {
        const Landing landing =
            judge_landing(inContext->streams[drivingIndex], packet, request.startMs, audioDrives);
        // A landing no earlier than the last one: the source has nothing before it to offer.
        const bool noEarlier = seeksBack > 0 && landing.decodedMs >= previousDecodedMs;
        judged = landing.early_enough || noEarlier || seeksBack == kMaxSeeksBack;
        if (!judged) {
          backMs = next_seek_back_ms(backMs, request.startMs, landing.decodedMs, landing.reorderMs);
          previousDecodedMs = landing.decodedMs;
          seeksBack++;
          av_packet_unref(packet);
          if (seek_again(inContext, saturating_add(request.startMs, -backMs), deadline) < 0) {
            readError = AVERROR(EIO);
            return PumpEnd::read_failed;
          }
          step.reset();
          step = std::make_unique<PacketStep>(inContext, outContext, plan, request, transcoder);
          continue;
        }
      }
      switch (step->take(packet)) {
        case PacketStep::Next::read_on: break;
        case PacketStep::Next::filter_failed: return PumpEnd::filter_failed;
        case PacketStep::Next::write_failed: return PumpEnd::write_failed;
      }
    }
  }
};

// Teardown, in this order: drain the encoder, release the packets, write the trailer, close the
// filter, the source and the output. Returns what writing the trailer returned.
int finish(InputContext &input, OutputContext &output, const CutPlan &plan, PacketStep &step, Packet &packet,
           AacTranscoder &transcoder) {
  if (transcoder.active() && plan.audioIndex >= 0)
    try_flush_audio(output.get(), plan.output_of(plan.audioIndex), transcoder);
  packet.reset();
  int ret = av_write_trailer(output.get());
  step.close_filter();
  input.reset();
  output.reset();
  return ret;
}

// Where the source says the stream that drives the window ends (ms), or false when it does not
// say, or only guesses from its bit rate. The container's own duration is no measure: it spans
// every stream, subtitles that outlast the picture too.
bool declared_end_ms(const AVFormatContext *inContext, int index, int64_t *endMs) {
  if (index < 0 || inContext->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return false;
  const AVStream *st = inContext->streams[index];
  if (st->duration <= 0 || st->duration == AV_NOPTS_VALUE || st->start_time == AV_NOPTS_VALUE) return false;
  *endMs = to_ms(saturating_add(st->start_time, st->duration), st->time_base);
  return true;
}

// A source that ends this long before its declared end was cut short.
constexpr int64_t kTruncationSlackMs = 1000;

// The status of a cut, and the line that names why it was not written whole.
struct CutEnd {
  int status = 0;
  std::string cause;
};

std::string format_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

CutEnd cut(AVFormatContext *inContextOpened, const CutRequest &request, const char *outputUrl,
           ProgressDeadline *deadline) {
  InputContext input(inContextOpened);
  AacTranscoder transcoder;
  OutputContext output;

  const CutPlan plan = plan_cut(input.get(), request.streamIndex);
  int status = open_ts_output(output, input.get(), plan, transcoder, outputUrl);
  if (status != 0) return {status, ""};
  if (seek_to_start(input.get(), request.startMs, deadline) < 0) return {-1, ""};

  Pump pump{input.get(), plan, request, transcoder, output.get(), deadline,
            std::make_unique<PacketStep>(input.get(), output.get(), plan, request, transcoder), 0};
  Packet packet(av_packet_alloc());
  const PumpEnd end = packet ? pump.run(packet.get()) : PumpEnd::write_failed;
  PacketStep &step = *pump.step;
  const WindowState window = step.window();
  const int drivingIndex = plan.windowVideoIndex >= 0 ? plan.windowVideoIndex : plan.audioIndex;
  int64_t declaredEndMs = 0;
  // Read up to here, or asked from here when the seek found nothing to read.
  const bool readAny = step.driving_read();
  const int64_t readEndMs = readAny ? step.driving_end_ms() : request.startMs;
  const bool truncated = end == PumpEnd::source_ended && !window.videoDone &&
                         declared_end_ms(input.get(), drivingIndex, &declaredEndMs) &&
                         saturating_add(readEndMs, kTruncationSlackMs) < declaredEndMs;
  // A read cut off by the time-out may also hand over a damaged packet that the filter refuses.
  const bool stalled = (end == PumpEnd::read_failed || end == PumpEnd::filter_failed) && deadline &&
                       interrupt_when_stalled(deadline);
  const int trailer = finish(input, output, plan, step, packet, transcoder);

  if (stalled) return {kEndedEarlyStatus, "cut ended early: the source stalled past the time-out"};
  switch (end) {
    case PumpEnd::finished:
      break;
    case PumpEnd::source_ended:
      if (truncated && !readAny)
        return {kEndedEarlyStatus, format_line("cut ended early: nothing to read at DTS, before the source's "
                                               "declared end at %" PRId64 " ms", declaredEndMs)};
      if (truncated)
        return {kEndedEarlyStatus, format_line("cut ended early: the source ends at %" PRId64
                                               " ms, before its declared end at %" PRId64 " ms",
                                               readEndMs, declaredEndMs)};
      if (window_open(window)) break;
      if (window.startReached) return {kEmptyWindowStatus, "empty window: no keyframe at or after DTS"};
      return {kEmptyWindowStatus, "empty window: DTS is past the end of the source"};
    case PumpEnd::read_failed:
      return {kEndedEarlyStatus,
              "cut ended early: reading the source failed (" + get_error_text(pump.readError) + ")"};
    case PumpEnd::filter_failed:
      return {kEndedEarlyStatus, "cut ended early: a video packet could not be converted"};
    case PumpEnd::write_failed:
      return {kEndedEarlyStatus, "cut ended early: a packet could not be written"};
  }
  if (trailer < 0)
    return {kEndedEarlyStatus, "cut ended early: the trailer could not be written (" + get_error_text(trailer) + ")"};
  return {};
}

}  // namespace

int cut_source(AVFormatContext *inContextOpened, const CutRequest &request, const char *outputUrl,
               ProgressDeadline *deadline) {
  // Printed once everything is released, so that it is the last line, after the library's own.
  const CutEnd end = cut(inContextOpened, request, outputUrl, deadline);
  if (!end.cause.empty()) fprintf(stderr, "%s\n", end.cause.c_str());
  return end.status;
}
