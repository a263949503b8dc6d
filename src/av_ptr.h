// Ownership of the library's records, visible in the type: one deleter per kind.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <memory>

// The library call nulls the pointer it is given, here only the parameter's copy. An I/O context
// that the caller supplied stays open and is the caller's to free.
struct CloseInput {
  void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
// Closes the layer that the output puts under its muxer (output.h), and the output behind it.
void close_output_io(AVIOContext **pb);

// Needs a context whose oformat is set. No trailer is written here, so av_write_trailer must run
// before the owner is reset, as finish() in cutter.cpp does.
struct FreeOutput {
  void operator()(AVFormatContext *c) const {
    if (c->flags & AVFMT_FLAG_CUSTOM_IO)
      close_output_io(&c->pb);
    else if (!(c->oformat->flags & AVFMT_NOFILE))
      avio_closep(&c->pb);
    // This call leaves pb alone, so the I/O is closed first; afterwards the pointer to it would be
    // lost.
    avformat_free_context(c);
  }
};
struct CloseIo {
  void operator()(AVIOContext *pb) const { avio_closep(&pb); }
};
struct FreePacket {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FreeFrame {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
// open_decoder() hands over the context before its later steps can fail, so one that never opened
// ends here too.
struct FreeCodecContext {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FreeFilter {
  void operator()(AVBSFContext *b) const { av_bsf_free(&b); }
};
struct FreeResampler {
  void operator()(SwrContext *s) const { swr_free(&s); }
};
// av_audio_fifo_free takes the pointer itself, not its address.
struct FreeAudioFifo {
  void operator()(AVAudioFifo *f) const { av_audio_fifo_free(f); }
};

using InputContext = std::unique_ptr<AVFormatContext, CloseInput>;
using OutputContext = std::unique_ptr<AVFormatContext, FreeOutput>;
using IoContext = std::unique_ptr<AVIOContext, CloseIo>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;
using CodecContext = std::unique_ptr<AVCodecContext, FreeCodecContext>;
using Filter = std::unique_ptr<AVBSFContext, FreeFilter>;
using Resampler = std::unique_ptr<SwrContext, FreeResampler>;
using AudioFifo = std::unique_ptr<AVAudioFifo, FreeAudioFifo>;
