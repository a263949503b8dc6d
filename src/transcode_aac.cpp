#include "transcode_aac.h"

#include "codecs.h"
#include "common.h"
#include "output.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace {

// Line numbers that the setup-check stop lines carry; callers match on them.
constexpr int kCheckEncoderFound = 55;
constexpr int kCheckAacNewStream = 59;
constexpr int kCheckDecoderFound = 82;
constexpr int kCheckDecoderOpen = 84;
constexpr int kCheckEncoderOpen = 86;
constexpr int kCheckResampler = 88;
constexpr int kCheckFifo = 90;
constexpr int kCheckSampleRate = 99;

constexpr int kAacBitRate = 96000;
constexpr int kOutputChannels = 2;

// The layout the converter reads: the one the source declares, so that 3.0 is not taken for
// 2.1. The default for the channel count where the source gives no order, or one that the
// converter cannot mix (a custom order, ambisonics).
int source_layout(const AVChannelLayout &declared, AVChannelLayout *layout) {
  if (declared.order != AV_CHANNEL_ORDER_NATIVE || !av_channel_layout_check(&declared)) {
    av_channel_layout_default(layout, declared.nb_channels);
    return 0;
  }
  return av_channel_layout_copy(layout, &declared);
}

}  // namespace

std::string get_error_text(int error) { return error_text(error); }

// ---- Setup ----

AVStream *prep_outstream_audio_transcode(AVFormatContext *outContext, AVStream *inStream,
                                         AacTranscoder &transcoder) {
  const AVCodecParameters *in = inStream->codecpar;
  fprintf(stderr, "Transcoding audio stream aac:%d ac3:%d\n", in->codec_id != AV_CODEC_ID_AAC ? 1 : 0,
          in->codec_id == AV_CODEC_ID_AC3 ? 1 : 0);

  const AVCodec *outCodec = avcodec_find_encoder_by_name("aac");
  if (!outCodec) {
    report_failed_check("outCodec", "tscarve", kCheckEncoderFound);
    return nullptr;
  }
  AVStream *outStream = avformat_new_stream(outContext, outCodec);
  if (outStream) transcoder.output_codec_context_.reset(avcodec_alloc_context3(outCodec));
  AVCodecContext *outCodecCtx = transcoder.output_codec_context_.get();
  if (!outStream || !outCodecCtx) {
    report_failed_check("outStream", "tscarve", kCheckAacNewStream);
    return nullptr;
  }
  av_channel_layout_default(&outCodecCtx->ch_layout, kOutputChannels);
  outCodecCtx->sample_rate = in->sample_rate;
  outCodecCtx->sample_fmt = outCodec->sample_fmts[0];
  outCodecCtx->bit_rate = kAacBitRate;
  outCodecCtx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  // Packets come back in the output's 90 kHz ticks, the unit the frames are stamped in.
  outCodecCtx->time_base = kTsTimeBase;
  if (outContext->oformat->flags & AVFMT_GLOBALHEADER) outCodecCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  outStream->time_base = AVRational{1, in->sample_rate};

  const int opened = open_decoder(in, 1, transcoder.input_codec_context_);
  if (opened == AVERROR_DECODER_NOT_FOUND) {
    report_failed_check("inputCodec", "tscarve", kCheckDecoderFound);
    return nullptr;
  }
  if (opened != 0) {
    report_failed_check("avcodec_open2(inStream->codec, inputCodec, ((void*)0)) == 0", "tscarve",
                        kCheckDecoderOpen);
    return nullptr;
  }
  const AVCodecContext *decoder = transcoder.input_codec_context_.get();
  // The muxer must see what the opened encoder settled on.
  int ret = avcodec_open2(outCodecCtx, outCodec, nullptr);
  if (ret == 0) ret = avcodec_parameters_from_context(outStream->codecpar, outCodecCtx);
  if (ret != 0) {
    report_failed_check("avcodec_open2(outCodecCtx, outCodec, ((void*)0)) == 0", "tscarve", kCheckEncoderOpen);
    return nullptr;
  }
  ret = init_resampler(decoder, outCodecCtx, transcoder.resample_context_);
  if (ret == AVERROR_SETUP_CHECK) return nullptr;
  if (ret != 0) {
    report_failed_check("init_resampler(inStream->codec, outStream->codec, &resample_context) == 0", "tscarve",
                        kCheckResampler);
    return nullptr;
  }
  if (init_fifo(transcoder.fifo_, outCodecCtx) != 0) {
    report_failed_check("init_fifo(&fifo, outStream->codec) == 0", "tscarve", kCheckFifo);
    return nullptr;
  }
  return outStream;
}

