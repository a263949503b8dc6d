// Cut mode: one keyframe-aligned window of an opened source, as MPEG-TS on `outputUrl`.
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
