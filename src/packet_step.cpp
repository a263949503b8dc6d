#include "packet_step.h"

#include "common.h"
#include "output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

MediaKind media_kind(AVMediaType type) {
  if (type == AVMEDIA_TYPE_VIDEO) return MediaKind::video;
  if (type == AVMEDIA_TYPE_AUDIO) return MediaKind::audio;
  return MediaKind::other;
}

// Demuxers add other bits to a keyframe's flags (a capture with wrong PES lengths marks every
// packet corrupt); only the key bit says what the packet is.
bool is_key(const AVPacket *packet) { return (packet->flags & AV_PKT_FLAG_KEY) != 0; }

// A packet's time on the output clock: its pts, or its dts where it has none.
int64_t packet_ticks(const AVPacket *packet) { return packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts; }
int64_t frame_end(const AVPacket *packet) {
  return saturating_add(packet_ticks(packet), std::max<int64_t>(packet->duration, 0));
}

void print_mend_line(int inIndex, int64_t packetMs, const TimestampMend &mend) {
  const char *dts = mend.dtsBelowPrevious ? "DTS below the previous one, set one tick past it"
                    : mend.dtsFarAbove    ? "DTS far above the previous one, set one frame past it"
                                          : "";
  const char *pts = mend.ptsBelowDts ? "PTS below DTS, set to DTS" : "";
  fprintf(stderr, "mended timestamps of stream %d at %" PRId64 " ms: %s%s%s\n", inIndex, packetMs, dts,
          *dts && *pts ? "; " : "", pts);
}

// The mend goes with the packet to its write (audio waits in the hold), so that a run reports
// only the packets it writes, and a step dropped at a seek back none.
void keep_mend(AVPacket *packet, const TimestampMend &mend) {
  const uintptr_t bits =
      (mend.dtsBelowPrevious ? 1u : 0u) | (mend.ptsBelowDts ? 2u : 0u) | (mend.dtsFarAbove ? 4u : 0u);
  packet->opaque = reinterpret_cast<void *>(bits);
}
TimestampMend kept_mend(const AVPacket *packet) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(packet->opaque);
  TimestampMend mend;
  mend.dtsBelowPrevious = (bits & 1u) != 0;
  mend.ptsBelowDts = (bits & 2u) != 0;
  mend.dtsFarAbove = (bits & 4u) != 0;
  return mend;
}

void trace_packet(bool isVideo, const AVPacket *packet, int64_t packetMs) {
  print_trace_line(isVideo, is_key(packet), packetMs);
}

constexpr int64_t kOpusPreRollTicks = 80 * kTsTicksPerMs;

}  // namespace

