#include "cutter.h"

#include "packet_step.h"
#include "ts_output.h"

namespace {

// Reads packets until the window is complete, the source ends or a packet fails its step.
void pump(AVFormatContext *inContext, PacketStep &step, AVPacket *packet, ProgressDeadline *deadline) {
  while (packet) {
    if (step.finished()) {
      step.print_finished_range();
      return;
    }
    start_step(deadline);
    if (av_read_frame(inContext, packet) < 0) return;
    if (step.take(packet) == PacketStep::Next::stop) return;
  }
}

// Teardown, in this order: drain the encoder, release the packets, write the trailer, close the
// filter, the source and the output.
void finish(InputContext &input, OutputContext &output, const CutPlan &plan, PacketStep &step, Packet &packet,
            AacTranscoder &transcoder) {
  if (transcoder.active() && plan.audioIndex >= 0)
    try_flush_audio(output.get(), plan.output_of(plan.audioIndex), transcoder);
  packet.reset();
  step.release_lead_in();
  av_write_trailer(output.get());
  step.close_filter();
  input.reset();
  output.reset();
}

}  // namespace

int cut_source(AVFormatContext *inContextOpened, const CutRequest &request, const char *outputUrl,
               ProgressDeadline *deadline) {
  InputContext input(inContextOpened);
  AacTranscoder transcoder;
  OutputContext output;

  const CutPlan plan = plan_cut(input.get(), request.streamIndex);
  int status = open_ts_output(output, input.get(), plan, transcoder, outputUrl);
  if (status != 0) return status;
  if (seek_to_start(input.get(), request.startMs, deadline) < 0) return -1;

  PacketStep step(input.get(), output.get(), plan, request, transcoder);
  Packet packet(av_packet_alloc());
  pump(input.get(), step, packet.get(), deadline);
  finish(input, output, plan, step, packet, transcoder);
  return 0;
}
