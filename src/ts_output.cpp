#include "ts_output.h"

#include "common.h"
#include "ts_packets.h"

#include <cstdio>
#include <memory>
#include <new>

extern "C" {
#include <libavutil/opt.h>
}

namespace {

// Line numbers that the setup-check stop lines carry; callers match on them.
constexpr int kCheckCopyNewStream = 32;
constexpr int kCheckCopyParameters = 35;
constexpr int kCheckOutputStreams = 263;

// What the muxer hands over in one go: 174 TS packets, about the library's own buffer size.
constexpr int kLayerBufferSize = 174 * kTsPacketSize;

// How long before its DTS every PES starts to arrive, by the PCR (90 kHz): half a second. Far
// above the frame or two by which the interleaving can put a PES late, so no PES comes after its
// decoding time; well within what a decoder buffers of each stream at its coded rate (an H.264
// CPB holds about a second at its level's peak rate).
constexpr int64_t kMuxDelayTicks = 45000;

// Packets from the rewriter into the real output's buffer.
class TargetSink final : public TsPacketRewriter::Sink {
 public:
  AVIOContext *target = nullptr;
  void write(const uint8_t *packet) override { avio_write(target, packet, kTsPacketSize); }
};

// The muxer writes through this into the real output.
struct TsByteLayer {
  TargetSink sink;  // sink.target: the real output
  TsPacketRewriter rewriter;
};

// The custom output's write callback. The muxer writes whole packets into a buffer of whole
// packets, so each hand-over is whole packets (a tail would go on unchanged). What can go is
// written out at once, as the muxer's own output was; a failed write of the real output fails
// this one with the same code, so the muxer reports it as before.
int write_ts_bytes(void *opaque, uint8_t *buf, int size) {
  TsByteLayer *layer = static_cast<TsByteLayer *>(opaque);
  AVIOContext *target = layer->sink.target;
  const int whole = size / kTsPacketSize;
  for (int i = 0; i < whole; i++) layer->rewriter.take(buf + i * kTsPacketSize, layer->sink);
  if (size > whole * kTsPacketSize) avio_write(target, buf + whole * kTsPacketSize, size - whole * kTsPacketSize);
  avio_flush(target);
  if (target->error < 0) return target->error;
  return size;
}

// Opens `outputUrl` and puts the packet layer between it and the muxer.
int open_byte_layer(AVFormatContext *outContext, const char *outputUrl) {
  std::unique_ptr<TsByteLayer> layer(new (std::nothrow) TsByteLayer);
  if (!layer) return AVERROR(ENOMEM);
  int ret = avio_open(&layer->sink.target, outputUrl, AVIO_FLAG_WRITE);
  if (ret < 0) return ret;
  uint8_t *buffer = static_cast<uint8_t *>(av_malloc(kLayerBufferSize));
  AVIOContext *pb = buffer ? avio_alloc_context(buffer, kLayerBufferSize, 1, layer.get(), nullptr,
                                                write_ts_bytes, nullptr)
                           : nullptr;
  if (!pb) {
    av_free(buffer);
    avio_closep(&layer->sink.target);
    return AVERROR(ENOMEM);
  }
  outContext->pb = pb;
  outContext->flags |= AVFMT_FLAG_CUSTOM_IO;
  layer.release();
  return 0;
}

}  // namespace

void close_ts_output_io(AVIOContext **pb) {
  if (!*pb) return;
  avio_flush(*pb);
  TsByteLayer *layer = static_cast<TsByteLayer *>((*pb)->opaque);
  // Nothing more goes after a failed write. Otherwise what waits goes out, every PID ending at
  // counter 15.
  if (layer->sink.target->error >= 0) layer->rewriter.finish(layer->sink);
  avio_closep(&layer->sink.target);
  delete layer;
  av_freep(&(*pb)->buffer);
  avio_context_free(pb);
}

int open_ts_output(OutputContext &output, AVFormatContext *inContext, const CutPlan &plan, const CutRequest &request,
                   AacTranscoder &transcoder, VideoTranscoder &video, const char *outputUrl) {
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
    if (!prep_outstream(outContext, inContext->streams[inIndex], request, transcoder, video))
      return kSetupCheckFailedStatus;
  if (!(outContext->nb_streams >= 1)) {
    report_failed_check("outContext->nb_streams >= 1", "tscarve", kCheckOutputStreams);
    return kSetupCheckFailedStatus;
  }

  if (!(outContext->oformat->flags & AVFMT_NOFILE)) {
    if (open_byte_layer(outContext, outputUrl) < 0) return -1;
  }
  // The muxer keeps an audio frame of up to this many bytes until the next one of its stream
  // comes, later than its place in the interleaving; 0 is its least, 170 bytes.
  if (av_opt_set_int(outContext->priv_data, "pes_payload_size", 0, 0) < 0) {
    fprintf(stderr, "Error occurred when opening output file\n");
    return -1;
  }
  if (avformat_write_header(outContext, nullptr) < 0) {
    fprintf(stderr, "Error occurred when opening output file\n");
    return -1;
  }
  return 0;
}

AVStream *prep_outstream(AVFormatContext *outContext, AVStream *inStream, const CutRequest &request,
                         AacTranscoder &transcoder, VideoTranscoder &video) {
  const AVCodecParameters *in = inStream->codecpar;
  if (in->codec_type == AVMEDIA_TYPE_AUDIO && in->codec_id != AV_CODEC_ID_AAC)
    return prep_outstream_audio_transcode(outContext, inStream, transcoder);
  const VideoFate fate = in->codec_type == AVMEDIA_TYPE_VIDEO ? video_fate(in->codec_id, request.video) : VideoFate::copy;
  if (fate == VideoFate::refuse) {
    fprintf(stderr, "video stream %d is %s, which MPEG-TS cannot carry as video; --video auto or h264 transcodes it\n",
            inStream->index, avcodec_get_name(in->codec_id));
    return nullptr;
  }
  if (fate == VideoFate::transcode) return prep_outstream_video_transcode(outContext, inStream, request.offsetMs, video);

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

int write_packet(AVFormatContext *outContext, AVPacket *packet, AacTranscoder &transcoder, VideoTranscoder &video) {
  const AVStream *outStream = outContext->streams[packet->stream_index];
  const int64_t ticks = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  TsByteLayer *layer = outContext->flags & AVFMT_FLAG_CUSTOM_IO ? static_cast<TsByteLayer *>(outContext->pb->opaque) : nullptr;
  // The first packet comes before any PCR: the PCRs lie near its time.
  if (layer && !layer->rewriter.leads_pcr() && ticks != AV_NOPTS_VALUE) layer->rewriter.lead_pcr(kMuxDelayTicks, ticks);
  int ret = 0;
  if (outStream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && transcoder.active())
    ret = transcoder.transcode_packet(outContext, packet, packet->stream_index);
  else if (outStream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && video.active())
    ret = video.transcode_packet(outContext, packet, packet->stream_index);
  else
    ret = av_interleaved_write_frame(outContext, packet);
  if (ret < 0) return ret;
  // A small audio frame that the muxer keeps goes now.
  ret = av_write_frame(outContext, nullptr);
  return ret < 0 ? ret : 0;
}

void try_flush_audio(AVFormatContext *outContext, int index, AacTranscoder &transcoder) {
  transcoder.flush(outContext, index);
}
