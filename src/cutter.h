// Cut mode: one keyframe-aligned window of an opened source, as MPEG-TS or a fragmented MP4 media
// segment on `outputUrl`; and the init segment of the fragmented MP4 cuts.
#pragma once

#include "plan.h"
#include "source.h"

extern "C" {
#include <libavformat/avformat.h>
}

// Takes `inContext` (stream information read) and closes it in teardown. `deadline`, when given,
// is the one in the input's interrupt callback. Returns the run's exit status.
int cut_source(AVFormatContext *inContext, const CutRequest &request, const char *outputUrl,
               ProgressDeadline *deadline = nullptr);

// Init mode: the init segment (ftyp + moov) of the cuts of `request` (its streams, format and
// video policy; the window plays no part). Takes `inContext` and closes it. Returns the exit status.
int write_init_segment(AVFormatContext *inContext, const CutRequest &request, const char *outputUrl);
