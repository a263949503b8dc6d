// The cut's output, whichever container it is: its streams, the hand-over of each written packet
// and the teardown. MPEG-TS (ts_output.h) and fragmented MP4 (fmp4_output.h) sit behind it; the
// per-packet step sees only what this header declares.
#pragma once

#include "av_ptr.h"
#include "plan.h"
#include "transcode_aac.h"
#include "transcode_video.h"

// What sits between a container's muxer and the real output (the muxer's AVIOContext's opaque):
// it owns that output, and does what the container needs around each packet.
class OutputLayer {
 public:
  virtual ~OutputLayer() = default;
  // A packet that the step writes (90 kHz, offset applied), before it reaches a transcoder or
  // the muxer.
  virtual void before_step_packet(const AVPacket *) {}
  // Hands a packet on the 90 kHz clock to the muxer.
  virtual int mux(AVFormatContext *outContext, AVPacket *packet) = 0;
  // After each packet of the step, whatever the muxer did with it.
  virtual int after_step_packet(AVFormatContext *) { return 0; }
  // Flushes what waits (unless a write failed) and closes the real output.
  virtual void close(AVIOContext *pb) = 0;
};

// Opens `outputUrl` into `*target` and puts `layer` between the muxer and it: the muxer writes
// into a buffer of `bufferSize` bytes that `write` hands on. The caller keeps `layer` on failure
// and gives it to the output's AVIOContext (closed by close_output_io) on success.
int attach_output_layer(AVFormatContext *outContext, const char *outputUrl, int bufferSize,
                        int (*write)(void *opaque, uint8_t *buf, int size), OutputLayer *layer,
                        AVIOContext **target);

// What the container of `format` decides for the step: CutPlan::startCodeVideo and
// CutPlan::fieldsInOnePacket.
void fit_plan_to_output(CutPlan &plan, OutputFormat format);

// Makes the output of `request.format` on `outputUrl` with one stream per planned stream, in the
// plan's order, and writes its header (for fragmented MP4 without the init segment, unless
// `initOnly`: then the init segment alone). Returns 0, or the run's exit status after printing why.
int open_output(OutputContext &output, AVFormatContext *inContext, const CutPlan &plan, const CutRequest &request,
                AacTranscoder &transcoder, VideoTranscoder &video, const char *outputUrl, bool initOnly = false);

// Creates the output stream for `inStream`: a copy, an AAC stream for other audio, or an H.264
// stream for video that `request.video` transcodes for `request.format`. Returns null after
// reporting why not.
AVStream *prep_outstream(AVFormatContext *outContext, AVStream *inStream, const CutRequest &request,
                         AacTranscoder &transcoder, VideoTranscoder &video);

// One output stream per planned stream, in the plan's order; 0, or the setup check's status
// after printing it.
int prep_outstreams(AVFormatContext *outContext, AVFormatContext *inContext, const CutPlan &plan,
                    const CutRequest &request, AacTranscoder &transcoder, VideoTranscoder &video);

// Hands one packet (stream_index already the output index, 90 kHz, offset applied) to the
// muxer, or to the transcoder of its stream when that is transcoded.
int write_packet(AVFormatContext *outContext, AVPacket *packet, AacTranscoder &transcoder, VideoTranscoder &video);
// What the transcoders make goes to the muxer through this (90 kHz, offset applied).
int mux_packet(AVFormatContext *outContext, AVPacket *packet);
// Drains the AAC encoder into output stream `index`; does nothing without transcoding.
void try_flush_audio(AVFormatContext *outContext, int index, AacTranscoder &transcoder);
