// The MPEG-TS output: its muxer, its header and the packet layer under it.
#pragma once

#include "output.h"

// Makes the "mpegts" output on `outputUrl` with one stream per planned stream, in the plan's
// order, and writes its header. The muxer writes through the TS packet layer (ts_packets.h),
// which the output's deleter closes: that ends every PID at counter 15. Returns 0, or the run's
// exit status after printing why.
int open_ts_output(OutputContext &output, AVFormatContext *inContext, const CutPlan &plan, const CutRequest &request,
                   AacTranscoder &transcoder, VideoTranscoder &video, const char *outputUrl);
