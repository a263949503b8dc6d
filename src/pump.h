// The packet pump of a cut: reads the source packet by packet into the per-packet step until the
// window is complete, the source ends or a step fails; a seek that landed too late is made again.
#pragma once

#include "packet_step.h"
#include "plan.h"
#include "source.h"
#include "transcode_aac.h"

#include <memory>

enum class PumpEnd { finished, source_ended, read_failed, filter_failed, write_failed };

struct Pump {
  AVFormatContext *inContext;
  const CutPlan &plan;
  const CutRequest &request;
  AacTranscoder &transcoder;
  VideoTranscoder &video;
  AVFormatContext *outContext;
  ProgressDeadline *deadline;
  std::unique_ptr<PacketStep> step;  // made afresh by each seek back
  int readError = 0;
  bool fromStart = false;  // read from the source's first packet on: the landing is the start

  // Reads packets until the window is complete, the source ends or a packet fails its step.
  // Until the landing of the seek is judged, a landing too late seeks further back and starts
  // the step afresh; nothing has been written or printed by then.
  PumpEnd run(AVPacket *packet);
};