PacketStep::PacketStep(AVFormatContext *inContext, AVFormatContext *outContext, const CutPlan &plan,
                       const CutRequest &request, AacTranscoder &transcoder, VideoTranscoder &video)
    : inContext_(inContext),
      outContext_(outContext),
      plan_(plan),
      request_(request),
      transcoder_(transcoder),
      video_(video),
      videoTranscoded_(video.active()),
      filter_(open_start_code_filter(plan.windowVideoIndex >= 0 && !video.active() && plan.startCodeVideo
                                         ? inContext->streams[plan.windowVideoIndex]
                                         : nullptr)),
      window_(window_start(request.startMs, request.durationMs, plan.output_of(plan.audioIndex) >= 0, plan.windowVideoIndex < 0)),
      dtsTracks_(inContext->nb_streams),
      jumped_(inContext->nb_streams),
      audioFollowsVideo_(plan.windowVideoIndex >= 0 && plan.audioIndex >= 0),
      transcodedFollows_(audioFollowsVideo_ && transcoder.active()),
      transcodedDrives_(plan.windowVideoIndex < 0 && plan.audioIndex >= 0 && transcoder.active()) {
  if (!transcodedFollows_ && !transcodedDrives_) return;
  // Every run of the source puts its AAC frames on the grid that starts with the source's audio.
  // That is the first sample the decoder gives out: start_time, to which the library adds the
  // samples that the first packet tells the decoder to skip (Ogg's Opus pre-skip, an MP3 encoder's
  // delay).
  const AVStream *audio = inContext->streams[plan.audioIndex];
  int64_t start = audio->start_time != AV_NOPTS_VALUE ? av_rescale_q(audio->start_time, audio->time_base, kTsTimeBase) : 0;
  // Matroska stamps its first block where the codec delay begins and leaves the delay to the
  // decoder, so there the first sample comes the delay later.
  const AVCodecParameters *par = audio->codecpar;
  if (strncmp(inContext->iformat->name, "matroska", 8) == 0 && par->initial_padding > 0 && par->sample_rate > 0)
    start = saturating_add(start, av_rescale(par->initial_padding, kTsTicksPerSecond, par->sample_rate));
  audioStart_ = start;
  gridAnchor_ = shifted(start, request.offsetMs);
  if (audio->codecpar->seek_preroll > 0 && audio->codecpar->sample_rate > 0)
    preRollTicks_ = av_rescale(audio->codecpar->seek_preroll, kTsTicksPerSecond, audio->codecpar->sample_rate);
  // Opus needs 80 ms decoded ahead to settle, whether or not the container says so (MPEG-TS does
  // not): with less, a window's first AAC frames differ from what a run over the whole source makes.
  if (audio->codecpar->codec_id == AV_CODEC_ID_OPUS) preRollTicks_ = std::max(preRollTicks_, kOpusPreRollTicks);
}

void PacketStep::print_finished_range() const {
  fprintf(stderr,
          "\nFINISHED RANGE: %10" PRId64 " to %10" PRId64 " (%" PRId64 " ms)\n"
          "TARGET RANGE:   %10" PRId64 " to %10" PRId64 " (%" PRId64 " ms)\n\n",
          window_.firstKeyMs, window_.lastKeyMs, window_.lastKeyMs - window_.firstKeyMs, window_.startMs,
          window_.endMs, request_.durationMs);
}

int64_t PacketStep::lead_in_ms() const {
  if (!transcodedDrives_) return 0;
  // Rounded up, and a millisecond more for the window's truncation.
  return saturating_add(audio_lead_ticks(), kTsTicksPerMs - 1) / kTsTicksPerMs + 1;
}

int64_t PacketStep::audio_lead_ticks() const {
  if (!transcodedFollows_ && !transcodedDrives_) return 0;
  return transcoded_lead_ticks(transcoder_.frame_ticks(), preRollTicks_);
}

PacketStep::Next PacketStep::take(AVPacket *packet) {
  const int inIndex = packet->stream_index;
  if (!plan_.reaches_window(inIndex)) {
    av_packet_unref(packet);
    return Next::read_on;
  }
  const AVStream *inStream = inContext_->streams[inIndex];
  const MediaKind kind = media_kind(inStream->codecpar->codec_type);
  // Transcoded video goes to its decoder as the source has it.
  const bool startCodes = kind == MediaKind::video && !videoTranscoded_ && plan_.startCodeVideo &&
                          (inStream->codecpar->codec_id == AV_CODEC_ID_H264 ||
                           inStream->codecpar->codec_id == AV_CODEC_ID_HEVC);

  if (startCodes && filter_packet(filter_.filter.get(), packet) < 0) {
    fprintf(stderr, "applying %s failed\n", filter_.name);
    return Next::filter_failed;
  }

  av_packet_rescale_ts(packet, inStream->time_base, kTsTimeBase);
  const bool untimed = packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE;
  // An audio or video packet off its stream's course waits for the next timed one of its stream
  // to tell whether it is lone; what comes between (the rest of its frame) waits behind it.
  PacketQueue &jumped = jumped_[inIndex];
  if (!jumped.empty() && untimed && jumped.size() < kMaxJumped)
    return jumped.push(packet) ? Next::read_on : Next::write_failed;
  // A timed packet decides the jump; past kMaxJumped untimed ones, nothing has shown it damaged.
  if (!jumped.empty()) {
    const Next next = release_jumped(inIndex, untimed ? AV_NOPTS_VALUE : packet->dts);
    if (next != Next::read_on) return next;
  }
  if (kind != MediaKind::other && jumps_off_course(dtsTracks_[inIndex], packet->dts))
    return jumped.push(packet) ? Next::read_on : Next::write_failed;
  return take_timed(packet, false);
}

