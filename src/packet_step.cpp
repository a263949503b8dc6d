#include "packet_step.h"

#include "common.h"
#include "ts_output.h"

#include <cinttypes>
#include <cstdio>

namespace {

MediaKind media_kind(AVMediaType type) {
  if (type == AVMEDIA_TYPE_VIDEO) return MediaKind::video;
  if (type == AVMEDIA_TYPE_AUDIO) return MediaKind::audio;
  return MediaKind::other;
}

void print_trace_line(bool isVideo, const AVPacket *packet, int64_t packetMs) {
  fprintf(stderr, "\x1b[1;3%dmwrite frame isKeyframe:%2d; isVideo:%2d; ms:%10" PRId64 "\x1b[0m\n",
          isVideo ? 1 : 4, packet->flags == AV_PKT_FLAG_KEY ? 1 : 0, isVideo ? 1 : 0, packetMs);
}

}  // namespace

PacketStep::PacketStep(AVFormatContext *inContext, AVFormatContext *outContext, const CutPlan &plan,
                       const CutRequest &request, AacTranscoder &transcoder)
    : inContext_(inContext),
      outContext_(outContext),
      plan_(plan),
      request_(request),
      transcoder_(transcoder),
      filter_(open_start_code_filter(plan.windowVideoIndex >= 0 ? inContext->streams[plan.windowVideoIndex]
                                                                 : nullptr)),
      window_(window_start(request.startMs, request.durationMs, plan.audioIndex >= 0)),
      dtsTracks_(outContext->nb_streams),
      leadIn_(transcoder.active() ? av_packet_alloc() : nullptr) {}

void PacketStep::print_finished_range() const {
  fprintf(stderr,
          "\nFINISHED RANGE: %10" PRId64 " to %10" PRId64 " (%" PRId64 " ms)\n"
          "TARGET RANGE:   %10" PRId64 " to %10" PRId64 " (%" PRId64 " ms)\n\n",
          window_.firstKeyMs, window_.lastKeyMs, window_.lastKeyMs - window_.firstKeyMs, window_.startMs,
          window_.endMs, request_.durationMs);
}

void PacketStep::keep_lead_in(AVPacket *packet) {
  av_packet_unref(leadIn_.get());
  av_packet_move_ref(leadIn_.get(), packet);
}

void PacketStep::start_transcoded_audio(const AVPacket *firstWritten) {
  transcoder_.start_at(firstWritten->pts);
  if (!leadIn_) return;
  AVPacket *leadIn = leadIn_.get();
  shift_timestamps(leadIn, request_.offsetMs);
  const AudioStart start = transcoded_audio_start(shifted(openingPts_, request_.offsetMs), leadIn->pts,
                                                  leadIn->duration, firstWritten->pts);
  transcoder_.start_at(start.audioPts);
  if (start.decodeLeadIn) transcoder_.decode_lead_in(leadIn, firstWritten->pts);
  av_packet_unref(leadIn);
}

PacketStep::Next PacketStep::take(AVPacket *packet) {
  const int inIndex = packet->stream_index;
  if (!plan_.reaches_window(inIndex)) {
    av_packet_unref(packet);
    return Next::read_on;
  }
  const int outIndex = plan_.output_of(inIndex);
  const AVStream *inStream = inContext_->streams[inIndex];
  const MediaKind kind = media_kind(inStream->codecpar->codec_type);
  const bool startCodes = kind == MediaKind::video && (inStream->codecpar->codec_id == AV_CODEC_ID_H264 ||
                                                       inStream->codecpar->codec_id == AV_CODEC_ID_HEVC);

  if (startCodes && filter_packet(filter_.filter.get(), packet) < 0) {
    fprintf(stderr, "applying %s failed\n", filter_.name);
    return Next::stop;
  }

  av_packet_rescale_ts(packet, inStream->time_base, kTsTimeBase);
  const int64_t packetMs = ts_ticks_to_ms(packet->pts);
  packet->pos = -1;

  const WindowPacket facts{kind, packet->flags == AV_PKT_FLAG_KEY, packetMs, outIndex >= 0};
  const bool wasOpen = window_open(window_);
  const WindowStep step = window_step(window_, facts);
  if (!wasOpen && window_open(window_)) openingPts_ = packet->pts;
  if (step.start_frame) fprintf(stderr, "START FRAME: %10" PRId64 "\n", packetMs);
  if (step.skip_report)
    fprintf(stderr, " Skipped before finding keyframe: \t%" PRId64 " - %" PRId64 "\n", step.skipFromMs,
            step.skipToMs);
  if (step.verdict == Verdict::drop) {
    if (leadIn_ && inIndex == plan_.audioIndex && !transcoder_.started()) keep_lead_in(packet);
    av_packet_unref(packet);
    return Next::read_on;
  }

  print_trace_line(kind == MediaKind::video, packet, packetMs);
  packet->stream_index = outIndex;
  shift_timestamps(packet, request_.offsetMs);
  if (kind == MediaKind::audio && transcoder_.active() && !transcoder_.started()) start_transcoded_audio(packet);
  allow_equal_dts(dtsTracks_[outIndex], packet->pts, packet->dts);
  if (kind == MediaKind::video && !videoWritten_) {
    videoWritten_ = true;
    const AVBSFContext *h264 = inStream->codecpar->codec_id == AV_CODEC_ID_H264 ? filter_.filter.get() : nullptr;
    if (h264 && !has_parameter_sets(packet->data, packet->size, AV_CODEC_ID_H264) &&
        prepend_parameter_sets(packet, h264->par_out) < 0) {
      fprintf(stderr, "applying h264_mp4toannexb failed\n");
      return Next::stop;
    }
  }

  int ret = write_packet(outContext_, packet, transcoder_);
  if (ret < 0) {
    fprintf(stderr, "write_packet: %s\n", get_error_text(ret).c_str());
    return Next::stop;
  }
  av_packet_unref(packet);
  return Next::read_on;
}