int init_resampler(const AVCodecContext *input_codec_context, const AVCodecContext *output_codec_context,
                   Resampler &resample_context) {
  AVChannelLayout in_layout{};
  AVChannelLayout out_layout;
  SwrContext *raw = nullptr;
  av_channel_layout_default(&out_layout, output_codec_context->ch_layout.nb_channels);
  if (source_layout(input_codec_context->ch_layout, &in_layout) == 0)
    swr_alloc_set_opts2(&raw, &out_layout, output_codec_context->sample_fmt, output_codec_context->sample_rate,
                        &in_layout, input_codec_context->sample_fmt, input_codec_context->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  Resampler resampler(raw);
  if (!resampler) {
    fprintf(stderr, "Could not allocate resample context\n");
    return AVERROR(ENOMEM);
  }
  // Samples in are samples out only while there is no rate conversion.
  if (!(output_codec_context->sample_rate == input_codec_context->sample_rate)) {
    report_failed_check("output_codec_context->sample_rate == input_codec_context->sample_rate", "transcode_aac",
                        kCheckSampleRate);
    return AVERROR_SETUP_CHECK;
  }
  int ret = swr_init(resampler.get());
  if (ret < 0) {
    fprintf(stderr, "Could not open resample context\n");
    return ret;
  }
  resample_context = std::move(resampler);
  return 0;
}

int init_fifo(AudioFifo &fifo, const AVCodecContext *output_codec_context) {
  fifo.reset(av_audio_fifo_alloc(output_codec_context->sample_fmt, output_codec_context->ch_layout.nb_channels, 1));
  if (!fifo) {
    fprintf(stderr, "Could not allocate FIFO\n");
    return AVERROR(ENOMEM);
  }
  return 0;
}

// ---- Decode, convert, queue ----

void SampleBuffer::release() {
  if (planes_) av_freep(&planes_[0]);
  av_freep(&planes_);
  capacity_ = 0;
}

// The encoder closes with its average quantiser at info level, "nan" when it never encoded (an
// init segment, a window without audio): below the tool's level then, nothing else lowered.
AacTranscoder::~AacTranscoder() {
  if (output_codec_context_ && !encodedAny_) output_codec_context_->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
}

int SampleBuffer::reserve(const AVCodecContext *encoder, int samples) {
  if (samples <= capacity_) return 0;
  release();
  const int channels = encoder->ch_layout.nb_channels;
  if (!(planes_ = static_cast<uint8_t **>(av_calloc(channels, sizeof(*planes_))))) {
    fprintf(stderr, "Could not allocate converted input sample pointers\n");
    return AVERROR(ENOMEM);
  }
  int ret = av_samples_alloc(planes_, nullptr, channels, samples, encoder->sample_fmt, 0);
  if (ret < 0) {
    fprintf(stderr, "Could not allocate converted input samples (error '%s')\n", get_error_text(ret).c_str());
    av_freep(&planes_);
    return ret;
  }
  capacity_ = samples;
  return 0;
}

void AacTranscoder::start_at(int64_t audioPts) {
  audioPts_ = audioPts;
  started_ = true;
}

void AacTranscoder::start_on_grid(int64_t anchor, int64_t openPts, int64_t limitPts) {
  const AVCodecContext *encoder = output_codec_context_.get();
  const int64_t frame = grid_frame_ending_after(anchor, openPts, encoder->sample_rate, encoder->frame_size);
  onGrid_ = true;
  gridAnchor_ = anchor;
  gridStartSample_ = saturating_mul(frame, encoder->frame_size);
  limitPts_ = limitPts;
  start_at(grid_pts(anchor, frame, encoder->sample_rate, encoder->frame_size));
}

int64_t AacTranscoder::frame_ticks() const {
  const AVCodecContext *encoder = output_codec_context_.get();
  return (int64_t{encoder->frame_size} * kTsTicksPerSecond + encoder->sample_rate - 1) / encoder->sample_rate;
}

int AacTranscoder::set_limit(AVFormatContext *outContext, int outIndex, int64_t limitPts) {
  limitPts_ = limitPts;
  return encode_whole_frames(outContext, outIndex);
}

int AacTranscoder::pad_last_frame(AVFormatContext *outContext, int outIndex) {
  int ret = set_limit(outContext, outIndex, INT64_MAX);
  if (ret == 0 && av_audio_fifo_size(fifo_.get()) > 0) ret = load_encode_and_write(outContext, outIndex);
  return ret;
}

int64_t grid_pts(int64_t anchor, int64_t frame, int sampleRate, int frameSize) {
  return saturating_add(anchor, av_rescale(saturating_mul(frame, frameSize), kTsTicksPerSecond, sampleRate));
}

int64_t grid_frame_ending_after(int64_t anchor, int64_t t, int sampleRate, int frameSize) {
  // An estimate from the rate, then the rounding of the grid itself decides.
  int64_t frame = saturating_add(av_rescale(saturating_add(t, -anchor), sampleRate, kTsTicksPerSecond * frameSize), -1);
  // The estimate is off by a frame at most; at the edges of the range (a saturated OFFSET) the
  // grid saturates too, and a few steps end the search all the same.
  for (int i = 0; i < 4 && grid_pts(anchor, saturating_add(frame, 1), sampleRate, frameSize) <= t; i++)
    frame = saturating_add(frame, 1);
  for (int i = 0; i < 4 && grid_pts(anchor, frame, sampleRate, frameSize) > t; i++) frame = saturating_add(frame, -1);
  return frame;
}

int64_t grid_frame_starting_at_or_after(int64_t anchor, int64_t t, int sampleRate, int frameSize) {
  const int64_t frame = grid_frame_ending_after(anchor, t, sampleRate, frameSize);
  return grid_pts(anchor, frame, sampleRate, frameSize) >= t ? frame : frame + 1;
}

int AacTranscoder::decode_audio_frame(AVFrame *frame, AVPacket *packet, int *got_frame) {
  *got_frame = 0;
  int ret = packet ? avcodec_send_packet(input_codec_context_.get(), packet) : 0;
  if (ret >= 0) ret = avcodec_receive_frame(input_codec_context_.get(), frame);
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
  if (ret < 0) {
    fprintf(stderr, "Could not decode frame (error '%s')\n", get_error_text(ret).c_str());
    return ret;
  }
  *got_frame = 1;
  return 0;
}

// Queues the converted samples of one frame but its first `skip`.
int AacTranscoder::add_samples_to_fifo(int frame_size, int skip) {
  AVAudioFifo *fifo = fifo_.get();
  const int count = frame_size - skip;
  int ret = av_audio_fifo_realloc(fifo, av_audio_fifo_size(fifo) + count);
  if (ret < 0) {
    fprintf(stderr, "Could not reallocate FIFO\n");
    return ret;
  }
  const AVCodecContext *encoder = output_codec_context_.get();
  const int channels = encoder->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(encoder->sample_fmt);
  const int stride = av_get_bytes_per_sample(encoder->sample_fmt) * (planar ? 1 : channels);
  uint8_t *from[AV_NUM_DATA_POINTERS] = {nullptr};
  for (int plane = 0; plane < (planar ? channels : 1); plane++)
    from[plane] = converted_input_samples_.planes()[plane] + skip * stride;
  if (av_audio_fifo_write(fifo, reinterpret_cast<void **>(from), count) < count) {
    fprintf(stderr, "Could not write data to FIFO\n");
    return AVERROR_EXIT;
  }
  return 0;
}

// Streams change their layout midway (a stereo advert in a 5.1 programme): the converter
// follows, or it would read planes that are not there. The rate cannot follow, since the encoder
// and the stamps are fixed to it.
int AacTranscoder::fit_converter_to_frame(const AVFrame *input_frame) {
  SwrContext *resampler = resample_context_.get();
  AVChannelLayout in_layout{};
  AVChannelLayout frame_layout{};
  AVSampleFormat in_format = AV_SAMPLE_FMT_NONE;
  int64_t in_rate = 0;
  int ret = av_opt_get_chlayout(resampler, "in_chlayout", 0, &in_layout);
  if (ret >= 0) ret = av_opt_get_sample_fmt(resampler, "in_sample_fmt", 0, &in_format);
  if (ret >= 0) ret = av_opt_get_int(resampler, "in_sample_rate", 0, &in_rate);
  if (ret >= 0) ret = source_layout(input_frame->ch_layout, &frame_layout);
  const bool fits = av_channel_layout_compare(&in_layout, &frame_layout) == 0 && in_format == input_frame->format;
  av_channel_layout_uninit(&in_layout);
  if (ret >= 0 && in_rate != input_frame->sample_rate) ret = AVERROR_INPUT_CHANGED;
  if (ret >= 0 && !fits) {
    ret = av_opt_set_chlayout(resampler, "in_chlayout", &frame_layout, 0);
    if (ret >= 0)
      ret = av_opt_set_sample_fmt(resampler, "in_sample_fmt", static_cast<AVSampleFormat>(input_frame->format), 0);
    if (ret >= 0) ret = swr_init(resampler);
  }
  av_channel_layout_uninit(&frame_layout);
  return ret;
}

int AacTranscoder::convert_samples(const AVFrame *input_frame) {
  fprintf(stderr, "convert_samples frame_size %d\n", input_frame->nb_samples);
  int ret = fit_converter_to_frame(input_frame);
  if (ret >= 0)
    ret = swr_convert(resample_context_.get(), converted_input_samples_.planes(), input_frame->nb_samples,
                      const_cast<const uint8_t **>(input_frame->extended_data), input_frame->nb_samples);
  if (ret < 0) {
    fprintf(stderr, "Could not convert input samples (error '%s')\n", get_error_text(ret).c_str());
    return ret;
  }
  return 0;
}

// Converts one decoded frame and queues its samples but the first `skip`.
int AacTranscoder::store_frame(const AVFrame *input_frame, int skip) {
  int ret = converted_input_samples_.reserve(output_codec_context_.get(), input_frame->nb_samples);
  if (ret == 0) ret = convert_samples(input_frame);
  if (ret == 0) ret = add_samples_to_fifo(input_frame->nb_samples, skip);
  return ret;
}

int samples_before(int64_t framePts, int nbSamples, int sampleRate, int64_t audioPts) {
  if (framePts == AV_NOPTS_VALUE || framePts >= audioPts || nbSamples <= 0 || sampleRate <= 0) return 0;
  const int64_t ticks = saturating_add(audioPts, saturating_mul(framePts, -1));
  if (ticks > int64_t{nbSamples} * kTsTicksPerSecond / sampleRate) return nbSamples;
  return static_cast<int>(std::min<int64_t>(nbSamples, av_rescale(ticks, sampleRate, kTsTicksPerSecond)));
}

int64_t run_sample_pts(int64_t runPts, int64_t index, int sampleRate) {
  return saturating_add(runPts, av_rescale(index, kTsTicksPerSecond, sampleRate));
}

FramePlace place_frame(bool counting, int64_t runPts, int64_t runSamples, int64_t audioPts, int64_t framePts,
                       int nbSamples, int sampleRate, int frameSize) {
  if (framePts == AV_NOPTS_VALUE || sampleRate <= 0) return {AV_NOPTS_VALUE, 0};
  const int64_t expected = counting ? run_sample_pts(runPts, runSamples, sampleRate) : audioPts;
  const int64_t late = saturating_add(framePts, saturating_mul(expected, -1));
  const int64_t frameTicks = av_rescale(frameSize, kTsTicksPerSecond, sampleRate);
  if (late > frameTicks) return {framePts, 0};
  // The start is trimmed to the sample; later, the source's jitter under one frame is let be.
  if (!counting || late < -frameTicks) return {AV_NOPTS_VALUE, samples_before(framePts, nbSamples, sampleRate, expected)};
  return {AV_NOPTS_VALUE, 0};
}

int AacTranscoder::read_decode_convert_and_store(AVPacket *packet) {
  // An empty packet would tell the decoder that the stream has ended; it holds no samples.
  if (packet->size == 0) return 0;
  if (!input_frame_ && !(input_frame_ = Frame(av_frame_alloc()))) {
    fprintf(stderr, "Could not allocate input frame\n");
    return AVERROR_EXIT;
  }
  AVFrame *input_frame = input_frame_.get();

  const AVCodecContext *encoder = output_codec_context_.get();
  int ret = 0;
  int got_frame = 0;
  AVPacket *to_send = packet;
  do {
    // The decoder has dropped a packet it cannot decode; the next frame's pts tells the count
    // where the source went on.
    if (decode_audio_frame(input_frame, to_send, &got_frame) != 0) return 0;
    to_send = nullptr;
    if (!got_frame) break;
    const FramePlace place = place_frame(counting_, runPts_, runSamples_, audioPts_, input_frame->pts,
                                         input_frame->nb_samples, encoder->sample_rate, encoder->frame_size);
    int skip = place.skip;
    int64_t restartPts = place.restartPts;
    // On the grid, a first frame that starts after the window's first AAC frame (the source's
    // audio begins there) starts the count at the next frame of the grid instead.
    if (onGrid_ && !counting_ && restartPts == AV_NOPTS_VALUE && input_frame->pts != AV_NOPTS_VALUE &&
        input_frame->pts > audioPts_)
      restartPts = input_frame->pts;
    if (restartPts != AV_NOPTS_VALUE || !counting_) {
      av_audio_fifo_reset(fifo_.get());
      runPts_ = restartPts != AV_NOPTS_VALUE ? restartPts : audioPts_;
      runSamples_ = 0;
      if (onGrid_) {
        // The count runs on the grid: a run that starts after a hole starts at a frame of it.
        int64_t frame = gridStartSample_ / encoder->frame_size;
        if (restartPts != AV_NOPTS_VALUE) {
          frame = grid_frame_starting_at_or_after(gridAnchor_, restartPts, encoder->sample_rate,
                                                  encoder->frame_size);
          skip = samples_before(input_frame->pts, input_frame->nb_samples, encoder->sample_rate,
                                grid_pts(gridAnchor_, frame, encoder->sample_rate, encoder->frame_size));
        }
        runPts_ = gridAnchor_;
        runSamples_ = saturating_mul(frame, encoder->frame_size);
      }
    }
    if (skip < input_frame->nb_samples) {
      ret = store_frame(input_frame, skip);
      counting_ = true;
      runSamples_ += input_frame->nb_samples - skip;
    }
    av_frame_unref(input_frame);
  } while (ret == 0);
  return ret == 0 ? 0 : AVERROR_EXIT;
}

// ---- Encode ----

// The one frame handed to the encoder, made once for a whole encoder frame; later calls only
// make sure that the encoder holds no reference to its samples.
int AacTranscoder::init_output_frame(int frame_size) {
  const AVCodecContext *encoder = output_codec_context_.get();
  int ret = 0;
  if (!output_frame_) {
    if (!(output_frame_ = Frame(av_frame_alloc()))) {
      fprintf(stderr, "Could not allocate output frame\n");
      return AVERROR_EXIT;
    }
    AVFrame *frame = output_frame_.get();
    frame->nb_samples = encoder->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    ret = av_frame_get_buffer(frame, 0);
  } else {
    output_frame_->nb_samples = encoder->frame_size;
    ret = av_frame_make_writable(output_frame_.get());
  }
  if (ret < 0) {
    fprintf(stderr, "Could allocate output frame samples (error '%s')\n", get_error_text(ret).c_str());
    output_frame_.reset();
    return ret;
  }
  output_frame_->nb_samples = frame_size;
  return 0;
}

int AacTranscoder::load_encode_and_write(AVFormatContext *outContext, int outIndex) {
  const int frame_size = FFMIN(av_audio_fifo_size(fifo_.get()), output_codec_context_->frame_size);
  if (init_output_frame(frame_size) != 0) return AVERROR_EXIT;

  // Whole frames leave the FIFO from the start of the run on, so this frame's first sample has
  // index runSamples_ minus what is queued.
  output_frame_->pts = run_sample_pts(runPts_, runSamples_ - av_audio_fifo_size(fifo_.get()),
                                      output_codec_context_->sample_rate);
  if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void **>(output_frame_->data), frame_size) < frame_size) {
    fprintf(stderr, "Could not read data from FIFO\n");
    return AVERROR_EXIT;
  }
  int got_packet = 0;
  int ret = encode_audio_frame(output_frame_.get(), outContext, outIndex, &got_packet);
  return ret == 0 ? 0 : AVERROR_EXIT;
}

