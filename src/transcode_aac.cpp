#include "transcode_aac.h"

#include "tscarve.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace {

constexpr int kCheckSampleRate = 99;

// 90 kHz ticks encoded since audioPts.
int64_t pts = 0;

char error_buffer[255];

// Kept from packet to packet: made afresh for every packet they showed in profiles (a new
// sample buffer is filled with silence first). reset_transcoder releases them.
uint8_t **converted_input_samples = nullptr;
int converted_capacity = 0;  // samples per channel
AVFrame *output_frame = nullptr;
AVPacket *encoded_packet = nullptr;

int init_input_frame(AVFrame **frame) {
  if (!(*frame = av_frame_alloc())) {
    fprintf(stderr, "Could not allocate input frame\n");
    return AVERROR(ENOMEM);
  }
  return 0;
}

// Sends `packet` (when given) and takes the next frame that the decoder has for it.
int decode_audio_frame(AVFrame *frame, AVPacket *packet, AVCodecContext *input_codec_context,
                       int *got_frame) {
  *got_frame = 0;
  int ret = packet ? avcodec_send_packet(input_codec_context, packet) : 0;
  if (ret >= 0) ret = avcodec_receive_frame(input_codec_context, frame);
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
  if (ret < 0) {
    fprintf(stderr, "Could not decode frame (error '%s')\n", get_error_text(ret));
    return ret;
  }
  *got_frame = 1;
  return 0;
}

void free_converted_samples() {
  if (converted_input_samples) av_freep(&converted_input_samples[0]);
  av_freep(&converted_input_samples);
  converted_capacity = 0;
}

// Makes the converted-sample buffer hold at least `frame_size` samples.
int init_converted_samples(AVCodecContext *output_codec_context, int frame_size) {
  if (frame_size <= converted_capacity) return 0;
  free_converted_samples();
  const int channels = output_codec_context->ch_layout.nb_channels;
  if (!(converted_input_samples = static_cast<uint8_t **>(av_calloc(channels, sizeof(*converted_input_samples))))) {
    fprintf(stderr, "Could not allocate converted input sample pointers\n");
    return AVERROR(ENOMEM);
  }
  int ret = av_samples_alloc(converted_input_samples, nullptr, channels, frame_size,
                             output_codec_context->sample_fmt, 0);
  if (ret < 0) {
    fprintf(stderr, "Could not allocate converted input samples (error '%s')\n", get_error_text(ret));
    av_freep(&converted_input_samples);
    return ret;
  }
  converted_capacity = frame_size;
  return 0;
}

int add_samples_to_fifo(AVAudioFifo *fifo, int frame_size) {
  int ret = av_audio_fifo_realloc(fifo, av_audio_fifo_size(fifo) + frame_size);
  if (ret < 0) {
    fprintf(stderr, "Could not reallocate FIFO\n");
    return ret;
  }
  if (av_audio_fifo_write(fifo, reinterpret_cast<void **>(converted_input_samples), frame_size) < frame_size) {
    fprintf(stderr, "Could not write data to FIFO\n");
    return AVERROR_EXIT;
  }
  return 0;
}

// Streams change their channel count midway (a stereo advert in a 5.1 programme): the converter
// follows, or it would read planes that are not there. The rate cannot follow, since the encoder
// and the stamps are fixed to it.
int fit_converter_to_frame(const AVFrame *input_frame, SwrContext *resample_context) {
  AVChannelLayout in_layout{};
  AVSampleFormat in_format = AV_SAMPLE_FMT_NONE;
  int64_t in_rate = 0;
  int ret = av_opt_get_chlayout(resample_context, "in_chlayout", 0, &in_layout);
  if (ret >= 0) ret = av_opt_get_sample_fmt(resample_context, "in_sample_fmt", 0, &in_format);
  if (ret >= 0) ret = av_opt_get_int(resample_context, "in_sample_rate", 0, &in_rate);
  const bool fits = in_layout.nb_channels == input_frame->ch_layout.nb_channels && in_format == input_frame->format;
  av_channel_layout_uninit(&in_layout);
  if (ret >= 0 && in_rate != input_frame->sample_rate) ret = AVERROR_INPUT_CHANGED;
  if (ret < 0 || fits) return ret;

  // As at setup, the channel count alone decides the layout.
  av_channel_layout_default(&in_layout, input_frame->ch_layout.nb_channels);
  ret = av_opt_set_chlayout(resample_context, "in_chlayout", &in_layout, 0);
  if (ret >= 0)
    ret = av_opt_set_sample_fmt(resample_context, "in_sample_fmt", static_cast<AVSampleFormat>(input_frame->format), 0);
  if (ret >= 0) ret = swr_init(resample_context);
  return ret;
}

