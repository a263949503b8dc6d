#include "transcode_video.h"

#include "codecs.h"
#include "common.h"
#include "output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {

// The encoder's settings (README, "Video transcoding", says how they were chosen).
constexpr const char *kEncoderName = "libx264";
constexpr const char *kPreset = "veryfast";
constexpr const char *kCrf = "21";
// For the decoder and the encoder alike. A window is too short for the encoder's automatic frame
// threads (one and a half per core) to fill their pipeline: four were faster, at half the memory.
constexpr int kThreads = 4;

AVRational frame_rate_of(const AVStream *st) {
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) return st->avg_frame_rate;
  if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) return st->r_frame_rate;
  return AVRational{25, 1};
}

void push_expected(std::vector<int64_t> &heap, int64_t pts) {
  heap.push_back(pts);
  std::push_heap(heap.begin(), heap.end(), std::greater<>());
}
int64_t pop_expected(std::vector<int64_t> &heap) {
  std::pop_heap(heap.begin(), heap.end(), std::greater<>());
  const int64_t pts = heap.back();
  heap.pop_back();
  return pts;
}

// The layout of a full-range (JPEG) format without its range, which the frame then carries.
AVPixelFormat without_range(int format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: return static_cast<AVPixelFormat>(format);
  }
}

}  // namespace

int h264_picture_size(int sourceSize) { return sourceSize > 1 ? sourceSize & ~1 : sourceSize; }

int h264_level_idc(int width, int height, AVRational frameRate) {
  // H.264 Annex A, table A-1: level_idc, MaxMBPS, MaxFS (macroblocks).
  struct Level {
    int idc;
    int64_t mbps;
    int64_t fs;
  };
  static constexpr Level kLevels[] = {
      {10, 1485, 99},        {11, 3000, 396},       {12, 6000, 396},       {13, 11880, 396},
      {20, 11880, 396},      {21, 19800, 792},      {22, 20250, 1620},     {30, 40500, 1620},
      {31, 108000, 3600},    {32, 216000, 5120},    {40, 245760, 8192},    {41, 245760, 8192},
      {42, 522240, 8704},    {50, 589824, 22080},   {51, 983040, 36864},   {52, 2073600, 36864},
      {60, 4177920, 139264}, {61, 8355840, 139264}, {62, 16711680, 139264},
  };
  if (width <= 0 || height <= 0) return 0;
  const int64_t mbWidth = (width + 15) / 16;
  const int64_t mbHeight = (height + 15) / 16;
  const int64_t frameSize = mbWidth * mbHeight;
  const AVRational rate = frameRate.num > 0 && frameRate.den > 0 ? frameRate : AVRational{25, 1};
  const int64_t mbps = (frameSize * rate.num + rate.den - 1) / rate.den;
  for (const Level &level : kLevels) {
    // Neither side may exceed the square root of 8 x MaxFS.
    const bool sides = mbWidth * mbWidth <= 8 * level.fs && mbHeight * mbHeight <= 8 * level.fs;
    if (frameSize <= level.fs && mbps <= level.mbps && sides) return level.idc;
  }
  return 0;
}

std::string h264_codecs_string(int levelIdc) {
  char name[16];
  snprintf(name, sizeof name, "avc1.6400%02x", levelIdc & 0xff);
  return name;
}

bool needs_deinterlace(AVFieldOrder order) {
  return order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB || order == AV_FIELD_BT;
}