int AacTranscoder::encode_audio_frame(AVFrame *frame, AVFormatContext *outContext, int outIndex, int *got_packet) {
  AVCodecContext *encoder = output_codec_context_.get();
  *got_packet = 0;
  if (frame) pendingStamps_.push_back(frame->pts);
  if (frame) encodedAny_ = true;

  // A second drain finds the encoder already at its end; that is no failure.
  int ret = avcodec_send_frame(encoder, frame);
  if (ret == AVERROR_EOF && !frame) ret = 0;
  if (ret < 0) {
    fprintf(stderr, "Could not encode frame (error '%s')\n", get_error_text(ret).c_str());
    return ret;
  }

  const int64_t halfFrame = av_rescale(encoder->frame_size, kTsTicksPerSecond, 2 * int64_t{encoder->sample_rate});
  if (!encoded_packet_ && !(encoded_packet_ = Packet(av_packet_alloc()))) return AVERROR(ENOMEM);
  bool writeFailed = false;
  ret = receive_packets(encoder, encoded_packet_.get(), [&](AVPacket *packet) {
    *got_packet = 1;
    packet->stream_index = outIndex;
    // The encoder's priming packet lies a frame before the first one it was given; the cut
    // starts with that first frame.
    if (pendingStamps_.empty() || packet->pts < saturating_add(pendingStamps_.front(), -halfFrame)) return 0;
    // The encoder keeps its clock in samples, so at 44100 Hz a stamp comes back a tick or two
    // off the one it was given: each packet gets its frame's own.
    packet->pts = packet->dts = pendingStamps_.front();
    pendingStamps_.erase(pendingStamps_.begin());
    const int written = mux_packet(outContext, packet);
    if (written < 0) {
      writeFailed = true;
      fprintf(stderr, "Could not write frame (error '%s')\n", get_error_text(written).c_str());
    }
    return written;
  });
  if (ret < 0 && !writeFailed) fprintf(stderr, "Could not encode frame (error '%s')\n", get_error_text(ret).c_str());
  return ret;
}

int AacTranscoder::transcode_packet(AVFormatContext *outContext, AVPacket *packet, int outIndex) {
  int ret = read_decode_convert_and_store(packet);
  if (ret != 0) return ret;
  return encode_whole_frames(outContext, outIndex);
}

int AacTranscoder::encode_whole_frames(AVFormatContext *outContext, int outIndex) {
  const int frameSize = output_codec_context_->frame_size;
  const int rate = output_codec_context_->sample_rate;
  while (av_audio_fifo_size(fifo_.get()) >= frameSize) {
    const int64_t end = run_sample_pts(runPts_, runSamples_ - av_audio_fifo_size(fifo_.get()) + frameSize, rate);
    if (end > limitPts_) return 0;
    int ret = load_encode_and_write(outContext, outIndex);
    if (ret != 0) return ret;
  }
  return 0;
}

void AacTranscoder::flush(AVFormatContext *outContext, int outIndex) {
  if (!active()) return;
  int got_packet = 1;
  while (got_packet) {
    if (encode_audio_frame(nullptr, outContext, outIndex, &got_packet) != 0) break;
  }
}

