/*
 * Sets up the output streams and I/O of a cut, then routes each packet of the step to the muxer,
 * either directly or through the transcoder of its media type. The container is chosen once in
 * open_output; after that the difference lies in the OutputLayer, which is found again through the
 * muxer's AVIOContext rather than passed along. An output without a layer goes straight to the
 * library's interleaving writer. A layer has to be attached before the first packet, or its calls
 * around that packet are skipped.
 */
#include "output.h"

#include "common.h"
#include "fmp4_output.h"
#include "ts_output.h"

#include <cstdio>

namespace {

// Line numbers that the setup-check stop lines carry; callers match on them.
constexpr int kCheckCopyNewStream = 32;
constexpr int kCheckCopyParameters = 35;
constexpr int kCheckOutputStreams = 263;

// The flag has to be tested before the cast: when the library opened the I/O itself, opaque points
// to the library's own data, not to an OutputLayer.
OutputLayer *layer_of(AVFormatContext *outContext) {
  return outContext->flags & AVFMT_FLAG_CUSTOM_IO ? static_cast<OutputLayer *>(outContext->pb->opaque) : nullptr;
}

const char *format_name(OutputFormat format) { return format == OutputFormat::fmp4 ? "fragmented MP4" : "MPEG-TS"; }

}  // namespace

void close_output_io(AVIOContext **pb) {
  if (!*pb) return;
  OutputLayer *layer = static_cast<OutputLayer *>((*pb)->opaque);
  // The layer closes first, while the AVIOContext and its buffer still exist, because flushing
  // needs both.
  layer->close(*pb);
  delete layer;
  // Freed through the context, not through the pointer first allocated, since the library may have
  // replaced the buffer. avio_context_free leaves the buffer alone and sets *pb to null, so a
  // second call returns at once.
  av_freep(&(*pb)->buffer);
  avio_context_free(pb);
}

int attach_output_layer(AVFormatContext *outContext, const char *outputUrl, int bufferSize,
                        int (*write)(void *opaque, uint8_t *buf, int size), OutputLayer *layer,
                        AVIOContext **target) {
  int ret = avio_open(target, outputUrl, AVIO_FLAG_WRITE);
  if (ret < 0) return ret;
  uint8_t *buffer = static_cast<uint8_t *>(av_malloc(bufferSize));
  // No read or seek callback is given, so the muxer gets a write-only output that it cannot seek
  // back in.
  AVIOContext *pb = buffer ? avio_alloc_context(buffer, bufferSize, 1, layer, nullptr, write, nullptr) : nullptr;
  if (!pb) {
    av_free(buffer);
    avio_closep(target);
    return AVERROR(ENOMEM);
  }
  // Set only once nothing more can fail, so a failed call leaves outContext as it was. The flag
  // also keeps the library from closing this pb itself.
  outContext->pb = pb;
  outContext->flags |= AVFMT_FLAG_CUSTOM_IO;
  return 0;
}

// Has to run before a PacketStep is built, as its constructor chooses the start code filter from
// startCodeVideo.
void fit_plan_to_output(CutPlan &plan, OutputFormat format) {
  plan.startCodeVideo = format == OutputFormat::ts;
  plan.fieldsInOnePacket = format == OutputFormat::fmp4;
}

int open_output(OutputContext &output, AVFormatContext *inContext, const CutPlan &plan, const CutRequest &request,
                AacTranscoder &transcoder, VideoTranscoder &video, const char *outputUrl, bool initOnly) {
  if (request.format == OutputFormat::fmp4)
    return open_fmp4_output(output, inContext, plan, request, transcoder, video, outputUrl, initOnly);
  return open_ts_output(output, inContext, plan, request, transcoder, video, outputUrl);
}

int prep_outstreams(AVFormatContext *outContext, AVFormatContext *inContext, const CutPlan &plan,
                    const CutRequest &request, AacTranscoder &transcoder, VideoTranscoder &video) {
  // The order fixes the output indexes: written {0, 2} makes input stream 2 output stream 1. The
  // first failure ends the setup.
  for (int inIndex : plan.written)
    if (!prep_outstream(outContext, inContext->streams[inIndex], request, transcoder, video))
      return kSetupCheckFailedStatus;
  // An empty plan passes the loop above without an error and is caught here.
  if (!(outContext->nb_streams >= 1)) {
    report_failed_check("outContext->nb_streams >= 1", "tscarve", kCheckOutputStreams);
    return kSetupCheckFailedStatus;
  }
  return 0;
}

AVStream *prep_outstream(AVFormatContext *outContext, AVStream *inStream, const CutRequest &request,
                         AacTranscoder &transcoder, VideoTranscoder &video) {
  const AVCodecParameters *in = inStream->codecpar;
  if (in->codec_type == AVMEDIA_TYPE_AUDIO && in->codec_id != AV_CODEC_ID_AAC)
    return prep_outstream_audio_transcode(outContext, inStream, transcoder);
  const VideoFate fate = in->codec_type == AVMEDIA_TYPE_VIDEO ? video_fate(in->codec_id, request.video, request.format)
                                                              : VideoFate::copy;
  if (fate == VideoFate::refuse) {
    fprintf(stderr, "video stream %d is %s, which %s cannot carry as video; --video auto or h264 transcodes it\n",
            inStream->index, avcodec_get_name(in->codec_id), format_name(request.format));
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
  // The tag belongs to the source's container; zero lets the muxer choose one that its own format
  // accepts.
  outStream->codecpar->codec_tag = 0;
  // Copied streams have no encoder here, so a global-header request has nothing to act on.
  return outStream;
}

int write_packet(AVFormatContext *outContext, AVPacket *packet, AacTranscoder &transcoder, VideoTranscoder &video) {
  const AVStream *outStream = outContext->streams[packet->stream_index];
  OutputLayer *layer = layer_of(outContext);
  if (layer) layer->before_step_packet(packet);
  int ret = 0;
  if (outStream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && transcoder.active())
    ret = transcoder.transcode_packet(outContext, packet, packet->stream_index);
  else if (outStream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && video.active())
    ret = video.transcode_packet(outContext, packet, packet->stream_index);
  else
    ret = mux_packet(outContext, packet);
  // After a failure the layer's after_step_packet is not called.
  if (ret < 0) return ret;
  return layer ? layer->after_step_packet(outContext) : 0;
}

int mux_packet(AVFormatContext *outContext, AVPacket *packet) {
  OutputLayer *layer = layer_of(outContext);
  return layer ? layer->mux(outContext, packet) : av_interleaved_write_frame(outContext, packet);
}

void try_flush_audio(AVFormatContext *outContext, int index, AacTranscoder &transcoder) {
  transcoder.flush(outContext, index);
}
