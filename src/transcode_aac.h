// The audio transcoder: decodes audio that is not AAC, mixes it to two channels, queues the
// samples and encodes whole AAC frames, stamped on the output's 90 kHz clock.
#pragma once

#include "av_ptr.h"

#include <cstdint>
#include <string>
#include <vector>

// Converted samples of one decoded frame, in the encoder's format; grown, never shrunk.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  SampleBuffer(const SampleBuffer &) = delete;
  SampleBuffer &operator=(const SampleBuffer &) = delete;
  ~SampleBuffer() { release(); }
  // Makes the buffer hold at least `samples` samples per channel.
  int reserve(const AVCodecContext *encoder, int samples);
  uint8_t **planes() const { return planes_; }
  void release();

 private:
  uint8_t **planes_ = nullptr;
  int capacity_ = 0;  // samples per channel
};

class AacTranscoder {
 public:
  AacTranscoder() = default;
  AacTranscoder(const AacTranscoder &) = delete;
  AacTranscoder &operator=(const AacTranscoder &) = delete;
  ~AacTranscoder();

  // Opens the decoder for `inStream`, the AAC encoder, the converter and the FIFO, and adds the
  // AAC stream to `outContext`. Returns null after reporting a failed setup check.
  friend AVStream *prep_outstream_audio_transcode(AVFormatContext *outContext, AVStream *inStream,
                                                  AacTranscoder &transcoder);

  // True once setup has made the converter: the run's audio stream is transcoded.
  bool active() const { return resample_context_ != nullptr; }
  // The AAC stream's start (shifted 90 kHz ticks) is set by the first written audio packet.
  bool started() const { return started_; }
  int64_t audio_pts() const { return audioPts_; }
  void start_at(int64_t audioPts);

  // Separate cuts of one source make AAC frames on one sample grid: frame n starts at
  // grid_pts(anchor, n), anchored in the source (shifted 90 kHz ticks). A cut whose window opens
  // on `openPts` starts with the frame that ends after it; samples before that frame's start are
  // dropped, so the packets that feed it may begin earlier. Frames that end after the limit wait
  // for it to move; until then the next window may own them.
  void start_on_grid(int64_t anchor, int64_t openPts, int64_t limitPts);
  // Moves the limit (the closing keyframe once read; INT64_MAX at the end of the source) and
  // writes the frames that now fit to output stream `outIndex`.
  int set_limit(AVFormatContext *outContext, int outIndex, int64_t limitPts);
  // One AAC frame in 90 kHz ticks, rounded up.
  int64_t frame_ticks() const;
  // At the end of the source: the samples under one AAC frame left in the FIFO go out as a last
  // frame that the encoder pads with silence.
  int pad_last_frame(AVFormatContext *outContext, int outIndex);
  // Whether any AAC frame was handed to the encoder.
  bool encoded_any() const { return encodedAny_; }

  // Decodes one packet (90 kHz), queues its samples and writes every whole AAC frame to output
  // stream `outIndex`.
  int transcode_packet(AVFormatContext *outContext, AVPacket *packet, int outIndex);
  // Drains the encoder into output stream `outIndex`.
  void flush(AVFormatContext *outContext, int outIndex);

  // Decodes one packet and queues its samples, on the source's clock (see place_frame). A packet
  // that cannot be decoded is reported and skipped.
  int read_decode_convert_and_store(AVPacket *packet);
  const AVCodecContext *encoder() const { return output_codec_context_.get(); }
  int queued_samples() const { return fifo_ ? av_audio_fifo_size(fifo_.get()) : 0; }

 private:
  int decode_audio_frame(AVFrame *frame, AVPacket *packet, int *got_frame);
  int store_frame(const AVFrame *input_frame, int skip);
  int fit_converter_to_frame(const AVFrame *input_frame);
  int convert_samples(const AVFrame *input_frame);
  int add_samples_to_fifo(int frame_size, int skip);
  int init_output_frame(int frame_size);
  int load_encode_and_write(AVFormatContext *outContext, int outIndex);
  // frame null drains the encoder. *got_packet tells whether a packet came out.
  int encode_audio_frame(AVFrame *frame, AVFormatContext *outContext, int outIndex, int *got_packet);