AVStream *prep_outstream_video_transcode(AVFormatContext *outContext, AVStream *inStream, int64_t offsetMs,
                                         VideoTranscoder &transcoder) {
  const AVCodecParameters *in = inStream->codecpar;
  const char *name = avcodec_get_name(in->codec_id);
  fprintf(stderr, "Transcoding video stream %s:%d to h264\n", name, inStream->index);

  int ret = open_decoder(in, kThreads, transcoder.decoder_);
  if (ret < 0) {
    fprintf(stderr, "Could not open a video decoder for %s (%s)\n", name, error_text(ret).c_str());
    return nullptr;
  }
  const AVCodec *codec = avcodec_find_encoder_by_name(kEncoderName);
  if (!codec) {
    fprintf(stderr, "Could not find the H.264 encoder %s\n", kEncoderName);
    return nullptr;
  }
  AVStream *outStream = avformat_new_stream(outContext, nullptr);
  CodecContext encoder(avcodec_alloc_context3(codec));
  if (!outStream || !encoder) {
    fprintf(stderr, "Could not open the H.264 encoder %s (%s)\n", kEncoderName, error_text(AVERROR(ENOMEM)).c_str());
    return nullptr;
  }
  AVRational sar = av_guess_sample_aspect_ratio(nullptr, inStream, nullptr);
  if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
  AVCodecContext *enc = encoder.get();
  enc->width = h264_picture_size(in->width);
  enc->height = h264_picture_size(in->height);
  enc->sample_aspect_ratio = sar;
  // 8-bit 4:2:0 High profile, which every browser decodes, whatever the source's depth and sampling.
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->profile = FF_PROFILE_H264_HIGH;
  enc->level = h264_level_idc(enc->width, enc->height, frame_rate_of(inStream));
  if (enc->level == 0) enc->level = FF_LEVEL_UNKNOWN;
  // Limited range, which the filters convert every source to (a full-range one is Motion JPEG's).
  enc->color_range = AVCOL_RANGE_MPEG;
  enc->color_primaries = in->color_primaries;
  enc->color_trc = in->color_trc;
  enc->colorspace = in->color_space;
  enc->chroma_sample_location = in->chroma_location;
  // Frames are stamped with the source's times on the output's clock; the rate guides the rate control.
  enc->time_base = kTsTimeBase;
  enc->framerate = frame_rate_of(inStream);
  enc->thread_count = kThreads;
  // No B-frames: each picture is decoded at its own time, so a segment's first DTS lies above the
  // previous one's last whatever the source's timing. With them the encoder starts a segment's
  // DTS two intervals early, and where the source's interval grows or a picture is missing at a
  // segment's start that falls at or below where the segment before ended.
  enc->max_b_frames = 0;
  if (outContext->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ret = av_opt_set(enc->priv_data, "preset", kPreset, 0);
  if (ret >= 0) ret = av_opt_set(enc->priv_data, "crf", kCrf, 0);
  // The stream's timing in the SPS from the frame rate, not the 90 kHz clock of the stamps: with
  // it, every picture has a duration for the clients that take it from there. A scene cut starts
  // an IDR picture, never a plain I-picture that a reader takes for a keyframe and the encoder not.
  if (ret >= 0) ret = av_opt_set(enc->priv_data, "x264-params", "force-cfr=1:min-keyint=1", 0);
  if (ret >= 0) ret = avcodec_open2(enc, codec, nullptr);
  if (ret >= 0) ret = avcodec_parameters_from_context(outStream->codecpar, enc);
  if (ret < 0) {
    fprintf(stderr, "Could not open the H.264 encoder %s (%s)\n", kEncoderName, error_text(ret).c_str());
    return nullptr;
  }
  outStream->time_base = kTsTimeBase;
  outStream->sample_aspect_ratio = sar;
  transcoder.encoder_ = std::move(encoder);
  transcoder.deinterlace_ = needs_deinterlace(in->field_order);
  transcoder.offsetTicks_ = ms_to_ts_ticks(offsetMs);
  return outStream;
}

int VideoTranscoder::decode_only(AVPacket *packet) { return decode(packet, nullptr, -1); }

int VideoTranscoder::transcode_packet(AVFormatContext *outContext, AVPacket *packet, int outIndex) {
  // A packet without a time of its own (a frame's second field) adds no picture. Some containers
  // (AVI) give only decoding times: the pictures then come out with those.
  const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (shown != AV_NOPTS_VALUE) push_expected(expected_, shown);
  return decode(packet, outContext, outIndex);
}

// `outContext` null: nothing of the window can come out yet, since none of it was sent.
int VideoTranscoder::decode(AVPacket *packet, AVFormatContext *outContext, int outIndex) {
  // An empty packet would tell the decoder that the stream has ended.
  if (packet && packet->size == 0) return 0;
  if (!decoded_ && !(decoded_ = Frame(av_frame_alloc()))) return AVERROR(ENOMEM);
  AVCodecContext *decoder = decoder_.get();
  int ret = avcodec_send_packet(decoder, packet);
  // A packet that the decoder refuses is reported and skipped; its picture is made up later.
  if (ret < 0 && ret != AVERROR_EOF) {
    fprintf(stderr, "Could not decode video frame (error '%s')\n", error_text(ret).c_str());
    return 0;
  }
  for (;;) {
    ret = avcodec_receive_frame(decoder, decoded_.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) {
      fprintf(stderr, "Could not decode video frame (error '%s')\n", error_text(ret).c_str());
      return 0;
    }
    decodedAny_ = true;
    // A picture before the window is never written: only the deinterlacer, which looks at the
    // picture before, needs to see it.
    if (outContext || deinterlace_) ret = filter_frame(decoded_.get(), outContext, outIndex);
    av_frame_unref(decoded_.get());
    if (ret < 0) return ret;
  }
}

int VideoTranscoder::filter_frame(AVFrame *frame, AVFormatContext *outContext, int outIndex) {
  // The scaler takes the range from the frame; given a JPEG format instead, each of its threads
  // warns that the format is deprecated.
  const AVPixelFormat plain = without_range(frame->format);
  if (plain != frame->format) {
    frame->format = plain;
    frame->color_range = AVCOL_RANGE_JPEG;
  }
  // An odd-sized picture loses its last column or row here, without a copy, rather than being scaled.
  const int width = h264_picture_size(frame->width), height = h264_picture_size(frame->height);
  if (width != frame->width || height != frame->height) {
    frame->crop_right += frame->width - width;
    frame->crop_bottom += frame->height - height;
    int ret = av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED);
    if (ret < 0) {
      fprintf(stderr, "Could not filter video frame (error '%s')\n", error_text(ret).c_str());
      return ret;
    }
  }
  const bool fits = graph_ && frame->width == graphWidth_ && frame->height == graphHeight_ &&
                    frame->format == graphFormat_ && frame->color_range == graphRange_;
  if (!fits) {
    // What the graph holds goes out before it is made again for the new picture size or format.
    if (graph_) {
      int ret = av_buffersrc_add_frame(source_, nullptr);
      if (ret >= 0) ret = pull_filtered(outContext, outIndex);
      if (ret < 0) return ret;
    }
    int ret = open_filters(frame);
    if (ret < 0) {
      fprintf(stderr, "Could not set up the video filters (error '%s')\n", error_text(ret).c_str());
      return ret;
    }
  }
  frame->pts = frame->best_effort_timestamp;
  int ret = av_buffersrc_add_frame(source_, frame);
  if (ret < 0) {
    fprintf(stderr, "Could not filter video frame (error '%s')\n", error_text(ret).c_str());
    return ret;
  }
  return pull_filtered(outContext, outIndex);
}

