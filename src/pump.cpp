#include "pump.h"

#include "common.h"
#include "packet_queue.h"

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

// Packets read from the landing's first keyframe on while the audio that judges the landing is
// awaited, in read order; the step takes them once the landing is accepted. What bounds it: the
// video a source stores between a keyframe and the audio of its time (under a second in common
// files); past kMax packets the landing is taken as it is.
class Awaiting {
 public:
  static constexpr size_t kMax = 256;
  bool full() const { return held_.size() == kMax; }
  bool hold(AVPacket *packet) { return held_.push(packet); }

  // Oldest first; a packet the step fails on stays held, with what failed.
  PacketStep::Next release_to(PacketStep &step) {
    while (!held_.empty()) {
      const PacketStep::Next next = step.take(held_.front());
      if (next != PacketStep::Next::read_on) return next;
      held_.pop();
    }
    return PacketStep::Next::read_on;
  }

  void drop() { held_.clear(); }

 private:
  PacketQueue held_;
};

// Where the seek landed, judged from the packets read since: taken, or sought again further back.
class Landing {
 public:
  // `leadInMs`: how far before DTS audio that drives the window is decoded; `audioLeadTicks`: how
  // far before it audio that follows the video must begin (what the step keeps of it).
  // `gopBeforeNeeded`: the video is transcoded.
  Landing(const AVFormatContext *inContext, const CutPlan &plan, int64_t startMs, int64_t leadInMs,
          int64_t audioLeadTicks, bool gopBeforeNeeded);

  bool judged() const { return judged_; }
  bool boundary_read() const { return facts_.boundaryRead; }

  // What a packet read tells of the landing.
  void note(const AVStream *st, const AVPacket *packet);
  // Nothing more will be read for this landing: the source ended, or all that will be is held.
  void note_read_ended() { facts_.readEnded = true; }
  LandingVerdict verdict() const { return judge_landing(facts_); }

  // Bounded, and not once a landing is no earlier than the last: the source has nothing before it
  // to offer.
  bool may_seek_back() const;
  // Where to seek next (ms); the landing starts over, unread.
  int64_t seek_back_ms();
  // Taken as it is, whatever the verdict.
  void accept() { judged_ = true; }

 private:
  void note_driving(const AVStream *st, const AVPacket *packet);

  const int drivingIndex_;
  const int audioIndex_;
  const bool audioDrives_;
  const AVStream *driving_;
  // Transcoded audio that drives the window decodes ahead of DTS what fills its first AAC frame.
  const int64_t needMs_;
  LandingFacts unread_;
  LandingFacts facts_;
  bool judged_;
  // The landing: the first packet of the driving stream read since the seek, if any.
  bool landed_ = false;
  int64_t decodedMs_ = 0;
  int64_t reorderMs_ = 0;
  // The seeks back so far, and where the last one landed.
  int seeksBack_ = 0;
  int64_t backMs_ = 0;
  bool previousLanded_ = false;
  int64_t previousDecodedMs_ = 0;
};

Landing::Landing(const AVFormatContext *inContext, const CutPlan &plan, int64_t startMs, int64_t leadInMs,
                 int64_t audioLeadTicks, bool gopBeforeNeeded)
    : drivingIndex_(plan.windowVideoIndex >= 0 ? plan.windowVideoIndex : plan.audioIndex),
      audioIndex_(plan.audioIndex),
      audioDrives_(plan.windowVideoIndex < 0),
      driving_(drivingIndex_ >= 0 ? inContext->streams[drivingIndex_] : nullptr),
      needMs_(saturating_add(startMs, -leadInMs)),
      judged_(drivingIndex_ < 0) {
  const bool audioNeeded = !audioDrives_ && plan.audioIndex >= 0 && plan.output_of(plan.audioIndex) >= 0;
  // Before the window opens, the step keeps no audio frame that ends at or before this.
  const int64_t audioNeededTicks = saturating_add(first_tick_of_ms(startMs), -audioLeadTicks);
  unread_.startMs = needMs_;
  unread_.audioNeeded = audioNeeded;
  unread_.audioNeededTicks = audioNeededTicks;
  unread_.gopBeforeNeeded = gopBeforeNeeded && !audioDrives_;
  facts_ = unread_;
}

void Landing::note(const AVStream *st, const AVPacket *packet) {
  const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (shown == AV_NOPTS_VALUE) return;
  if (packet->stream_index == drivingIndex_) {
    if (!landed_) {
      landed_ = true;
      decodedMs_ = to_ms(packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts, st->time_base);
      reorderMs_ = audioDrives_ ? 0 : reorder_ms(st, packet);
    }
    note_driving(st, packet);
  }
  if (facts_.audioNeeded && packet->stream_index == audioIndex_ && !facts_.audioRead) {
    facts_.audioRead = true;
    facts_.audioStartTicks = ticks_of(shown, st->time_base);
  }
}

