#include "cutter.h"

#include "common.h"
#include "packet_step.h"
#include "pump.h"
#include "output.h"

#include <algorithm>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Teardown, in this order: write the video held back, drain the encoder, release the packets,
// write the trailer, close the filter, the source and the output. Returns what writing the
// trailer returned.
int finish(InputContext &input, OutputContext &output, const CutPlan &plan, PacketStep &step, Packet &packet,
           AacTranscoder &transcoder) {
  step.write_held_video_at_end();
  if (transcoder.active() && plan.audioIndex >= 0)
    try_flush_audio(output.get(), plan.output_of(plan.audioIndex), transcoder);
  packet.reset();
  int ret = av_write_trailer(output.get());
  step.close_filter();
  input.reset();
  output.reset();
  return ret;
}

// Where the source says the stream that drives the window ends (ms), or false when it does not
// say, or only guesses from its bit rate. The container's own duration is no measure: it spans
// every stream, subtitles that outlast the picture too.
bool declared_end_ms(const AVFormatContext *inContext, int index, int64_t *endMs) {
  if (index < 0 || inContext->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return false;
  const AVStream *st = inContext->streams[index];
  if (st->duration <= 0 || st->duration == AV_NOPTS_VALUE || st->start_time == AV_NOPTS_VALUE) return false;
  *endMs = av_rescale_q(saturating_add(st->start_time, st->duration), st->time_base, AVRational{1, 1000});
  return true;
}

// A source that ends this long before its declared end was cut short.
constexpr int64_t kTruncationSlackMs = 1000;

// Whether the demuxer's index of stream `index` lists a packet in bytes that cannot be read: proof
// that the source was cut short, not a stream that simply ends before the length its header
// declares. Only an MP4 sample table lists where every packet lies. MP3's table of contents is
// spread over the declared length and FLAC's seek points are aids to seeking; Matroska's cues
// would count, but its tracks declare no length of their own.
bool index_lists_missing_data(AVFormatContext *inContext, int index) {
  if (index < 0 || !inContext->pb || strcmp(inContext->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0) return false;
  // Without a size (a pipe, a server that sends none) what was read is all that can be.
  int64_t readable = avio_size(inContext->pb);
  if (readable < 0) readable = avio_tell(inContext->pb);
  AVStream *st = inContext->streams[index];
  const int count = avformat_index_get_entries_count(st);
  for (int i = count - 1; i >= 0; i--) {
    const AVIndexEntry *entry = avformat_index_get_entry(st, i);
    if (saturating_add(entry->pos, std::max(entry->size, 1)) > readable) return true;
  }
  return false;
}

// The status of a cut, and the line that names why it was not written whole.
struct CutEnd {
  int status = 0;
  std::string cause;
};

std::string format_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// What the pump saw, taken before the teardown releases it.
struct PumpReport {
  PumpEnd end = PumpEnd::finished;
  int readError = 0;
  WindowState window;
  bool readAny = false;     // a packet of the driving stream was read
  int64_t readEndMs = 0;    // where those end, or DTS when none was read
  bool truncated = false;   // the source ended more than the slack before its declared end
  int64_t declaredEndMs = 0;
  bool stalled = false;     // the time-out ended a read
  bool noAacFrame = false;  // transcoded audio drives the window, and it owns no AAC frame
  std::string noPicture;    // the transcoded video whose decoder gave no picture ("video stream 0 (av1)")
};

PumpReport report_of(const Pump &pump, PumpEnd end, AVFormatContext *inContext, const CutPlan &plan,
                     const CutRequest &request, ProgressDeadline *deadline) {
  PumpReport r;
  r.end = end;
  r.readError = pump.readError;
  r.window = pump.step->window();
  r.readAny = pump.step->driving_read();
  r.readEndMs = r.readAny ? pump.step->driving_end_ms() : request.startMs;
  const int drivingIndex = plan.windowVideoIndex >= 0 ? plan.windowVideoIndex : plan.audioIndex;
  r.truncated = end == PumpEnd::source_ended && !r.window.videoDone &&
                index_lists_missing_data(inContext, drivingIndex) &&
                declared_end_ms(inContext, drivingIndex, &r.declaredEndMs) &&
                saturating_add(r.readEndMs, kTruncationSlackMs) < r.declaredEndMs;
  r.noAacFrame = plan.windowVideoIndex < 0 && pump.transcoder.active() && !pump.transcoder.encoded_any();
  // A read cut off by the time-out may also hand over a damaged packet that the filter refuses.
  r.stalled = (end == PumpEnd::read_failed || end == PumpEnd::filter_failed) && deadline &&
              interrupt_when_stalled(deadline);
  return r;
}

// The status of the cut and the line that names why it was not written whole.
CutEnd judge(const PumpReport &r, int trailer) {
  if (r.stalled) return {kEndedEarlyStatus, "cut ended early: the source stalled past the time-out"};
  switch (r.end) {
    case PumpEnd::finished:
      if (r.noAacFrame) return {kEmptyWindowStatus, "empty window: no audio frame ends in it"};
      break;
    case PumpEnd::source_ended:
      if (r.truncated && !r.readAny)
        return {kEndedEarlyStatus, format_line("cut ended early: nothing to read at DTS, before the source's "
                                               "declared end at %" PRId64 " ms", r.declaredEndMs)};
      if (r.truncated)
        return {kEndedEarlyStatus, format_line("cut ended early: the source ends at %" PRId64
                                               " ms, before its declared end at %" PRId64 " ms",
                                               r.readEndMs, r.declaredEndMs)};
      if (window_open(r.window) && r.noAacFrame) return {kEmptyWindowStatus, "empty window: no audio frame ends in it"};
      if (window_open(r.window)) break;
      if (r.window.startReached) return {kEmptyWindowStatus, "empty window: no keyframe at or after DTS"};
      return {kEmptyWindowStatus, "empty window: DTS is past the end of the source"};
    case PumpEnd::read_failed:
      return {kEndedEarlyStatus, "cut ended early: reading the source failed (" + error_text(r.readError) + ")"};
    case PumpEnd::filter_failed:
      return {kEndedEarlyStatus, "cut ended early: a video packet could not be converted"};
    case PumpEnd::write_failed:
      return {kEndedEarlyStatus, "cut ended early: a packet could not be written"};
  }
  if (!r.noPicture.empty())
    return {kEndedEarlyStatus, "cut ended early: " + r.noPicture + " gave no picture: its decoder decoded none of its packets"};
  if (trailer < 0)
    return {kEndedEarlyStatus, "cut ended early: the trailer could not be written (" + error_text(trailer) + ")"};
  return {};
}

// The stages of a cut, in order.
CutEnd cut(AVFormatContext *inContextOpened, const CutRequest &request, const char *outputUrl,
           ProgressDeadline *deadline) {
  InputContext input(inContextOpened);
  AacTranscoder transcoder;
  VideoTranscoder video;
  OutputContext output;

  CutPlan plan = plan_cut(input.get(), request.streamIndex);
  fit_plan_to_output(plan, request.format);
  int status = open_output(output, input.get(), plan, request, transcoder, video, outputUrl);
  if (status != 0) return {status, ""};
  const int drivingIndex = plan.windowVideoIndex >= 0 ? plan.windowVideoIndex : plan.audioIndex;
  const bool fromStart = starts_at_stream_start(input.get(), drivingIndex, request.startMs);
  if (seek_to_start(input.get(), request.startMs, fromStart, deadline) < 0) return {-1, ""};

  Pump pump{input.get(), plan, request, transcoder, video, output.get(), deadline,
            std::make_unique<PacketStep>(input.get(), output.get(), plan, request, transcoder, video), 0, fromStart};
  Packet packet(av_packet_alloc());
  const PumpEnd end = packet ? pump.run(packet.get()) : PumpEnd::write_failed;
  PumpReport report = report_of(pump, end, input.get(), plan, request, deadline);
  const std::string videoName =
      plan.windowVideoIndex >= 0
          ? format_line("video stream %d (%s)", plan.windowVideoIndex,
                        avcodec_get_name(input->streams[plan.windowVideoIndex]->codecpar->codec_id))
          : "";
  const int trailer = finish(input, output, plan, *pump.step, packet, transcoder);
  // Known only once the decoder is drained: a decoder that fails every packet (the library's own
  // AV1 decoder without a hardware accelerator) leaves the window without a picture.
  if (video.active() && window_open(report.window) && !video.decoded_any()) report.noPicture = videoName;
  return judge(report, trailer);
}

}  // namespace

int write_init_segment(AVFormatContext *inContextOpened, const CutRequest &request, const char *outputUrl) {
  InputContext input(inContextOpened);
  AacTranscoder transcoder;
  VideoTranscoder video;
  OutputContext output;
  CutPlan plan = plan_cut(input.get(), request.streamIndex);
  fit_plan_to_output(plan, request.format);
  const int status = open_output(output, input.get(), plan, request, transcoder, video, outputUrl, true);
  if (status != 0) return status;
  int ret = av_write_trailer(output.get());
  if (ret >= 0) {
    avio_flush(output->pb);
    ret = output->pb->error;
  }
  output.reset();
  if (ret < 0) {
    fprintf(stderr, "init segment not written: %s\n", error_text(ret).c_str());
    return kEndedEarlyStatus;
  }
  return 0;
}

int cut_source(AVFormatContext *inContextOpened, const CutRequest &request, const char *outputUrl,
               ProgressDeadline *deadline) {
  // Printed once everything is released, so that it is the last line, after the library's own.
  const CutEnd end = cut(inContextOpened, request, outputUrl, deadline);
  if (!end.cause.empty()) fprintf(stderr, "%s\n", end.cause.c_str());
  return end.status;
}
