// The video transcoder: decodes video that clients cannot play, deinterlaces it and converts it to
// 8-bit 4:2:0, and encodes it as H.264, each window's frames once with their own times.
#pragma once

#include "av_ptr.h"

extern "C" {
#include <libavfilter/avfilter.h>
}

#include <cstdint>
#include <string>
#include <vector>

struct FreeFilterGraph {
  void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); }
};
using FilterGraph = std::unique_ptr<AVFilterGraph, FreeFilterGraph>;

class VideoTranscoder {
 public:
  // Opens the decoder for `inStream` and the H.264 encoder, and adds the H.264 stream to
  // `outContext`. Returns null after printing what could not be opened.
  friend AVStream *prep_outstream_video_transcode(AVFormatContext *outContext, AVStream *inStream,
                                                  int64_t offsetMs, VideoTranscoder &transcoder);

  // True once setup has opened the encoder: the run's video is transcoded.
  bool active() const { return encoder_ != nullptr; }
  // True once the decoder has given a picture, of the window or before it.
  bool decoded_any() const { return decodedAny_; }

  // A packet before the window (shifted 90 kHz ticks), from a keyframe on: decoded for the
  // pictures that the window's first ones refer to, and not written.
  int decode_only(AVPacket *packet);
  // A packet of the window: decoded; its picture (when it has a time of its own: its pts, else its
  // dts) is encoded and written to output stream `outIndex` with that time, with whatever the
  // encoder has ready.
  int transcode_packet(AVFormatContext *outContext, AVPacket *packet, int outIndex);
  // Drains the decoder, the filters and the encoder into output stream `outIndex`. A picture of
  // the window that never came out of the decoder is the one before it again. Once only.
  int finish(AVFormatContext *outContext, int outIndex);

 private:
  int decode(AVPacket *packet, AVFormatContext *outContext, int outIndex);
  int filter_frame(AVFrame *frame, AVFormatContext *outContext, int outIndex);
  int open_filters(const AVFrame *frame);
  int pull_filtered(AVFormatContext *outContext, int outIndex);
  int place(AVFrame *frame, AVFormatContext *outContext, int outIndex);
  void report_missing(int64_t pts) const;
  int encode(AVFrame *frame, int64_t pts, AVFormatContext *outContext, int outIndex);
  int write_encoded(AVFormatContext *outContext, int outIndex);

  CodecContext decoder_;
  CodecContext encoder_;
  FilterGraph graph_;
  AVFilterContext *source_ = nullptr;  // owned by graph_
  AVFilterContext *sink_ = nullptr;    // owned by graph_
  bool deinterlace_ = false;
  // What the graph was made for; a frame that differs makes it again.
  int graphWidth_ = 0;
  int graphHeight_ = 0;
  int graphFormat_ = -1;
  AVColorRange graphRange_ = AVCOL_RANGE_UNSPECIFIED;
  int64_t offsetTicks_ = 0;
  // The times of the window's pictures not yet encoded (shifted 90 kHz), as a min-heap.
  std::vector<int64_t> expected_;
  Frame lastPicture_;  // the last picture encoded, for one that the decoder never gives
  bool finished_ = false;
  bool decodedAny_ = false;
  Frame decoded_;
  Frame filtered_;
  Packet encoded_;
};

// ---- Pure decisions, reachable by tests without media ----

// Whether a stream of this field order is deinterlaced: flagged interlaced, in either order.
bool needs_deinterlace(AVFieldOrder order);

// The encoded picture's width or height: 8-bit 4:2:0 H.264 takes only even sizes, so an odd
// one loses its last column or row.
int h264_picture_size(int sourceSize);

// The H.264 level (level_idc: 30 for 3.0) that the encoder is held to: the lowest whose frame
// size and macroblock rate take the picture, so that a playlist can name the stream's codec
// without encoding it. 0 where none does.
int h264_level_idc(int width, int height, AVRational frameRate);
// The RFC 6381 name of what the encoder writes at that level: High profile, "avc1.6400LL".
std::string h264_codecs_string(int levelIdc);
