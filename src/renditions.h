// Master mode and the cut of a text subtitle stream: every audio and text subtitle stream of a
// source as an HLS rendition.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include "plan.h"
#include "source.h"
#include "webvtt.h"

#include <cstdint>

// The text subtitle formats that have a WebVTT form; bitmap subtitles (DVB, PGS, DVD) have none.
bool text_format_of(AVCodecID codec, TextFormat *format);

// Prints the master playlist of the source on standard output: the video variant, one audio
// rendition per audio stream of the video's programme, one subtitle rendition per text subtitle
// stream. Each bitmap subtitle stream is named on standard error. `video` and `format`: the
// --video policy and the container of the cuts, which decide what the variant's CODECS names.
// The rates count the TS overhead in either format (fragmented MP4 takes less). Returns the run's
// exit status.
int print_master(AVFormatContext *inContext, int64_t targetMs, ProgressDeadline *deadline, VideoMode video,
                 OutputFormat format = OutputFormat::ts);

// Cuts text subtitle stream `request.streamIndex` on the window of the video of its programme
// (without video: [DTS, DTS + DUR)) and writes it as one WebVTT file on standard output: every
// cue that shows during the window, with its source times, mapped onto the TS timestamps of the
// cuts of the same window. Takes `inContext` (stream information read). Returns the run's exit
// status.
int cut_subtitles(AVFormatContext *inContext, const CutRequest &request, ProgressDeadline *deadline);