PacketStep::Next PacketStep::release_jumped(int inIndex, int64_t nextDts) {
  PacketQueue &jumped = jumped_[inIndex];
  if (jumped.empty()) return Next::read_on;
  bool lone = lone_jump(jumped.front()->dts, nextDts);
  while (!jumped.empty()) {
    const Next next = take_timed(jumped.front(), lone);
    if (next != Next::read_on) return next;
    lone = false;
    jumped.pop();
  }
  return Next::read_on;
}

// `lone`: the packet jumped off its stream's course, and the next one came back to it.
PacketStep::Next PacketStep::take_timed(AVPacket *packet, bool lone) {
  const int inIndex = packet->stream_index;
  const int outIndex = plan_.output_of(inIndex);
  const MediaKind kind = media_kind(inContext_->streams[inIndex]->codecpar->codec_type);
  // The parser gives no position to a packet it cut out of the middle of the source's PES.
  const bool inPreviousPes = packet->pos < 0;
  packet->pos = -1;
  // A video packet without timestamps (the second field of a field-coded frame) belongs to the
  // frame before it: it is decoded right after it, goes where it went and never moves the window.
  // One that shared its frame's PES goes back into it and needs no time of its own.
  const bool untimedVideo = kind == MediaKind::video && packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE;
  DtsTrack &track = dtsTracks_[inIndex];
  if (untimedVideo && !inPreviousPes) packet->dts = track.lastIn;
  // Mended before the window sees them, so that a packet is judged by the times it is written with.
  const TimestampMend mend = mend_timestamps(track, packet->pts, packet->dts, lone);
  if (untimedVideo) return take_untimed_video(packet, outIndex, inPreviousPes);
  const int64_t packetTicks = packet_ticks(packet);
  const int64_t packetMs = ts_ticks_to_ms(packetTicks);
  keep_mend(packet, mend);
  note_read(kind, packet, packetMs);

  const WindowPacket facts{kind, is_key(packet), packetMs, outIndex >= 0};
  const bool wasOpen = window_open(window_);
  const bool wasVideoDone = window_.videoDone;
  const WindowStep step = window_step(window_, facts);
  const bool opened = !wasOpen && window_open(window_);
  const bool closed = !wasVideoDone && window_.videoDone;
  if (opened) openTicks_ = packetTicks;
  if (closed) closeTicks_ = packetTicks;
  if (step.start_frame) fprintf(stderr, "START FRAME: %10" PRId64 "\n", packetMs);
  if (step.skip_report)
    fprintf(stderr, " Skipped before finding keyframe: \t%" PRId64 " - %" PRId64 "\n", step.skipFromMs,
            step.skipToMs);
  if (kind == MediaKind::video) {
    lastVideoWritten_ = step.verdict == Verdict::write;
    lastVideoMs_ = packetMs;
  }
  if (kind == MediaKind::audio && audioFollowsVideo_) return take_following_audio(packet);
  if (kind == MediaKind::audio && transcodedDrives_) return take_driving_audio(packet, opened);
  Next next = Next::read_on;
  if (step.verdict == Verdict::write) {
    next = emit(packet);
  } else if (decodes_ahead(kind, inIndex)) {
    next = decode_ahead(packet);
  } else {
    av_packet_unref(packet);
  }
  // The closing keyframe shows the last frame complete, and is not written, but decides the audio
  // all the same.
  if (next == Next::read_on && closed) next = write_held_video();
  if (next == Next::read_on && audioFollowsVideo_ && (opened || closed)) next = on_window_change(opened, closed);
  return next;
}

