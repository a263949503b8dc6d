// Pieces that the audio and the video transcoder share: opening a decoder on the output's clock,
// and taking every packet an encoder has ready.
#pragma once

#include "av_ptr.h"

// Opens a decoder for `par`, fed packets in the output's 90 kHz ticks. `threads`: the decoder's
// thread count (0: as many as the machine has). AVERROR_DECODER_NOT_FOUND when the library has no
// decoder for the codec.
int open_decoder(const AVCodecParameters *par, int threads, CodecContext &decoder);

// Receives every packet that `encoder` has ready into `packet` and hands each to `take`, which
// must leave it blank. Returns 0 once the encoder wants more (or has ended), or the first error.
template <typename Take>
int receive_packets(AVCodecContext *encoder, AVPacket *packet, Take take) {
  for (;;) {
    int ret = avcodec_receive_packet(encoder, packet);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    ret = take(packet);
    av_packet_unref(packet);
    if (ret < 0) return ret;
  }
}
