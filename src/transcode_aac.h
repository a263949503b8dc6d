// The audio transcoder's steps: decode, convert, queue in the FIFO, encode whole AAC frames.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <cstdint>

// init_resampler's result when its own setup check failed and has already been reported.
#define AVERROR_SETUP_CHECK FFERRTAG('S', 'C', 'H', 'K')

int init_resampler(AVCodecContext *input_codec_context, AVCodecContext *output_codec_context,
                   SwrContext **resample_context);
int init_fifo(AVAudioFifo **fifo, AVCodecContext *output_codec_context);
// Until the first samples are queued, decoded samples that lie before audioPts are dropped.
int read_decode_convert_and_store(AVAudioFifo *fifo, AVPacket *packet,
                                  AVCodecContext *input_codec_context,
                                  AVCodecContext *output_codec_context,
                                  SwrContext *resample_context, int64_t audioPts);
// How many leading samples of a decoded frame lie before audioPts (0 to nbSamples); the
// frame's pts is in 90 kHz ticks.
int samples_before(int64_t framePts, int nbSamples, int sampleRate, int64_t audioPts);
int load_encode_and_write(AVAudioFifo *fifo, AVFormatContext *outContext,
                          AVCodecContext *output_codec_context, int outIndex, int64_t audioPts);
// frame null drains the encoder. *got_packet tells whether a packet came out.
int encode_audio_frame(AVFrame *frame, AVFormatContext *outContext,
                       AVCodecContext *output_codec_context, int outIndex, int64_t audioPts,
                       int *got_packet);
const char *get_error_text(int error);
// Once a run has released its state: frees the buffers kept from packet to packet and sets the
// count of encoded 90 kHz ticks back to 0.
void reset_transcoder();