// The keyframe that opens or closes the window decides the audio held for it, and tells the
// transcoder where its frames start and end.
PacketStep::Next PacketStep::on_window_change(bool opened, bool closed) {
  if (transcodedFollows_ && opened)
    transcoder_.start_on_grid(gridAnchor_, shifted(openTicks_, request_.offsetMs),
                              shifted(audio_bounds().earliestClose, request_.offsetMs));
  if (transcodedFollows_ && closed) {
    const int ret = transcoder_.set_limit(outContext_, plan_.output_of(plan_.audioIndex),
                                          shifted(closeTicks_, request_.offsetMs));
    if (ret < 0) return write_failed(ret);
  }
  return release_held(false);
}

// Hands a packet that the window keeps to the muxer: its trace line, the output index, the offset,
// the transcoder's start and, on the first picture, the parameter sets.
PacketStep::Next PacketStep::emit(AVPacket *packet, bool traced) {
  const int inIndex = packet->stream_index;
  const int outIndex = plan_.output_of(inIndex);
  const AVStream *inStream = inContext_->streams[inIndex];
  const MediaKind kind = media_kind(inStream->codecpar->codec_type);
  const int64_t packetMs = ts_ticks_to_ms(packet_ticks(packet));
  const TimestampMend mend = kept_mend(packet);
  packet->opaque = nullptr;
  if (traced && mend.reported()) print_mend_line(inIndex, packetMs, mend);
  // Transcoded video: the packets that the encoder makes are the written ones, with their lines.
  const bool transcodedVideo = kind == MediaKind::video && videoTranscoded_;
  if (traced && !transcodedVideo) trace_packet(kind == MediaKind::video, packet, packetMs);
  packet->stream_index = outIndex;
  shift_timestamps(packet, request_.offsetMs);
  if (transcodedVideo) {
    videoWritten_ = true;
    return write(packet);
  }
  // Audio that drives its own window starts its AAC stream at its first written packet.
  if (kind == MediaKind::audio && transcoder_.active() && !transcoder_.started()) transcoder_.start_at(packet->pts);
  if (kind == MediaKind::video && !videoWritten_) {
    videoWritten_ = true;
    const AVBSFContext *h264 = inStream->codecpar->codec_id == AV_CODEC_ID_H264 ? filter_.filter.get() : nullptr;
    if (h264 && !has_parameter_sets(packet->data, packet->size, AV_CODEC_ID_H264) &&
        prepend_parameter_sets(packet, h264->par_out) < 0) {
      fprintf(stderr, "applying h264_mp4toannexb failed\n");
      return Next::filter_failed;
    }
  }
  if (kind == MediaKind::video) return hold_video(packet);
  return write(packet);
}

AudioBounds PacketStep::audio_bounds() const {
  AudioBounds b;
  b.earliestOpen = first_tick_of_ms(window_.startMs);
  b.openKnown = window_open(window_);
  b.open = openTicks_;
  // The closing keyframe lies at or after the end, and is never the opening one.
  b.earliestClose = std::max(first_tick_of_ms(window_.endMs), saturating_add(openTicks_, 1));
  b.closeKnown = window_.videoDone;
  b.close = closeTicks_;
  if (transcodedFollows_ || transcodedDrives_) {
    b.transcoded = true;
    b.aacFrame = transcoder_.frame_ticks();
    b.preRoll = preRollTicks_;
    // Where the transcoder's first frame starts, back on the source's clock.
    // A frame more is decoded ahead, or the decoder's own pre-roll where that is longer (Opus):
    // some decoders give their first frame after a jump late.
    b.feedFrom = saturating_add(saturating_add(transcoder_.audio_pts(), -ms_to_ts_ticks(request_.offsetMs)),
                                -std::max(b.aacFrame, b.preRoll));
  }
  return b;
}