// Deinterlaced one frame per frame where the source is interlaced, then brought to the encoder's
// size and format; a frame that already has them passes untouched.
int VideoTranscoder::open_filters(const AVFrame *frame) {
  graph_.reset(avfilter_graph_alloc());
  source_ = sink_ = nullptr;
  if (!graph_) return AVERROR(ENOMEM);
  // As many as the codecs have: by default the filters take a thread per core each.
  graph_->nb_threads = kThreads;
  const AVCodecContext *enc = encoder_.get();
  const AVRational sar = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : enc->sample_aspect_ratio;
  const std::string sourceArgs = "video_size=" + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                                 ":pix_fmt=" + std::to_string(frame->format) + ":time_base=1/" +
                                 std::to_string(kTsTicksPerSecond) + ":pixel_aspect=" + std::to_string(sar.num) + "/" +
                                 std::to_string(sar.den);
  int ret = avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", sourceArgs.c_str(), nullptr,
                                         graph_.get());
  if (ret >= 0)
    ret = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph_.get());
  if (ret < 0) return ret;
  // A picture that has the encoder's size and format already passes without a copy.
  const bool fits = frame->width == enc->width && frame->height == enc->height && frame->format == AV_PIX_FMT_YUV420P &&
                    frame->color_range != AVCOL_RANGE_JPEG;
  const std::string convert = fits ? "null" : "scale=" + std::to_string(enc->width) + ":" + std::to_string(enc->height) +
                                                  ":out_range=tv,format=yuv420p";
  const std::string chain =
      std::string(deinterlace_ ? "yadif=mode=send_frame:parity=auto:deint=interlaced," : "") + convert;
  AVFilterInOut *outputs = avfilter_inout_alloc();
  AVFilterInOut *inputs = avfilter_inout_alloc();
  if (!outputs || !inputs) ret = AVERROR(ENOMEM);
  if (ret >= 0) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    ret = avfilter_graph_parse_ptr(graph_.get(), chain.c_str(), &inputs, &outputs, nullptr);
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (ret >= 0) ret = avfilter_graph_config(graph_.get(), nullptr);
  if (ret < 0) return ret;
  graphWidth_ = frame->width;
  graphHeight_ = frame->height;
  graphFormat_ = frame->format;
  graphRange_ = frame->color_range;
  return 0;
}

int VideoTranscoder::pull_filtered(AVFormatContext *outContext, int outIndex) {
  if (!filtered_ && !(filtered_ = Frame(av_frame_alloc()))) return AVERROR(ENOMEM);
  for (;;) {
    int ret = av_buffersink_get_frame(sink_, filtered_.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) {
      fprintf(stderr, "Could not filter video frame (error '%s')\n", error_text(ret).c_str());
      return ret;
    }
    // Filters may count in a finer clock than they were given (yadif in half ticks).
    AVFrame *frame = filtered_.get();
    if (frame->pts != AV_NOPTS_VALUE) frame->pts = av_rescale_q(frame->pts, av_buffersink_get_time_base(sink_), kTsTimeBase);
    ret = place(frame, outContext, outIndex);
    av_frame_unref(filtered_.get());
    if (ret < 0) return ret;
  }
}

