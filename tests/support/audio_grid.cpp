/*
 * Decodes one audio stream to its span on a 90 kHz clock and compares a list of AAC stamps with
 * that span. decode_audio fills a DecodedAudio, and aac_grid_failure takes its rate, first and end
 * only once ok is set. Grid times are rounded once from their starting point, never summed frame
 * by frame, so rounding errors do not pile up.
 */
#include "audio_grid.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <cstdlib>

namespace {

constexpr AVRational kTicks{1, 90000};
constexpr int kAacFrameSamples = 1024;

// Planar or interleaved, as the decoder gives out; float formats only (AAC, Opus), else false.
bool append_mono(const AVFrame *frame, std::vector<float> &mono) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  // The packed form of planar float is plain float too, so this one comparison admits both
  // layouts.
  if (av_get_packed_sample_fmt(format) != AV_SAMPLE_FMT_FLT) return false;
  const int channels = frame->ch_layout.nb_channels;
  // Planar audio has one plane per channel; interleaved audio keeps them all in plane 0, where in
  // stereo sample 3 of channel 1 is at 3 * 2 + 1 = 7.
  const bool planar = av_sample_fmt_is_planar(format);
  for (int i = 0; i < frame->nb_samples; i++) {
    float sum = 0;
    for (int c = 0; c < channels; c++)
      sum += planar ? reinterpret_cast<const float *>(frame->extended_data[c])[i]
                    : reinterpret_cast<const float *>(frame->extended_data[0])[i * channels + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return true;
}

}  // namespace

DecodedAudio decode_audio(const std::string &path, int index, std::vector<float> *mono) {
  DecodedAudio d;
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext *ctx = nullptr;
  // A failed open leaves no context to close; after a successful one each return has to close it.
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return d;
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    avformat_close_input(&ctx);
    return d;
  }
  // A negative result, when there is no audio stream, leaves codec and dec null, so decoding is
  // skipped and ok stays false.
  if (index < 0) index = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  const AVCodec *codec = index >= 0 ? avcodec_find_decoder(ctx->streams[index]->codecpar->codec_id) : nullptr;
  AVCodecContext *dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  bool any = false;
  bool unreadable = false;
  if (dec && pkt && frame && avcodec_parameters_to_context(dec, ctx->streams[index]->codecpar) >= 0) {
    // Packets on the 90 kHz clock, as the tool decodes them: a delay that the decoder takes off
    // the first frame (Opus pre-skip) moves its stamp by the tick, not by the stream's unit.
    const AVRational tb = ctx->streams[index]->time_base;
    dec->pkt_timebase = kTicks;
    if (avcodec_open2(dec, codec, nullptr) >= 0) {
      bool draining = false;
      while (true) {
        if (!draining) {
          if (av_read_frame(ctx, pkt) < 0) {
            draining = true;
            // A null packet tells the decoder to give out the frames it still holds, after which
            // it reports AVERROR_EOF.
            avcodec_send_packet(dec, nullptr);
          } else if (pkt->stream_index != index) {
            av_packet_unref(pkt);
            continue;
          } else {
            // The stamps must be in the unit set as pkt_timebase: 1024 in 1/48000 becomes 1920.
            av_packet_rescale_ts(pkt, tb, kTicks);
            avcodec_send_packet(dec, pkt);
            av_packet_unref(pkt);
          }
        }
        int ret;
        // Emptying the decoder after each packet leaves it ready to accept the next one.
        while ((ret = avcodec_receive_frame(dec, frame)) >= 0) {
          const int64_t pts = frame->best_effort_timestamp;
          if (!any) d.first = pts;
          // Overwritten by each frame, so the last one given out sets the end: 1024 samples at
          // 44100 Hz add 2090 ticks.
          d.end = pts + av_rescale(frame->nb_samples, 90000, frame->sample_rate);
          d.rate = frame->sample_rate;
          any = true;
          if (mono && !append_mono(frame, *mono)) unreadable = true;
          av_frame_unref(frame);
        }
        if (draining && ret == AVERROR_EOF) break;
      }
    }
  }
  d.ok = any && !unreadable;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&ctx);
  return d;
}

int64_t aac_grid_pts(int64_t anchor, int64_t n, int rate) {
  // At 44100 Hz frame 5 lies 10449 ticks after the anchor, where five rounded steps of 2090 would
  // give 10450.
  return anchor + av_rescale(n * kAacFrameSamples, 90000, rate);
}

std::string aac_grid_failure(const std::vector<int64_t> &pts, const DecodedAudio &source) {
  if (!source.ok) return "the source's audio does not decode";
  if (pts.empty()) return "no AAC frame written";
  const int64_t frame = av_rescale(kAacFrameSamples, 90000, source.rate);
  // Frame i lies i frames after the first, to the tick that the grid's rounding allows.
  for (size_t i = 1; i < pts.size(); i++) {
    const int64_t want = pts.front() + av_rescale(static_cast<int64_t>(i) * kAacFrameSamples, 90000, source.rate);
    // The first stamp may itself be rounded. On a 44100 Hz grid from 0, frames 1 and 3 are at 2090
    // and 6269, but counting two frames from 2090 gives 6270.
    if (std::llabs(pts[i] - want) > 1)
      return "AAC frame " + std::to_string(i) + " at " + std::to_string(pts[i]) + ", the grid has " +
             std::to_string(want) + " (step " + std::to_string(pts[i] - pts[i - 1]) + ")";
  }
  const int64_t lastEnd = pts.back() + frame;
  // A whole frame of difference already fails: at 48000 Hz 1919 ticks pass and 1920 do not.
  if (std::llabs(pts.front() - source.first) >= frame)
    return "the AAC starts at " + std::to_string(pts.front()) + ", the source's first sample at " +
           std::to_string(source.first);
  if (std::llabs(lastEnd - source.end) >= frame)
    return "the AAC ends at " + std::to_string(lastEnd) + ", the source's last sample at " + std::to_string(source.end);
  return "";
}
