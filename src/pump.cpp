#include "pump.h"

#include "common.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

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

// What a packet of the driving stream, with a timestamp, tells of the landing.
void note_driving(LandingFacts &facts, const AVStream *st, const AVPacket *packet, bool audioDrives) {
  const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  const int64_t shownMs = ts_ticks_to_ms(ticks_of(shown, st->time_base));
  if (facts.boundaryWithoutDts && !facts.dtsSinceBoundary) {
    if (packet->dts != AV_NOPTS_VALUE)
      facts.dtsSinceBoundary = true;
    else if (shownMs < facts.boundaryShownMs)
      facts.leadingWithoutDts = true;
  }
  if (!facts.boundaryRead && (audioDrives || (packet->flags & AV_PKT_FLAG_KEY))) {
    facts.boundaryRead = true;
    facts.boundaryShownMs = shownMs;
    facts.boundaryWithoutDts = !audioDrives && packet->dts == AV_NOPTS_VALUE;
  }
  if (packet->dts != AV_NOPTS_VALUE && ts_ticks_to_ms(ticks_of(packet->dts, st->time_base)) > facts.startMs)
    facts.decodedPastStart = true;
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

// Packets read from the landing's first keyframe on while the audio that judges the landing is
// awaited, in read order; the step takes them once the landing is accepted. What bounds it: the
// video a source stores between a keyframe and the audio of its time (under a second in common
// files); past kMax packets the landing is taken as it is.
class Awaiting {
 public:
  static constexpr size_t kMax = 256;
  bool full() const { return held_.size() == kMax; }

  // Takes the packet's reference; false when no packet could be made to hold it.
  bool hold(AVPacket *packet) {
    Packet slot;
    if (!spare_.empty()) {
      slot = std::move(spare_.back());
      spare_.pop_back();
    } else {
      slot.reset(av_packet_alloc());
      if (!slot) return false;
    }
    av_packet_move_ref(slot.get(), packet);
    held_.push_back(std::move(slot));
    return true;
  }

  // Oldest first; a packet the step fails on stays held, with what failed.
  PacketStep::Next release_to(PacketStep &step) {
    while (!held_.empty()) {
      const PacketStep::Next next = step.take(held_.front().get());
      if (next != PacketStep::Next::read_on) return next;
      spare_.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    return PacketStep::Next::read_on;
  }

  void drop() {
    while (!held_.empty()) {
      av_packet_unref(held_.front().get());
      spare_.push_back(std::move(held_.front()));
      held_.pop_front();
    }
  }

 private:
  std::deque<Packet> held_;
  std::vector<Packet> spare_;  // released, blank, kept for the next wait
};

}  // namespace

PumpEnd Pump::run(AVPacket *packet) {
  const int drivingIndex = plan.windowVideoIndex >= 0 ? plan.windowVideoIndex : plan.audioIndex;
  const bool audioDrives = plan.windowVideoIndex < 0;
  // Transcoded audio that drives the window decodes ahead of DTS what fills its first AAC frame.
  const int64_t needMs = saturating_add(request.startMs, -step->lead_in_ms());
  const bool audioNeeded = !audioDrives && plan.audioIndex >= 0 && plan.output_of(plan.audioIndex) >= 0;
  // Before the window opens, the step keeps no audio frame that ends at or before this.
  int64_t audioNeededTicks = first_tick_of_ms(request.startMs);
  if (audioNeeded && transcoder.active())
    audioNeededTicks = saturating_add(audioNeededTicks, -saturating_mul(transcoder.frame_ticks(), 2));
  LandingFacts unread;
  unread.startMs = needMs;
  unread.audioNeeded = audioNeeded;
  unread.audioNeededTicks = audioNeededTicks;
  bool judged = drivingIndex < 0;
  LandingFacts facts = unread;
  Awaiting awaiting;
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
    LandingVerdict verdict = LandingVerdict::early_enough;
    if (!judged && ret == AVERROR_EOF) {
      facts.readEnded = true;
      verdict = judge_landing(facts);
    }
    if (!judged && ret >= 0) {
      const AVStream *st = inContext->streams[packet->stream_index];
      const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      const bool timed = shown != AV_NOPTS_VALUE;
      if (timed && packet->stream_index == drivingIndex) {
        if (!landed) {
          landed = true;
          decodedMs = to_ms(packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts, st->time_base);
          reorderMs = audioDrives ? 0 : reorder_ms(st, packet);
        }
        note_driving(facts, st, packet, audioDrives);
      }
      if (timed && audioNeeded && packet->stream_index == plan.audioIndex && !facts.audioRead) {
        facts.audioRead = true;
        facts.audioStartTicks = ticks_of(shown, st->time_base);
      }
      if (facts.boundaryRead && awaiting.full()) facts.readEnded = true;
      verdict = judge_landing(facts);
    }
    if (!judged && verdict == LandingVerdict::too_late) {
      // A landing no earlier than the last one: the source has nothing before it to offer.
      const bool noEarlier = seeksBack > 0 && (landed ? previousLanded && decodedMs >= previousDecodedMs : !previousLanded);
      if (!noEarlier && seeksBack < kMaxSeeksBack) {
        if (!landed) {
          decodedMs = needMs;
          reorderMs = audioDrives ? 0 : reorder_ms(inContext->streams[drivingIndex], nullptr);
        }
        backMs = next_seek_back_ms(backMs, needMs, decodedMs, reorderMs);
        previousLanded = landed;
        previousDecodedMs = decodedMs;
        seeksBack++;
        if (ret >= 0) av_packet_unref(packet);
        awaiting.drop();
        if (seek_again(inContext, saturating_add(needMs, -backMs), deadline) < 0) {
          readError = AVERROR(EIO);
          return PumpEnd::read_failed;
        }
        step.reset();
        step = std::make_unique<PacketStep>(inContext, outContext, plan, request, transcoder);
        facts = unread;
        landed = false;
        continue;
      }
    }
    PacketStep::Next next = PacketStep::Next::read_on;
    if (!judged && verdict == LandingVerdict::wait && facts.boundaryRead) {
      // From the first keyframe on, the step would print: the packet waits for the verdict.
      if (!awaiting.hold(packet)) return PumpEnd::write_failed;
      continue;
    }
    if (!judged && verdict != LandingVerdict::wait) {
      judged = true;
      next = awaiting.release_to(*step);
    }
    if (next == PacketStep::Next::read_on && ret == AVERROR_EOF) next = step->take_end_of_source();
    if (next == PacketStep::Next::read_on && ret == AVERROR_EOF) return PumpEnd::source_ended;
    if (next == PacketStep::Next::read_on && ret < 0) {
      readError = ret;
      return PumpEnd::read_failed;
    }
    if (next == PacketStep::Next::read_on) next = step->take(packet);
    switch (next) {
      case PacketStep::Next::read_on: break;
      case PacketStep::Next::filter_failed: return PumpEnd::filter_failed;
      case PacketStep::Next::write_failed: return PumpEnd::write_failed;
    }
  }
}