// Transcoded audio that drives its own window is judged as audio that follows video, with its
// packets in place of keyframes, and decodes ahead what fills the window's first AAC frame. The
// window owns the AAC frames that end after DTS and at or before DTS + DUR, where its opening and
// closing packets are: the run that closes a window at DTS and the run that opens the next one
// there read packets of their own, and a source cut into packets from wherever a seek lands (PCM)
// gives them different times. A window that starts at or before the source's audio owns the grid
// from its first frame.
PacketStep::Next PacketStep::take_driving_audio(AVPacket *packet, bool opened) {
  if (opened) {
    const int64_t openPts = std::max(first_tick_of_ms(window_.startMs), audioStart_);
    transcoder_.start_on_grid(gridAnchor_, shifted(openPts, request_.offsetMs),
                              shifted(first_tick_of_ms(window_.endMs), request_.offsetMs));
  }
  return take_following_audio(packet);
}

PacketStep::Next PacketStep::take_following_audio(AVPacket *packet) {
  if (plan_.output_of(packet->stream_index) < 0 || window_.audioDone) {
    av_packet_unref(packet);
    return Next::read_on;
  }
  const int64_t ticks = packet_ticks(packet);
  // A frame without timestamps goes where the frame before it went.
  if (ticks == AV_NOPTS_VALUE) {
    if (lastAudioWritten_ && held_.empty()) return emit(packet);
    av_packet_unref(packet);
    return Next::read_on;
  }
  const AudioFate fate = !held_.empty() ? AudioFate::hold : audio_fate(audio_bounds(), ticks, frame_end(packet));
  if (fate != AudioFate::hold) return give_audio(packet, fate);
  if (held_.size() == kMaxHeldAudio) {
    // Full: the oldest is decided as if its keyframe had come.
    const Next next = release_held(true);
    if (next != Next::read_on) return next;
  }
  // Held in read order behind what is held already.
  if (!held_.push(packet)) return Next::write_failed;
  return release_held(false);
}

// Gives the held audio, oldest first, to the window the keyframes read so far decide.
// `force` decides the oldest one even when it cannot be yet (source ended, or the queue full).
PacketStep::Next PacketStep::release_held(bool force) {
  while (!held_.empty()) {
    AVPacket *packet = held_.front();
    AudioFate fate =
        window_.audioDone ? AudioFate::drop : audio_fate(audio_bounds(), packet_ticks(packet), frame_end(packet));
    if (fate == AudioFate::hold && !force) return Next::read_on;
    if (fate == AudioFate::hold) fate = window_open(window_) ? AudioFate::write : AudioFate::drop;
    force = false;
    const Next next = give_audio(packet, fate);
    if (next != Next::read_on) return next;
    held_.pop();
  }
  return Next::read_on;
}

PacketStep::Next PacketStep::give_audio(AVPacket *packet, AudioFate fate) {
  if (fate == AudioFate::after) window_.audioDone = true;
  lastAudioWritten_ = fate == AudioFate::write;
  if (fate == AudioFate::write || fate == AudioFate::lead_in) return emit(packet, fate == AudioFate::write);
  av_packet_unref(packet);
  return Next::read_on;
}

PacketStep::Next PacketStep::take_end_of_source() {
  for (size_t i = 0; i < jumped_.size(); i++) {
    const Next next = release_jumped(static_cast<int>(i), AV_NOPTS_VALUE);
    if (next != Next::read_on) return next;
  }
  const Next video = write_held_video();
  if (video != Next::read_on) return video;
  // No closing keyframe will come: everything held after the opening one is this window's.
  while (!held_.empty()) {
    const Next next = release_held(true);
    if (next != Next::read_on) return next;
  }
  if (transcodedFollows_ && transcoder_.started()) {
    const int ret = transcoder_.set_limit(outContext_, plan_.output_of(plan_.audioIndex), INT64_MAX);
    if (ret < 0) return write_failed(ret);
  }
  // The last window of an audio-only source ends with the source's last sample.
  if (transcodedDrives_ && transcoder_.started()) {
    const int ret = transcoder_.pad_last_frame(outContext_, plan_.output_of(plan_.audioIndex));
    if (ret < 0) return write_failed(ret);
  }
  return Next::read_on;
}