// Pictures come out in presentation order: one of the window is encoded at its own time; those
// of the window before it that never came (the decoder dropped them) are the last one again, so
// the window keeps its frame count; any other (before the window) is dropped.
int VideoTranscoder::place(AVFrame *frame, AVFormatContext *outContext, int outIndex) {
  if (!outContext) return 0;
  int64_t pts = frame->pts;
  if (pts == AV_NOPTS_VALUE) {
    if (expected_.empty()) return 0;
    pts = expected_.front();
  }
  while (!expected_.empty() && expected_.front() < pts) {
    const int64_t missing = pop_expected(expected_);
    report_missing(missing);
    const int ret = encode(lastPicture_ ? lastPicture_.get() : frame, missing, outContext, outIndex);
    if (ret < 0) return ret;
  }
  if (expected_.empty() || expected_.front() != pts) return 0;
  pop_expected(expected_);
  int ret = encode(frame, pts, outContext, outIndex);
  if (ret < 0) return ret;
  if (!lastPicture_ && !(lastPicture_ = Frame(av_frame_alloc()))) return AVERROR(ENOMEM);
  av_frame_unref(lastPicture_.get());
  return av_frame_ref(lastPicture_.get(), frame);
}

// Before the window's first decoded picture (leading pictures that refer to a GOP the source
// does not hold) there is none to repeat: that first one fills their places.
void VideoTranscoder::report_missing(int64_t pts) const {
  fprintf(stderr, "picture at %" PRId64 " ms not decoded: %s\n", ts_ticks_to_ms(saturating_add(pts, -offsetTicks_)),
          lastPicture_ ? "the one before it is shown again" : "the one after it is shown in its place");
}

int VideoTranscoder::encode(AVFrame *frame, int64_t pts, AVFormatContext *outContext, int outIndex) {
  frame->pts = pts;
  // The source's picture types are no choice of the encoder's: it starts with an IDR picture and
  // places the rest itself.
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  int ret = avcodec_send_frame(encoder_.get(), frame);
  if (ret < 0) {
    fprintf(stderr, "Could not encode video frame (error '%s')\n", error_text(ret).c_str());
    return ret;
  }
  return write_encoded(outContext, outIndex);
}

int VideoTranscoder::write_encoded(AVFormatContext *outContext, int outIndex) {
  if (!encoded_ && !(encoded_ = Packet(av_packet_alloc()))) return AVERROR(ENOMEM);
  bool writeFailed = false;
  const int ret = receive_packets(encoder_.get(), encoded_.get(), [&](AVPacket *packet) {
    packet->stream_index = outIndex;
    print_trace_line(true, (packet->flags & AV_PKT_FLAG_KEY) != 0,
                     ts_ticks_to_ms(saturating_add(packet->pts, -offsetTicks_)));
    const int written = mux_packet(outContext, packet);
    if (written < 0) {
      writeFailed = true;
      fprintf(stderr, "Could not write video frame (error '%s')\n", error_text(written).c_str());
    }
    return written;
  });
  if (ret < 0 && !writeFailed) fprintf(stderr, "Could not encode video frame (error '%s')\n", error_text(ret).c_str());
  return ret;
}

int VideoTranscoder::finish(AVFormatContext *outContext, int outIndex) {
  if (finished_ || !active()) return 0;
  finished_ = true;
  int ret = decode(nullptr, outContext, outIndex);
  if (ret >= 0 && graph_) ret = av_buffersrc_add_frame(source_, nullptr);
  if (ret >= 0 && graph_) ret = pull_filtered(outContext, outIndex);
  // The window's last pictures that never came out are the last one again.
  while (ret >= 0 && !expected_.empty() && lastPicture_) {
    const int64_t missing = pop_expected(expected_);
    report_missing(missing);
    ret = encode(lastPicture_.get(), missing, outContext, outIndex);
  }
  if (ret < 0) return ret;
  if (!expected_.empty())
    fprintf(stderr, "no picture of the window could be decoded: %zu pictures not written\n", expected_.size());
  ret = avcodec_send_frame(encoder_.get(), nullptr);
  if (ret < 0 && ret != AVERROR_EOF) return ret;
  return write_encoded(outContext, outIndex);
}
