#include "codecs.h"

#include "common.h"

int open_decoder(const AVCodecParameters *par, int threads, CodecContext &decoder) {
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return AVERROR_DECODER_NOT_FOUND;
  decoder.reset(avcodec_alloc_context3(codec));
  if (!decoder) return AVERROR(ENOMEM);
  int ret = avcodec_parameters_to_context(decoder.get(), par);
  if (ret < 0) return ret;
  // The pump hands packets over in the output's 90 kHz ticks; frame stamps follow them.
  decoder->pkt_timebase = kTsTimeBase;
  decoder->thread_count = threads;
  return avcodec_open2(decoder.get(), codec, nullptr);
}
