#include "pump.h"

#include "common.h"

#include <algorithm>
#include <cstdio>

namespace {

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

}  // namespace

PumpEnd Pump::run(AVPacket *packet) {
  const int drivingIndex = plan.windowVideoIndex >= 0 ? plan.windowVideoIndex : plan.audioIndex;
  const bool audioDrives = plan.windowVideoIndex < 0;
  // Transcoded audio that drives the window decodes ahead of DTS what fills its first AAC frame.
  const int64_t needMs = saturating_add(request.startMs, -step->lead_in_ms());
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
          judge_landing(inContext->streams[drivingIndex], packet, needMs, audioDrives);
      // A landing no earlier than the last one: the source has nothing before it to offer.
      const bool noEarlier = seeksBack > 0 && landing.decodedMs >= previousDecodedMs;
      judged = landing.early_enough || noEarlier || seeksBack == kMaxSeeksBack;
      if (!judged) {
        backMs = next_seek_back_ms(backMs, needMs, landing.decodedMs, landing.reorderMs);
        previousDecodedMs = landing.decodedMs;
        seeksBack++;
        av_packet_unref(packet);
        if (seek_again(inContext, saturating_add(needMs, -backMs), deadline) < 0) {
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