// A packet of the driving stream, with a timestamp.
void Landing::note_driving(const AVStream *st, const AVPacket *packet) {
  const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  const int64_t shownMs = ts_ticks_to_ms(ticks_of(shown, st->time_base));
  if (facts_.boundaryWithoutDts && !facts_.dtsSinceBoundary) {
    if (packet->dts != AV_NOPTS_VALUE)
      facts_.dtsSinceBoundary = true;
    else if (shownMs < facts_.boundaryShownMs)
      facts_.leadingWithoutDts = true;
  }
  const int64_t shownTicks = ticks_of(shown, st->time_base);
  if (facts_.boundaryRead && !facts_.afterBoundaryRead) {
    facts_.afterBoundaryRead = true;
    facts_.leadingAfterBoundary = shownTicks < facts_.boundaryShownTicks;
  }
  if (!facts_.boundaryRead && (audioDrives_ || (packet->flags & AV_PKT_FLAG_KEY))) {
    facts_.boundaryRead = true;
    facts_.boundaryShownMs = shownMs;
    facts_.boundaryShownTicks = shownTicks;
    facts_.boundaryWithoutDts = !audioDrives_ && packet->dts == AV_NOPTS_VALUE;
  }
  if (packet->dts != AV_NOPTS_VALUE && ts_ticks_to_ms(ticks_of(packet->dts, st->time_base)) > facts_.startMs)
    facts_.decodedPastStart = true;
}

bool Landing::may_seek_back() const {
  if (seeksBack_ >= kMaxSeeksBack) return false;
  if (seeksBack_ == 0) return true;
  if (landed_) return !previousLanded_ || decodedMs_ < previousDecodedMs_;
  return previousLanded_;
}

int64_t Landing::seek_back_ms() {
  // Nothing of the driving stream read: taken as landed at the start.
  if (!landed_) {
    decodedMs_ = needMs_;
    reorderMs_ = audioDrives_ ? 0 : reorder_ms(driving_, nullptr);
  }
  backMs_ = next_seek_back_ms(backMs_, needMs_, decodedMs_, reorderMs_);
  previousLanded_ = landed_;
  previousDecodedMs_ = decodedMs_;
  seeksBack_++;
  facts_ = unread_;
  landed_ = false;
  return saturating_add(needMs_, -backMs_);
}

// A failure of the step, as the pump ends on it.
PumpEnd end_of(PacketStep::Next next) {
  return next == PacketStep::Next::filter_failed ? PumpEnd::filter_failed : PumpEnd::write_failed;
}

}  // namespace

PumpEnd Pump::run(AVPacket *packet) {
  Landing landing(inContext, plan, request.startMs, step->lead_in_ms(), step->audio_lead_ticks(),
                  step->video_transcoded());
  // Nothing lies before the source's first packet to seek back to.
  if (fromStart) landing.accept();
  Awaiting awaiting;
  while (true) {
    if (step->finished()) {
      step->print_finished_range();
      return PumpEnd::finished;
    }
    start_step(deadline);
    const int ret = av_read_frame(inContext, packet);

    if (!landing.judged()) {
      if (ret >= 0) landing.note(inContext->streams[packet->stream_index], packet);
      if (ret >= 0 && landing.boundary_read() && awaiting.full()) landing.note_read_ended();
      if (ret == AVERROR_EOF) landing.note_read_ended();
      // A read that fails otherwise takes the landing as it is.
      const LandingVerdict verdict =
          ret >= 0 || ret == AVERROR_EOF ? landing.verdict() : LandingVerdict::early_enough;

      if (verdict == LandingVerdict::too_late && landing.may_seek_back()) {
        if (ret >= 0) av_packet_unref(packet);
        awaiting.drop();
        if (seek_again(inContext, landing.seek_back_ms(), deadline) < 0) {
          readError = AVERROR(EIO);
          return PumpEnd::read_failed;
        }
        step.reset();
        step = std::make_unique<PacketStep>(inContext, outContext, plan, request, transcoder, video);
        continue;
      }
      if (verdict == LandingVerdict::wait && landing.boundary_read()) {
        // From the first keyframe on, the step would print: the packet waits for the verdict.
        if (!awaiting.hold(packet)) return PumpEnd::write_failed;
        continue;
      }
      if (verdict != LandingVerdict::wait) {
        landing.accept();
        const PacketStep::Next next = awaiting.release_to(*step);
        if (next != PacketStep::Next::read_on) return end_of(next);
      }
    }

    if (ret == AVERROR_EOF) {
      const PacketStep::Next next = step->take_end_of_source();
      if (next != PacketStep::Next::read_on) return end_of(next);
      return PumpEnd::source_ended;
    }
    if (ret < 0) {
      readError = ret;
      return PumpEnd::read_failed;
    }
    const PacketStep::Next next = step->take(packet);
    if (next != PacketStep::Next::read_on) return end_of(next);
  }
}
