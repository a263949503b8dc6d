#include "pump.h"

#include "common.h"

#include <algorithm>
#include <cstdio>

namespace {

int64_t to_ms(int64_t ts, AVRational timeBase) { return av_rescale_q(ts, timeBase, AVRational{1, 1000}); }

// How far a keyframe's presentation may lie after its decoding, in ms: what this packet shows
// (if any), or the stream's declared reordering in frames, whichever is larger. Only a guess:
// it sizes the next seek back, and proves nothing.
int64_t reorder_ms(const AVStream *st, const AVPacket *packet) {
  int64_t ms = 0;
  int64_t ticks = 0;
  if (packet && packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE && packet->pts > packet->dts &&
      !__builtin_sub_overflow(packet->pts, packet->dts, &ticks))
    ms = to_ms(ticks, st->time_base);
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (st->codecpar->video_delay > 0 && rate.num > 0 && rate.den > 0)
    ms = std::max(ms, av_rescale(st->codecpar->video_delay, 1000LL * rate.den, rate.num));
  return ms;
}

// The 90 kHz time of a packet still on its stream's clock, as the window will see it.
int64_t ticks_of(int64_t ts, AVRational timeBase) { return av_rescale_q(ts, timeBase, kTsTimeBase); }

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
  bool judged = drivingIndex < 0;
  LandingFacts facts{request.startMs};
  int seeksBack = 0;
  int64_t backMs = 0;
  // The landing: the first packet of the driving stream read since the seek, if any.
  bool landed = false;
  int64_t decodedMs = 0;
  int64_t reorderMs = 0;
  bool previousLanded = false;
  int64_t previousDecodedMs = 0;
  while (true) {
    if (step->finished()) {
      step->print_finished_range();
      return PumpEnd::finished;
    }
    start_step(deadline);
    int ret = av_read_frame(inContext, packet);
    bool seekBack = false;
    if (ret == AVERROR_EOF && !judged) {
      // The source ended before the landing was proven early enough.
      seekBack = true;
      judged = true;
    }
    if (ret >= 0 && !judged && packet->stream_index == drivingIndex &&
        (packet->pts != AV_NOPTS_VALUE || packet->dts != AV_NOPTS_VALUE)) {
      const AVStream *st = inContext->streams[drivingIndex];
      const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (!landed) {
        landed = true;
        decodedMs = to_ms(packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts, st->time_base);
        reorderMs = audioDrives ? 0 : reorder_ms(st, packet);
      }
      if (!facts.boundaryRead && (audioDrives || (packet->flags & AV_PKT_FLAG_KEY))) {
        facts.boundaryRead = true;
        facts.boundaryShownMs = ts_ticks_to_ms(ticks_of(shown, st->time_base));
      }
      if (packet->dts != AV_NOPTS_VALUE && ts_ticks_to_ms(ticks_of(packet->dts, st->time_base)) > request.startMs)
        facts.decodedPastStart = true;
      const LandingVerdict verdict = judge_landing(facts);
      judged = verdict != LandingVerdict::wait;
      seekBack = verdict == LandingVerdict::too_late;
    }
    if (seekBack) {
      // A landing no earlier than the last one: the source has nothing before it to offer.
      const bool noEarlier = seeksBack > 0 && (landed ? previousLanded && decodedMs >= previousDecodedMs : !previousLanded);
      if (!noEarlier && seeksBack < kMaxSeeksBack) {
        if (!landed) {
          decodedMs = request.startMs;
          reorderMs = audioDrives ? 0 : reorder_ms(inContext->streams[drivingIndex], nullptr);
        }
        backMs = next_seek_back_ms(backMs, request.startMs, decodedMs, reorderMs);
        previousLanded = landed;
        previousDecodedMs = decodedMs;
        seeksBack++;
        if (ret >= 0) av_packet_unref(packet);
        if (seek_again(inContext, saturating_add(request.startMs, -backMs), deadline) < 0) {
          readError = AVERROR(EIO);
          return PumpEnd::read_failed;
        }
        step.reset();
        step = std::make_unique<PacketStep>(inContext, outContext, plan, request, transcoder);
        judged = false;
        facts = LandingFacts{request.startMs};
        landed = false;
        continue;
      }
    }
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
    switch (step->take(packet)) {
      case PacketStep::Next::read_on: break;
      case PacketStep::Next::filter_failed: return PumpEnd::filter_failed;
      case PacketStep::Next::write_failed: return PumpEnd::write_failed;
    }
  }
}
