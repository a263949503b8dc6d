#include "ts_output.h"

#include "common.h"

#include <cstdio>

namespace {

// Line numbers that the setup-check stop lines carry; callers match on them.
constexpr int kCheckCopyNewStream = 32;
constexpr int kCheckCopyParameters = 35;
constexpr int kCheckOutputStreams = 263;

}  // namespace

int open_ts_output(OutputContext &output, AVFormatContext *inContext, const CutPlan &plan,
                   AacTranscoder &transcoder, const char *outputUrl) {
  AVFormatContext *outContext = nullptr;
  if (avformat_alloc_output_context2(&outContext, nullptr, "mpegts", nullptr) < 0) {
    fprintf(stderr, "avformat_alloc_output_context2 failed\n");
    return -1;
  }
  output.reset(outContext);
  // Written timestamps are the source's plus the offset. Left to itself, the muxer would move
  // a window that starts with a negative DTS (B-frames at 0) later than its neighbours.
  outContext->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;

  for (int inIndex : plan.written)
    if (!prep_outstream(outContext, inContext->streams[inIndex], transcoder)) return kSetupCheckFailedStatus;
  if (!(outContext->nb_streams >= 1)) {
    report_failed_check("outContext->nb_streams >= 1", "tscarve", kCheckOutputStreams);
    return kSetupCheckFailedStatus;
  }

  if (!(outContext->oformat->flags & AVFMT_NOFILE)) {
    if (avio_open(&outContext->pb, outputUrl, AVIO_FLAG_WRITE) < 0) return -1;
  }
  if (avformat_write_header(outContext, nullptr) < 0) {
    fprintf(stderr, "Error occurred when opening output file\n");
    return -1;
  }
  return 0;
}

AVStream *prep_outstream(AVFormatContext *outContext, AVStream *inStream, AacTranscoder &transcoder) {
  const AVCodecParameters *in = inStream->codecpar;
  if (in->codec_type == AVMEDIA_TYPE_AUDIO && in->codec_id != AV_CODEC_ID_AAC)
    return prep_outstream_audio_transcode(outContext, inStream, transcoder);

  AVStream *outStream = avformat_new_stream(outContext, nullptr);
  if (!outStream) {
    report_failed_check("outStream", "tscarve", kCheckCopyNewStream);
    return nullptr;
  }
  int ret = avcodec_parameters_copy(outStream->codecpar, in);
  if (!(ret == 0)) {
    report_failed_check("ret == 0", "tscarve", kCheckCopyParameters);
    return nullptr;
  }
  outStream->time_base = inStream->time_base;
  outStream->codecpar->codec_tag = 0;
  // Copied streams have no encoder here, so a global-header request has nothing to act on.
  return outStream;
}

int write_packet(AVFormatContext *outContext, AVPacket *packet, AacTranscoder &transcoder) {
  const AVStream *outStream = outContext->streams[packet->stream_index];
  if (outStream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && transcoder.active())
    return transcoder.transcode_packet(outContext, packet, packet->stream_index);
  return av_interleaved_write_frame(outContext, packet);
}

void try_flush_audio(AVFormatContext *outContext, int index, AacTranscoder &transcoder) {
  transcoder.flush(outContext, index);
}