// Before the window, from the keyframe that its first pictures may refer to back on.
bool PacketStep::decodes_ahead(MediaKind kind, int inIndex) const {
  return videoTranscoded_ && kind == MediaKind::video && inIndex == plan_.windowVideoIndex && window_.keySeen &&
         !window_open(window_);
}

PacketStep::Next PacketStep::decode_ahead(AVPacket *packet) {
  shift_timestamps(packet, request_.offsetMs);
  const int ret = video_.decode_only(packet);
  av_packet_unref(packet);
  return ret < 0 ? write_failed(ret) : Next::read_on;
}

PacketStep::Next PacketStep::take_untimed_video(AVPacket *packet, int outIndex, bool inPreviousPes) {
  // The decoder takes a frame's second field as the source has it, untimed: it adds no picture.
  if (videoTranscoded_ && lastVideoWritten_ && outIndex >= 0) {
    packet->dts = AV_NOPTS_VALUE;
    packet->stream_index = outIndex;
    return write(packet);
  }
  if (decodes_ahead(MediaKind::video, packet->stream_index)) return decode_ahead(packet);
  if (!lastVideoWritten_ || outIndex < 0 || (inPreviousPes && !videoHeld_)) {
    av_packet_unref(packet);
    return Next::read_on;
  }
  if (inPreviousPes || (plan_.fieldsInOnePacket && videoHeld_)) return append_to_held_video(packet);
  trace_packet(true, packet, lastVideoMs_);
  // The frame's DTS moved one tick on; the PTS stays unset, as in the source, so the muxer
  // writes the PES without one.
  packet->dts = shifted(packet->dts, request_.offsetMs);
  packet->stream_index = outIndex;
  return hold_video(packet);
}

void PacketStep::note_read(MediaKind kind, const AVPacket *packet, int64_t packetMs) {
  const MediaKind driver = plan_.windowVideoIndex >= 0 ? MediaKind::video : MediaKind::audio;
  if (kind != driver) return;
  const int64_t endMs = saturating_add(packetMs, ts_ticks_to_ms(packet->duration));
  if (!drivingRead_ || endMs > drivingEndMs_) drivingEndMs_ = endMs;
  drivingRead_ = true;
}

// Both fields in one access unit, so one PES with the frame's timestamps, as the source had them.
PacketStep::Next PacketStep::append_to_held_video(AVPacket *packet) {
  AVPacket *held = heldVideo_.get();
  const int at = held->size;
  const int ret = av_grow_packet(held, packet->size);
  if (ret < 0) return write_failed(ret);
  memcpy(held->data + at, packet->data, packet->size);
  av_packet_unref(packet);
  return Next::read_on;
}

PacketStep::Next PacketStep::write_held_video() {
  // Transcoded video is held in the decoder and the encoder instead, and goes out whole.
  if (videoTranscoded_ && videoWritten_) {
    const int ret = video_.finish(outContext_, plan_.output_of(plan_.windowVideoIndex));
    return ret < 0 ? write_failed(ret) : Next::read_on;
  }
  if (!videoHeld_) return Next::read_on;
  videoHeld_ = false;
  return write(heldVideo_.get());
}

// Video waits for the next video packet, which may be the rest of its PES.
PacketStep::Next PacketStep::hold_video(AVPacket *packet) {
  const Next next = write_held_video();
  if (next != Next::read_on) return next;
  if (!heldVideo_) heldVideo_.reset(av_packet_alloc());
  if (!heldVideo_) return write_failed(AVERROR(ENOMEM));
  av_packet_move_ref(heldVideo_.get(), packet);
  videoHeld_ = true;
  return Next::read_on;
}

PacketStep::Next PacketStep::write(AVPacket *packet) {
  int ret = write_packet(outContext_, packet, transcoder_, video_);
  if (ret < 0) return write_failed(ret);
  av_packet_unref(packet);
  return Next::read_on;
}

PacketStep::Next PacketStep::write_failed(int ret) {
  writeFailed_ = true;
  fprintf(stderr, "write_packet: %s\n", error_text(ret).c_str());
  return Next::write_failed;
}