  CodecContext input_codec_context_;   // decoder of the transcoded source stream
  CodecContext output_codec_context_;  // its AAC encoder
  Resampler resample_context_;
  AudioFifo fifo_;                     // encoder sample format and channel count
  bool started_ = false;
  int64_t audioPts_ = -1;              // 90 kHz, shifted; where the written audio starts
  // The count: samples queued (encoded or in the FIFO) since the first sample of the current
  // run, which lies at runPts_. A hole in the source starts a new run.
  bool counting_ = false;
  int64_t runPts_ = 0;
  int64_t runSamples_ = 0;
  // On the grid: the anchor, and the frames that end after limitPts_ wait. Without a grid the
  // count starts at the first queued sample and nothing waits.
  bool onGrid_ = false;
  int64_t gridAnchor_ = 0;
  int64_t gridStartSample_ = 0;
  int64_t limitPts_ = INT64_MAX;
  int encode_whole_frames(AVFormatContext *outContext, int outIndex);
  // Stamps of the frames handed to the encoder whose packets have not come out yet, oldest first.
  std::vector<int64_t> pendingStamps_;
  bool encodedAny_ = false;
  // Kept from packet to packet: made afresh for every packet they showed in profiles.
  SampleBuffer converted_input_samples_;
  Frame input_frame_;
  Frame output_frame_;
  Packet encoded_packet_;
};

// init_resampler's result when its own setup check failed and has already been reported.
#define AVERROR_SETUP_CHECK FFERRTAG('S', 'C', 'H', 'K')

int init_resampler(const AVCodecContext *input_codec_context, const AVCodecContext *output_codec_context,
                   Resampler &resample_context);
int init_fifo(AudioFifo &fifo, const AVCodecContext *output_codec_context);

// The library's text for an error code.
std::string get_error_text(int error);

// ---- Pure decisions, reachable by tests without media ----

// How many leading samples of a decoded frame lie before audioPts (0 to nbSamples); the
// frame's pts is in 90 kHz ticks.
int samples_before(int64_t framePts, int nbSamples, int sampleRate, int64_t audioPts);

// Where sample `index` of a run that starts at runPts lies: the count converted to 90 kHz and
// rounded, so that rates whose AAC frame is no whole number of ticks do not drift.
int64_t run_sample_pts(int64_t runPts, int64_t index, int sampleRate);

// Where a decoded frame goes on the count. Until the first samples are queued, the count starts
// at audioPts and the frame's samples before it are dropped. Later the frame is expected where
// the count has got to; when its own pts departs from that by more than one AAC frame
// (frameSize samples), the source's clock wins: a frame that comes later (a hole in the source,
// a packet skipped) starts a new run at its pts, the leftover under one AAC frame dropped as at
// the end; a frame that comes earlier has its samples before the count dropped, so the stamps
// never go back. Without a pts the frame follows the count.
struct FramePlace {
  int64_t restartPts;  // AV_NOPTS_VALUE, or the pts of the new run that the frame starts
  int skip;            // leading samples to drop, 0 to nbSamples
};
FramePlace place_frame(bool counting, int64_t runPts, int64_t runSamples, int64_t audioPts, int64_t framePts,
                       int nbSamples, int sampleRate, int frameSize);

// The AAC frame grid of a source: frame n starts at anchor + n frames of frameSize samples, in
// 90 kHz ticks rounded, so that every cut stamps a frame alike.
int64_t grid_pts(int64_t anchor, int64_t frame, int sampleRate, int frameSize);
// The first frame of the grid that ends after `t`.
int64_t grid_frame_ending_after(int64_t anchor, int64_t t, int sampleRate, int frameSize);
// The first frame of the grid that starts at or after `t`.
int64_t grid_frame_starting_at_or_after(int64_t anchor, int64_t t, int sampleRate, int frameSize);