int convert_samples(const AVFrame *input_frame, SwrContext *resample_context) {
  fprintf(stderr, "convert_samples frame_size %d\n", input_frame->nb_samples);
  int ret = fit_converter_to_frame(input_frame, resample_context);
  if (ret >= 0)
    ret = swr_convert(resample_context, converted_input_samples, input_frame->nb_samples,
                      const_cast<const uint8_t **>(input_frame->extended_data), input_frame->nb_samples);
  if (ret < 0) {
    fprintf(stderr, "Could not convert input samples (error '%s')\n", get_error_text(ret));
    return ret;
  }
  return 0;
}

// Converts one decoded frame and queues its samples.
int store_frame(AVAudioFifo *fifo, const AVFrame *input_frame, AVCodecContext *output_codec_context,
                SwrContext *resample_context) {
  int ret = init_converted_samples(output_codec_context, input_frame->nb_samples);
  if (ret == 0) ret = convert_samples(input_frame, resample_context);
  if (ret == 0) ret = add_samples_to_fifo(fifo, input_frame->nb_samples);
  return ret;
}

// The one frame handed to the encoder, made once for a whole encoder frame; later calls only
// make sure that the encoder holds no reference to its samples.
int init_output_frame(AVCodecContext *output_codec_context, int frame_size) {
  int ret = 0;
  if (!output_frame) {
    if (!(output_frame = av_frame_alloc())) {
      fprintf(stderr, "Could not allocate output frame\n");
      return AVERROR_EXIT;
    }
    output_frame->nb_samples = output_codec_context->frame_size;
    av_channel_layout_copy(&output_frame->ch_layout, &output_codec_context->ch_layout);
    output_frame->format = output_codec_context->sample_fmt;
    output_frame->sample_rate = output_codec_context->sample_rate;
    ret = av_frame_get_buffer(output_frame, 0);
  } else {
    output_frame->nb_samples = output_codec_context->frame_size;
    ret = av_frame_make_writable(output_frame);
  }
  if (ret < 0) {
    fprintf(stderr, "Could allocate output frame samples (error '%s')\n", get_error_text(ret));
    av_frame_free(&output_frame);
    return ret;
  }
  output_frame->nb_samples = frame_size;
  return 0;
}

}  // namespace

void reset_transcoder() {
  free_converted_samples();
  av_frame_free(&output_frame);
  av_packet_free(&encoded_packet);
  pts = 0;
}

const char *get_error_text(int error) {
  av_strerror(error, error_buffer, sizeof(error_buffer));
  return error_buffer;
}

int init_resampler(AVCodecContext *input_codec_context, AVCodecContext *output_codec_context,
                   SwrContext **resample_context) {
  // The source's own layout is not trusted: its channel count decides.
  AVChannelLayout in_layout;
  AVChannelLayout out_layout;
  av_channel_layout_default(&in_layout, input_codec_context->ch_layout.nb_channels);
  av_channel_layout_default(&out_layout, output_codec_context->ch_layout.nb_channels);
  *resample_context = nullptr;
  swr_alloc_set_opts2(resample_context, &out_layout, output_codec_context->sample_fmt,
                      output_codec_context->sample_rate, &in_layout, input_codec_context->sample_fmt,
                      input_codec_context->sample_rate, 0, nullptr);
  if (!*resample_context) {
    fprintf(stderr, "Could not allocate resample context\n");
    return AVERROR(ENOMEM);
  }
  // Samples in are samples out only while there is no rate conversion.
  if (!(output_codec_context->sample_rate == input_codec_context->sample_rate)) {
    report_failed_check("output_codec_context->sample_rate == input_codec_context->sample_rate", "transcode_aac",
                        kCheckSampleRate);
    swr_free(resample_context);
    return AVERROR_SETUP_CHECK;
  }
  int ret = swr_init(*resample_context);
  if (ret < 0) {
    fprintf(stderr, "Could not open resample context\n");
    swr_free(resample_context);
    return ret;
  }
  return 0;
}

int init_fifo(AVAudioFifo **fifo, AVCodecContext *output_codec_context) {
  if (!(*fifo = av_audio_fifo_alloc(output_codec_context->sample_fmt, output_codec_context->ch_layout.nb_channels,
                                    1))) {
    fprintf(stderr, "Could not allocate FIFO\n");
    return AVERROR(ENOMEM);
  }
  return 0;
}

int samples_before(int64_t framePts, int nbSamples, int sampleRate, int64_t audioPts) {
  if (framePts == AV_NOPTS_VALUE || framePts >= audioPts || nbSamples <= 0 || sampleRate <= 0) return 0;
  const int64_t ticks = saturating_add(audioPts, saturating_mul(framePts, -1));
  if (ticks > int64_t{nbSamples} * 90000 / sampleRate) return nbSamples;
  return static_cast<int>(std::min<int64_t>(nbSamples, av_rescale(ticks, sampleRate, 90000)));
}

