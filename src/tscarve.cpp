#include "tscarve.h"

#include "media_json.h"
#include "transcode_aac.h"

extern "C" {
#include <libavutil/time.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

SwrContext *resample_context = nullptr;
AVAudioFifo *fifo = nullptr;
int64_t audioPts = -1;
AVCodecContext *input_codec_context = nullptr;
AVCodecContext *output_codec_context = nullptr;

namespace {

// Line numbers that the setup-check stop lines carry; callers match on them.
constexpr int kCheckCopyNewStream = 32;
constexpr int kCheckCopyParameters = 35;
constexpr int kCheckEncoderFound = 55;
constexpr int kCheckAacNewStream = 59;
constexpr int kCheckDecoderFound = 82;
constexpr int kCheckDecoderOpen = 84;
constexpr int kCheckEncoderOpen = 86;
constexpr int kCheckResampler = 88;
constexpr int kCheckFifo = 90;
constexpr int kCheckOutputStreams = 263;

constexpr int kAacBitRate = 96000;
constexpr int kOutputChannels = 2;

struct CloseInput {
  void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct FreeOutput {
  void operator()(AVFormatContext *c) const {
    if (!(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
using InputContext = std::unique_ptr<AVFormatContext, CloseInput>;
using OutputContext = std::unique_ptr<AVFormatContext, FreeOutput>;

MediaKind media_kind(AVMediaType type) {
  if (type == AVMEDIA_TYPE_VIDEO) return MediaKind::video;
  if (type == AVMEDIA_TYPE_AUDIO) return MediaKind::audio;
  return MediaKind::other;
}

// The video stream whose keyframes open and close the window, or -1.
int first_video_stream(const AVFormatContext *inContext) {
  for (unsigned i = 0; i < inContext->nb_streams; i++)
    if (inContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  return -1;
}

// The first audio stream whose language holds "eng", else the first audio stream, else -1.
int choose_audio_stream(const AVFormatContext *inContext) {
  int audioIndex = -1;
  for (unsigned i = 0; i < inContext->nb_streams; i++) {
    const AVStream *st = inContext->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (audioIndex < 0) audioIndex = static_cast<int>(i);
    const AVDictionaryEntry *lang = av_dict_get(st->metadata, "language", nullptr, 0);
    if (lang && lang->value && strstr(lang->value, "eng")) return static_cast<int>(i);
  }
  return audioIndex;
}

// Runs the H.264 or HEVC start-code filter on one packet, in place: one packet in, one out.
int filter_packet(AVBSFContext *filter, AVPacket *packet) {
  if (!filter) return AVERROR_BSF_NOT_FOUND;
  // An empty packet would tell the filter that the stream has ended.
  if (packet->size == 0) return 0;
  int ret = av_bsf_send_packet(filter, packet);
  if (ret < 0) return ret;
  return av_bsf_receive_packet(filter, packet);
}

AVBSFContext *open_filter(const char *name, const AVStream *inStream) {
  const AVBitStreamFilter *bsf = av_bsf_get_by_name(name);
  AVBSFContext *filter = nullptr;
  if (!bsf || av_bsf_alloc(bsf, &filter) < 0) return nullptr;
  if (avcodec_parameters_copy(filter->par_in, inStream->codecpar) < 0) {
    av_bsf_free(&filter);
    return nullptr;
  }
  filter->time_base_in = inStream->time_base;
  if (av_bsf_init(filter) < 0) av_bsf_free(&filter);
  return filter;
}

// A window that opens on a recovery-point I-frame (open GOP) would start without SPS and PPS,
// which the start-code filter adds only in front of IDR frames.
int prepend_parameter_sets(AVPacket *packet, const AVCodecParameters *filtered) {
  if (!filtered || filtered->extradata_size <= 0) return 0;
  const int size = filtered->extradata_size + packet->size;
  AVBufferRef *buffer = av_buffer_alloc(size + AV_INPUT_BUFFER_PADDING_SIZE);
  if (!buffer) return AVERROR(ENOMEM);
  memcpy(buffer->data, filtered->extradata, filtered->extradata_size);
  memcpy(buffer->data + filtered->extradata_size, packet->data, packet->size);
  memset(buffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_buffer_unref(&packet->buf);
  packet->buf = buffer;
  packet->data = buffer->data;
  packet->size = size;
  return 0;
}

void print_trace_line(bool isVideo, const AVPacket *packet, int64_t packetMs) {
  fprintf(stderr, "\x1b[1;3%dmwrite frame isKeyframe:%2d; isVideo:%2d; ms:%10" PRId64 "\x1b[0m\n",
          isVideo ? 1 : 4, packet->flags == AV_PKT_FLAG_KEY ? 1 : 0, isVideo ? 1 : 0, packetMs);
}

int64_t shifted(int64_t timestamp, int64_t offsetMs) {
  if (timestamp == AV_NOPTS_VALUE || offsetMs == 0) return timestamp;
  // Never let a shifted timestamp become the "unset" value.
  return std::max(saturating_add(timestamp, saturating_mul(offsetMs, 90)), AV_NOPTS_VALUE + 1);
}

void shift_timestamps(AVPacket *packet, int64_t offsetMs) {
  packet->dts = shifted(packet->dts, offsetMs);
  packet->pts = shifted(packet->pts, offsetMs);
}

// Decodes the lead-in ahead of the first written audio packet; its samples before audioPts are
// trimmed. A lead-in that fails is given up, and the audio starts at `firstWrittenPts` as without one.
void decode_lead_in(AVPacket *leadIn, int64_t firstWrittenPts) {
  if (read_decode_convert_and_store(fifo, leadIn, input_codec_context, output_codec_context, resample_context,
                                    audioPts) == 0)
    return;
  av_audio_fifo_reset(fifo);
  audioPts = firstWrittenPts;
}

}  // namespace

int interrupt_when_stalled(void *opaque) {
  const auto *deadline = static_cast<const ProgressDeadline *>(opaque);
  return deadline->limitUs > 0 && av_gettime_relative() - deadline->stepStartUs > deadline->limitUs;
}

void start_step(ProgressDeadline *deadline) {
  if (deadline) deadline->stepStartUs = av_gettime_relative();
}

int cut_source(AVFormatContext *inContextOpened, const CutRequest &request, const char *outputUrl,
               ProgressDeadline *deadline) {
  InputContext input(inContextOpened);
  AVFormatContext *inContext = input.get();
  const int64_t startMs = request.startMs;
  const int64_t streamIndex = request.streamIndex;
  const bool singleStream = streamIndex >= 0;

  AVFormatContext *outContextRaw = nullptr;
  if (avformat_alloc_output_context2(&outContextRaw, nullptr, "mpegts", nullptr) < 0) {
    fprintf(stderr, "avformat_alloc_output_context2 failed\n");
    return -1;
  }
  OutputContext output(outContextRaw);
  AVFormatContext *outContext = output.get();
  // Written timestamps are the source's plus the offset. Left to itself, the muxer would move
  // a window that starts with a negative DTS (B-frames at 0) later than its neighbours.
  outContext->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;

  for (unsigned i = 0; i < inContext->nb_streams; i++) {
    const AVCodecParameters *par = inContext->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO || par->codec_id != AV_CODEC_ID_H264)
      inContext->streams[i]->discard = AVDISCARD_ALL;
  }

  int audioIndex = choose_audio_stream(inContext);
  if (singleStream && inContext->streams[streamIndex]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
    audioIndex = static_cast<int>(streamIndex);
  if (audioIndex >= 0) inContext->streams[audioIndex]->discard = AVDISCARD_DEFAULT;

  // Input stream index -> output stream index; -1 for streams that are not written.
  std::vector<int> outputIndexOf(inContext->nb_streams, -1);
  int windowVideoIndex = first_video_stream(inContext);
  if (!singleStream) {
    if (windowVideoIndex >= 0) {
      if (!prep_outstream(outContext, inContext->streams[windowVideoIndex])) return kSetupCheckFailedStatus;
      outputIndexOf[windowVideoIndex] = 0;
    }
    if (audioIndex >= 0) {
      if (!prep_outstream(outContext, inContext->streams[audioIndex])) return kSetupCheckFailedStatus;
      outputIndexOf[audioIndex] = static_cast<int>(outContext->nb_streams) - 1;
    }
    if (!(outContext->nb_streams >= 1)) {
      report_failed_check("outContext->nb_streams >= 1", "tscarve", kCheckOutputStreams);
      return kSetupCheckFailedStatus;
    }
  } else {
    if (!prep_outstream(outContext, inContext->streams[streamIndex])) return kSetupCheckFailedStatus;
    outputIndexOf[streamIndex] = 0;
    if (inContext->streams[streamIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      windowVideoIndex = static_cast<int>(streamIndex);
  }

  // What is written, and the video that drives the window, must reach the pump.
  for (unsigned i = 0; i < inContext->nb_streams; i++)
    if (outputIndexOf[i] >= 0 || static_cast<int>(i) == windowVideoIndex)
      inContext->streams[i]->discard = AVDISCARD_DEFAULT;

  if (!(outContext->oformat->flags & AVFMT_NOFILE)) {
    if (avio_open(&outContext->pb, outputUrl, AVIO_FLAG_WRITE) < 0) return -1;
  }
  if (avformat_write_header(outContext, nullptr) < 0) {
    fprintf(stderr, "Error occurred when opening output file\n");
    return -1;
  }

  fprintf(stderr, "SEEK TO: %10" PRId64 "\n", startMs);
  start_step(deadline);
  if (avformat_seek_file(inContext, -1, INT64_MIN, saturating_mul(startMs, 1000), INT64_MAX, 0) < 0) {
    fprintf(stderr, "av_seek_frame failed\n");
    return -1;
  }

  // The packet pump.
  AVBSFContext *h264Filter = nullptr;
  AVBSFContext *hevcFilter = nullptr;
  if (windowVideoIndex >= 0) {
    const AVStream *video = inContext->streams[windowVideoIndex];
    if (video->codecpar->codec_id == AV_CODEC_ID_H264) h264Filter = open_filter("h264_mp4toannexb", video);
    if (video->codecpar->codec_id == AV_CODEC_ID_HEVC) hevcFilter = open_filter("hevc_mp4toannexb", video);
  }

  bool videoWritten = false;
  WindowState window = window_start(startMs, request.durationMs, audioIndex >= 0);
  std::vector<DtsTrack> dtsTracks(outContext->nb_streams);
  AVPacket *packet = av_packet_alloc();
  // Transcoded audio: the last audio packet dropped before the first one written, and the
  // opening keyframe's pts, so that the AAC stream can start at that keyframe.
  AVPacket *leadIn = resample_context ? av_packet_alloc() : nullptr;
  int64_t openingPts = AV_NOPTS_VALUE;

  while (packet) {
    if (window_finished(window)) {
      fprintf(stderr,
              "\nFINISHED RANGE: %10" PRId64 " to %10" PRId64 " (%" PRId64 " ms)\n"
              "TARGET RANGE:   %10" PRId64 " to %10" PRId64 " (%" PRId64 " ms)\n\n",
              window.firstKeyMs, window.lastKeyMs, window.lastKeyMs - window.firstKeyMs, startMs,
              window.endMs, request.durationMs);
      break;
    }
    start_step(deadline);
    if (av_read_frame(inContext, packet) < 0) break;

    const int inIndex = packet->stream_index;
    const int outIndex = static_cast<size_t>(inIndex) < outputIndexOf.size() ? outputIndexOf[inIndex] : -1;
    // Streams without an output of their own neither go into another stream's output nor
    // move the window; only the window's video and the chosen audio do.
    if (outIndex < 0 && inIndex != windowVideoIndex && inIndex != audioIndex) {
      av_packet_unref(packet);
      continue;
    }
    AVStream *inStream = inContext->streams[inIndex];
    AVStream *outStream = outContext->streams[outIndex >= 0 ? outIndex : 0];
    const MediaKind kind = media_kind(inStream->codecpar->codec_type);

    if (kind == MediaKind::video) {
      if (inStream->codecpar->codec_id == AV_CODEC_ID_H264 && filter_packet(h264Filter, packet) < 0) {
        fprintf(stderr, "applying h264_mp4toannexb failed\n");
        break;
      }
      if (inStream->codecpar->codec_id == AV_CODEC_ID_HEVC && filter_packet(hevcFilter, packet) < 0) {
        fprintf(stderr, "applying hevc_mp4toannexb failed\n");
        break;
      }
    }

    av_packet_rescale_ts(packet, inStream->time_base, outStream->time_base);
    const int64_t packetMs = packet->pts / 90;
    packet->pos = -1;

    const WindowPacket facts{kind, packet->flags == AV_PKT_FLAG_KEY, packetMs, outIndex >= 0};
    const bool wasOpen = window.firstKeyMs >= 0;
    const WindowStep step = window_step(window, facts);
    if (!wasOpen && window.firstKeyMs >= 0) openingPts = packet->pts;
    if (step.start_frame) fprintf(stderr, "START FRAME: %10" PRId64 "\n", packetMs);
    if (step.skip_report)
      fprintf(stderr, " Skipped before finding keyframe: \t%" PRId64 " - %" PRId64 "\n", step.skipFromMs,
              step.skipToMs);
    if (step.verdict == Verdict::drop) {
      if (leadIn && inIndex == audioIndex && audioPts == -1) {
        av_packet_unref(leadIn);
        av_packet_move_ref(leadIn, packet);
      }
      av_packet_unref(packet);
      continue;
    }

    print_trace_line(kind == MediaKind::video, packet, packetMs);
    packet->stream_index = outIndex;
    shift_timestamps(packet, request.offsetMs);
    if (kind == MediaKind::audio && audioPts == -1) {
      audioPts = packet->pts;
      if (leadIn && inIndex == audioIndex) {
        shift_timestamps(leadIn, request.offsetMs);
        const AudioStart start = transcoded_audio_start(shifted(openingPts, request.offsetMs), leadIn->pts,
                                                        leadIn->duration, packet->pts);
        audioPts = start.audioPts;
        if (start.decodeLeadIn) decode_lead_in(leadIn, packet->pts);
        av_packet_unref(leadIn);
      }
    }
    allow_equal_dts(dtsTracks[outIndex], packet->pts, packet->dts);
    if (kind == MediaKind::video && !videoWritten) {
      videoWritten = true;
      if (h264Filter && !has_parameter_sets(packet->data, packet->size, AV_CODEC_ID_H264) &&
          prepend_parameter_sets(packet, h264Filter->par_out) < 0) {
        fprintf(stderr, "applying h264_mp4toannexb failed\n");
        break;
      }
    }

    int ret = write_packet(outContext, packet, inIndex == audioIndex ? input_codec_context : nullptr);
    if (ret < 0) {
      char text[AV_ERROR_MAX_STRING_SIZE] = {0};
      av_make_error_string(text, sizeof text, ret);
      fprintf(stderr, "write_packet: %s\n", text);
      break;
    }
    av_packet_unref(packet);
  }

  // Teardown, in this order.
  if (resample_context && audioIndex >= 0) try_flush_audio(outContext, outputIndexOf[audioIndex]);
  av_packet_free(&packet);
  av_packet_free(&leadIn);
  av_write_trailer(outContext);
  av_bsf_free(&h264Filter);
  av_bsf_free(&hevcFilter);
  input.reset();
  output.reset();
  free_transcoding_state();
  return 0;
}

int64_t read_number(const char *text) { return strtoll(text, nullptr, 10); }

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

AudioStart transcoded_audio_start(int64_t keyPts, int64_t leadInPts, int64_t leadInDuration, int64_t firstPts) {
  const bool leadInSpansKey = keyPts != AV_NOPTS_VALUE && leadInPts != AV_NOPTS_VALUE && leadInDuration > 0 &&
                              leadInPts <= keyPts && saturating_add(leadInPts, leadInDuration) > keyPts;
  if (leadInSpansKey && firstPts != AV_NOPTS_VALUE && firstPts > keyPts) return {keyPts, true};
  return {firstPts, false};
}

int64_t open_timeout_us(int64_t durationMs) { return saturating_add(saturating_mul(durationMs, 1000), 10000000); }

WindowState window_start(int64_t startMs, int64_t durationMs, bool hasAudio) {
  WindowState w;
  w.startMs = startMs;
  w.endMs = saturating_add(startMs, durationMs);
  w.audioDone = !hasAudio;
  return w;
}

WindowStep window_step(WindowState &w, const WindowPacket &p) {
  WindowStep step;
  if (p.kind == MediaKind::video && p.key) {
    w.lastKeyMs = p.ms;
    if (w.firstKeyMs < 0) {
      w.firstKeyMs = p.ms;
      step.start_frame = true;
    }
  }

  // Nothing passes until a keyframe at or after the start opens the window.
  if (w.firstKeyMs < 0 || w.firstKeyMs < w.startMs) {
    w.firstKeyMs = -1;
    w.skipToMs = p.ms;
    if (w.skipFromMs < 0) w.skipFromMs = p.ms;
    return step;
  }
  if (w.skipFromMs >= 0) {
    step.skip_report = true;
    step.skipFromMs = w.skipFromMs;
    step.skipToMs = w.skipToMs;
    w.skipFromMs = -1;
  }

  if (w.lastKeyMs != w.firstKeyMs && w.lastKeyMs >= w.endMs) w.videoDone = true;
  if (p.kind == MediaKind::audio && w.videoDone && p.ms > w.lastKeyMs) w.audioDone = true;

  if (p.kind == MediaKind::video && w.videoDone) return step;
  if (p.kind == MediaKind::audio && w.audioDone) return step;
  if (p.kind == MediaKind::audio && p.ms < w.startMs) return step;
  if (!p.has_output) return step;
  step.verdict = Verdict::write;
  return step;
}

bool has_parameter_sets(const uint8_t *data, int size, AVCodecID codec) {
  const bool hevc = codec == AV_CODEC_ID_HEVC;
  bool vps = !hevc, sps = false, pps = false;
  for (int i = 0; i + 3 < size; i++) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const int type = hevc ? (data[i + 3] >> 1) & 0x3f : data[i + 3] & 0x1f;
    if (hevc) {
      vps |= type == 32;
      sps |= type == 33;
      pps |= type == 34;
    } else {
      sps |= type == 7;
      pps |= type == 8;
    }
    i += 3;
  }
  return vps && sps && pps;
}

void allow_equal_dts(DtsTrack &track, int64_t &pts, int64_t &dts) {
  if (dts == AV_NOPTS_VALUE) return;
  const int64_t in = dts;
  if (track.lastIn != AV_NOPTS_VALUE && in >= track.lastIn && dts <= track.lastOut) {
    dts = saturating_add(track.lastOut, 1);
    if (pts != AV_NOPTS_VALUE && pts < dts) pts = dts;
  }
  track.lastIn = in;
  track.lastOut = dts;
}

void report_failed_check(const char *condition, const char *unit, int line) {
  av_log(nullptr, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", condition, unit, line);
}

AVStream *prep_outstream(AVFormatContext *outContext, AVStream *inStream) {
  const AVCodecParameters *in = inStream->codecpar;
  if (in->codec_type == AVMEDIA_TYPE_AUDIO && in->codec_id != AV_CODEC_ID_AAC)
    return prep_outstream_audio_transcode(outContext, inStream);

  AVStream *outStream = avformat_new_stream(outContext, nullptr);
  if (!outStream) {
    report_failed_check("outStream", "tscarve", kCheckCopyNewStream);
    return nullptr;
  }
  int ret = avcodec_parameters_copy(outStream->codecpar, in);
  if (!(ret == 0)) {
    report_failed_check("ret == 0", "tscarve", kCheckCopyParameters);
    return nullptr;
  }
  outStream->time_base = inStream->time_base;
  outStream->codecpar->codec_tag = 0;
  // Copied streams have no encoder here, so a global-header request has nothing to act on.
  return outStream;
}

AVStream *prep_outstream_audio_transcode(AVFormatContext *outContext, AVStream *inStream) {
  const AVCodecParameters *in = inStream->codecpar;
  fprintf(stderr, "Transcoding audio stream aac:%d ac3:%d\n", in->codec_id != AV_CODEC_ID_AAC ? 1 : 0,
          in->codec_id == AV_CODEC_ID_AC3 ? 1 : 0);

  const AVCodec *outCodec = avcodec_find_encoder_by_name("aac");
  if (!outCodec) {
    report_failed_check("outCodec", "tscarve", kCheckEncoderFound);
    return nullptr;
  }
  AVStream *outStream = avformat_new_stream(outContext, outCodec);
  AVCodecContext *outCodecCtx = outStream ? avcodec_alloc_context3(outCodec) : nullptr;
  if (!outStream || !outCodecCtx) {
    report_failed_check("outStream", "tscarve", kCheckAacNewStream);
    return nullptr;
  }
  output_codec_context = outCodecCtx;
  av_channel_layout_default(&outCodecCtx->ch_layout, kOutputChannels);
  outCodecCtx->sample_rate = in->sample_rate;
  outCodecCtx->sample_fmt = outCodec->sample_fmts[0];
  outCodecCtx->bit_rate = kAacBitRate;
  outCodecCtx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  // Packets come back in the output's 90 kHz ticks, the unit the frames are stamped in.
  outCodecCtx->time_base = AVRational{1, 90000};
  if (outContext->oformat->flags & AVFMT_GLOBALHEADER) outCodecCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  outStream->time_base = AVRational{1, in->sample_rate};

  const AVCodec *inputCodec = avcodec_find_decoder(in->codec_id);
  if (!inputCodec) {
    report_failed_check("inputCodec", "tscarve", kCheckDecoderFound);
    return nullptr;
  }
  // The decoder is made from the stream's parameters; it is the context the pump hands over
  // with this stream's packets.
  AVCodecContext *decoder = avcodec_alloc_context3(inputCodec);
  input_codec_context = decoder;
  int ret = decoder ? avcodec_parameters_to_context(decoder, in) : AVERROR(ENOMEM);
  if (ret >= 0) {
    // The pump hands packets over in the output's 90 kHz ticks; frame stamps follow them.
    decoder->pkt_timebase = AVRational{1, 90000};
    ret = avcodec_open2(decoder, inputCodec, nullptr);
  }
  if (ret != 0) {
    report_failed_check("avcodec_open2(inStream->codec, inputCodec, ((void*)0)) == 0", "tscarve",
                        kCheckDecoderOpen);
    return nullptr;
  }
  // The muxer must see what the opened encoder settled on.
  ret = avcodec_open2(outCodecCtx, outCodec, nullptr);
  if (ret == 0) ret = avcodec_parameters_from_context(outStream->codecpar, outCodecCtx);
  if (ret != 0) {
    report_failed_check("avcodec_open2(outCodecCtx, outCodec, ((void*)0)) == 0", "tscarve", kCheckEncoderOpen);
    return nullptr;
  }
  ret = init_resampler(decoder, outCodecCtx, &resample_context);
  if (ret == AVERROR_SETUP_CHECK) return nullptr;
  if (ret != 0) {
    report_failed_check("init_resampler(inStream->codec, outStream->codec, &resample_context) == 0", "tscarve",
                        kCheckResampler);
    return nullptr;
  }
  if (init_fifo(&fifo, outCodecCtx) != 0) {
    report_failed_check("init_fifo(&fifo, outStream->codec) == 0", "tscarve", kCheckFifo);
    return nullptr;
  }
  return outStream;
}

int write_packet(AVFormatContext *outContext, AVPacket *packet, AVCodecContext *decoder) {
  const AVStream *outStream = outContext->streams[packet->stream_index];
  if (outStream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && resample_context) {
    int ret = read_decode_convert_and_store(fifo, packet, decoder, output_codec_context, resample_context, audioPts);
    if (ret != 0) return ret;
    while (av_audio_fifo_size(fifo) >= output_codec_context->frame_size) {
      ret = load_encode_and_write(fifo, outContext, output_codec_context, packet->stream_index, audioPts);
      if (ret != 0) return ret;
    }
    return 0;
  }
  return av_interleaved_write_frame(outContext, packet);
}

void try_flush_audio(AVFormatContext *outContext, int index) {
  if (!resample_context) return;
  int got_packet = 1;
  while (got_packet) {
    if (encode_audio_frame(nullptr, outContext, output_codec_context, index, audioPts, &got_packet) != 0) break;
  }
}

void free_transcoding_state() {
  swr_free(&resample_context);
  av_audio_fifo_free(fifo);
  fifo = nullptr;
  avcodec_free_context(&input_codec_context);
  avcodec_free_context(&output_codec_context);
  // A later cut in the same process (the fuzz targets) starts from a clean clock.
  audioPts = -1;
  reset_transcoder();
}

namespace {

int run(int argc, char **argv) {
  const int nargs = argc - 1;
  if (nargs != 1 && nargs != 3 && nargs != 4 && nargs != 5) {
    fprintf(stderr, "usage: %s MRI [DTS DUR STREAM OFFSET]\n", argc > 0 ? argv[0] : "tscarve");
    return -2;
  }
  const char *mri = argv[1];
  const bool probeMode = nargs == 1;
  CutRequest request{0, 1000, -1, 0};

  if (probeMode) {
    av_log_set_level(AV_LOG_QUIET);
  } else {
    request.startMs = read_number(argv[2]);
    request.durationMs = read_number(argv[3]);
  }
  avformat_network_init();

  AVDictionary *options = nullptr;
  av_dict_set_int(&options, "timeout", open_timeout_us(request.durationMs), 0);
  ProgressDeadline deadline;
  if (open_timeout_us(request.durationMs) > 0) deadline.limitUs = open_timeout_us(request.durationMs);
  AVFormatContext *inContextRaw = avformat_alloc_context();
  if (inContextRaw) inContextRaw->interrupt_callback = AVIOInterruptCB{interrupt_when_stalled, &deadline};
  start_step(&deadline);
  int ret = inContextRaw ? avformat_open_input(&inContextRaw, mri, nullptr, &options) : AVERROR(ENOMEM);
  av_dict_free(&options);
  if (ret < 0) {
    fprintf(stderr, "avformat_open_input failed\n");
    return -1;
  }
  InputContext input(inContextRaw);
  AVFormatContext *inContext = input.get();
  inContext->flags |= AVFMT_FLAG_GENPTS | AVFMT_SEEK_TO_PTS;
  start_step(&deadline);
  if (avformat_find_stream_info(inContext, nullptr) < 0) return -1;

  if (probeMode) {
    av_dump_format2(inContext, 0, mri);
    input.reset();
    return 0;
  }

  av_dump_format(inContext, 0, mri, 0);
  if (nargs >= 4) request.streamIndex = read_number(argv[4]);
  if (request.streamIndex >= static_cast<int64_t>(inContext->nb_streams)) {
    fprintf(stderr, "Invalid stream index selected\n");
    return 1;
  }
  if (nargs == 5) request.offsetMs = read_number(argv[5]);
  return cut_source(input.release(), request, "pipe:1", &deadline);
}

}  // namespace

int tscarve_main(int argc, char **argv) {
  // The probe document is written in many small pieces; one write at the end is enough.
  static char probeBuffer[1 << 16];
  if (argc == 2) setvbuf(stderr, probeBuffer, _IOFBF, sizeof probeBuffer);
  // With standard output closed, the source (a file or a network socket) would be opened on
  // descriptor 1 and "pipe:1" would write the TS into it. Hold the slot with a descriptor that
  // refuses writes, so the cut ends with "write_packet: Bad file descriptor" instead.
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
    int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != STDOUT_FILENO) {
      dup2(held, STDOUT_FILENO);
      close(held);
    }
  }
  int status = run(argc, argv);
  free_transcoding_state();
  fflush(stderr);
  return status;
}
