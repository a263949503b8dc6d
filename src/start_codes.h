// H.264 and HEVC video in start-code form: the library's filters, and the parameter sets that a
// window opening on a recovery-point I-frame needs in front of it.
#pragma once

#include "av_ptr.h"

#include <cstdint>

// The start-code filter for the video stream's codec; null when it has none or the filter
// cannot be made (its packets then fail with the filter's message).
struct StartCodeFilter {
  Filter filter;
  const char *name = nullptr;  // "h264_mp4toannexb", "hevc_mp4toannexb", or null: not needed
};
StartCodeFilter open_start_code_filter(const AVStream *video);

// Runs the filter on one packet, in place: one packet in, one out.
int filter_packet(AVBSFContext *filter, AVPacket *packet);

// True when an Annex B payload carries every parameter set a decoder needs to start:
// SPS and PPS for H.264, VPS, SPS and PPS for HEVC.
bool has_parameter_sets(const uint8_t *data, int size, AVCodecID codec);

// Puts the filtered stream's parameter sets (its extradata) in front of the packet's payload.
int prepend_parameter_sets(AVPacket *packet, const AVCodecParameters *filtered);