int read_decode_convert_and_store(AVAudioFifo *fifo, AVPacket *packet, AVCodecContext *input_codec_context,
                                  AVCodecContext *output_codec_context, SwrContext *resample_context,
                                  int64_t audioPts) {
  // An empty packet would tell the decoder that the stream has ended; it holds no samples.
  if (packet->size == 0) return 0;
  AVFrame *input_frame = nullptr;
  if (init_input_frame(&input_frame) != 0) return AVERROR_EXIT;

  // Every frame the packet decodes to is queued: nothing decoded is thrown away.
  int ret = 0;
  int got_frame = 0;
  AVPacket *to_send = packet;
  do {
    ret = decode_audio_frame(input_frame, to_send, input_codec_context, &got_frame);
    to_send = nullptr;
    // Only the start is trimmed: from the first queued sample on, the stamps count samples and
    // the source's timestamps no longer matter.
    const bool started = pts != 0 || av_audio_fifo_size(fifo) > 0;
    int early = 0;
    if (ret == 0 && got_frame && !started)
      early = samples_before(input_frame->pts, input_frame->nb_samples, input_frame->sample_rate, audioPts);
    if (ret == 0 && got_frame && early < input_frame->nb_samples) {
      ret = store_frame(fifo, input_frame, output_codec_context, resample_context);
      // The FIFO held nothing before this frame, so its first samples are the early ones.
      if (ret == 0 && early > 0) av_audio_fifo_drain(fifo, early);
    }
    av_frame_unref(input_frame);
  } while (ret == 0 && got_frame);

  av_frame_free(&input_frame);
  return ret == 0 ? 0 : AVERROR_EXIT;
}

int load_encode_and_write(AVAudioFifo *fifo, AVFormatContext *outContext, AVCodecContext *output_codec_context,
                          int outIndex, int64_t audioPts) {
  const int frame_size = FFMIN(av_audio_fifo_size(fifo), output_codec_context->frame_size);
  if (init_output_frame(output_codec_context, frame_size) != 0) return AVERROR_EXIT;

  if (av_audio_fifo_read(fifo, reinterpret_cast<void **>(output_frame->data), frame_size) < frame_size) {
    fprintf(stderr, "Could not read data from FIFO\n");
    return AVERROR_EXIT;
  }
  int got_packet = 0;
  int ret = encode_audio_frame(output_frame, outContext, output_codec_context, outIndex, audioPts, &got_packet);
  return ret == 0 ? 0 : AVERROR_EXIT;
}

int encode_audio_frame(AVFrame *frame, AVFormatContext *outContext, AVCodecContext *output_codec_context,
                       int outIndex, int64_t audioPts, int *got_packet) {
  *got_packet = 0;
  if (frame) {
    // audioPts may sit at the edge of the 64-bit range (an OFFSET that saturated).
    frame->pts = saturating_add(audioPts, pts);
    // The fraction is dropped at every frame, never carried.
    pts += static_cast<int64_t>(frame->nb_samples) * 90000 / output_codec_context->sample_rate;
  }

  // A second drain finds the encoder already at its end; that is no failure.
  int ret = avcodec_send_frame(output_codec_context, frame);
  if (ret == AVERROR_EOF && !frame) ret = 0;
  if (ret < 0) {
    fprintf(stderr, "Could not encode frame (error '%s')\n", get_error_text(ret));
    return ret;
  }

  const int64_t step = static_cast<int64_t>(output_codec_context->frame_size) * 90000 /
                       output_codec_context->sample_rate;
  if (!encoded_packet && !(encoded_packet = av_packet_alloc())) return AVERROR(ENOMEM);
  AVPacket *packet = encoded_packet;
  for (;;) {
    ret = avcodec_receive_packet(output_codec_context, packet);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
      ret = 0;
      break;
    }
    if (ret < 0) {
      fprintf(stderr, "Could not encode frame (error '%s')\n", get_error_text(ret));
      break;
    }
    *got_packet = 1;
    packet->stream_index = outIndex;
    // The encoder keeps its clock in samples, so at 44100 Hz a stamp comes back a tick or two
    // off the one it was given. Every frame holds frame_size samples: put it back on that grid.
    const int64_t offset = saturating_add(packet->pts, saturating_mul(audioPts, -1));
    const int64_t frames = saturating_add(offset, offset >= 0 ? step / 2 : -(step / 2)) / step;
    packet->pts = packet->dts = saturating_add(audioPts, saturating_mul(frames, step));
    // The encoder's priming packet lies before the first audio; the cut starts at audioPts.
    if (packet->pts < audioPts) {
      av_packet_unref(packet);
      continue;
    }
    ret = av_interleaved_write_frame(outContext, packet);
    if (ret < 0) {
      fprintf(stderr, "Could not write frame (error '%s')\n", get_error_text(ret));
      break;
    }
  }
  // Blank for the next call, also after a failed write.
  av_packet_unref(packet);
  return ret;
}
