// The MPEG-TS output: its streams, its header, and the hand-over of each written packet.
#pragma once

#include "av_ptr.h"
#include "plan.h"
#include "transcode_aac.h"
#include "transcode_video.h"

// Makes the "mpegts" output on `outputUrl` with one stream per planned stream, in the plan's
// order, and writes its header. The muxer writes through the TS packet layer (ts_packets.h),
// which the output's deleter closes: that ends every PID at counter 15. Returns 0, or the run's
// exit status after printing why.
int open_ts_output(OutputContext &output, AVFormatContext *inContext, const CutPlan &plan, const CutRequest &request,
                   AacTranscoder &transcoder, VideoTranscoder &video, const char *outputUrl);

// Creates the output stream for `inStream`: a copy, an AAC stream for other audio, or an H.264
// stream for video that `request.video` transcodes. Returns null after reporting why not.
AVStream *prep_outstream(AVFormatContext *outContext, AVStream *inStream, const CutRequest &request,
                         AacTranscoder &transcoder, VideoTranscoder &video);

// Hands one packet (stream_index already the output index, 90 kHz, offset applied) to the
// muxer, or to the transcoder of its stream when that is transcoded.
int write_packet(AVFormatContext *outContext, AVPacket *packet, AacTranscoder &transcoder, VideoTranscoder &video);
// Drains the AAC encoder into output stream `index`; does nothing without transcoding.
void try_flush_audio(AVFormatContext *outContext, int index, AacTranscoder &transcoder);
