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
class TsByteLayer final : public OutputLayer {
 public:
  TargetSink sink;  // sink.target: the real output
  TsPacketRewriter rewriter;

  // The first packet comes before any PCR: the PCRs lie near its time.
  void before_step_packet(const AVPacket *packet) override {
    const int64_t ticks = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (!rewriter.leads_pcr() && ticks != AV_NOPTS_VALUE) rewriter.lead_pcr(kMuxDelayTicks, ticks);
  }
  int mux(AVFormatContext *outContext, AVPacket *packet) override { return av_interleaved_write_frame(outContext, packet); }
  // A small audio frame that the muxer keeps goes now.
  int after_step_packet(AVFormatContext *outContext) override {
    const int ret = av_write_frame(outContext, nullptr);
    return ret < 0 ? ret : 0;
  }
  void close(AVIOContext *pb) override {
    avio_flush(pb);
    // Nothing more goes after a failed write. Otherwise what waits goes out, every PID ending at
    // counter 15.
    if (sink.target->error >= 0) rewriter.finish(sink);
    avio_closep(&sink.target);
  }
};

// The custom output's write callback. The muxer writes whole packets into a buffer of whole
// packets, so each hand-over is whole packets (a tail would go on unchanged). What can go is
// written out at once, as the muxer's own output was; a failed write of the real output fails
// this one with the same code, so the muxer reports it as before.
int write_ts_bytes(void *opaque, uint8_t *buf, int size) {
  TsByteLayer *layer = static_cast<TsByteLayer *>(static_cast<OutputLayer *>(opaque));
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
  const int ret = attach_output_layer(outContext, outputUrl, kLayerBufferSize, write_ts_bytes, layer.get(),
                                      &layer->sink.target);
  if (ret < 0) return ret;
  layer.release();
  return 0;
}

}  // namespace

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

  const int status = prep_outstreams(outContext, inContext, plan, request, transcoder, video);
  if (status != 0) return status;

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

