// Playlist mode: the windows that cut mode makes for a target length, as an HLS VOD media
// playlist, found without cutting anything.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include "plan.h"
#include "source.h"

#include <cstdint>
#include <string>
#include <vector>

// One media segment: its URI means exactly `tscarve MRI startMs durationMs`.
struct PlaylistSegment {
  int64_t startMs;
  int64_t durationMs;
  int64_t spanTicks;  // 90 kHz: from its first picture to the next segment's (the last: to its end)
};

// `keyPts`: the 90 kHz pts of every packet that can open a window (the driving stream's
// keyframes), in any order; `endPts`: where the last frame ends. Each window opens on a key and
// closes before the first key at least `targetMs` after its own start.
std::vector<PlaylistSegment> plan_playlist(std::vector<int64_t> keyPts, int64_t endPts, int64_t targetMs);

// RFC 8216: no segment's duration, rounded to the nearest second, may exceed the target duration.
// Rounded up here, which keeps that rule and also satisfies clients that compare without rounding
// (GStreamer warns of an 8.333 s segment under a target of 8).
int64_t target_duration_s(const std::vector<PlaylistSegment> &segments);

// How a playlist names its segments: each URI is `prefix` DTS_DUR `extension` ("DTS_DUR.ts" for the
// playlist of automatic selection). A non-empty `initUri` is the fragmented MP4 form: a version 7
// playlist whose #EXT-X-MAP names the init segment that every segment needs before it.
struct PlaylistNames {
  std::string prefix;
  std::string extension = ".ts";
  std::string initUri;
};

// The names of rendition `stream`'s segments (-1: automatic selection) in `format`. Text subtitles
// are WebVTT in either format.
PlaylistNames playlist_names(int stream, bool textSubtitles, OutputFormat format);

std::string format_playlist(const std::vector<PlaylistSegment> &segments, const PlaylistNames &names = {});

// Finds the keys of the stream that drives cut mode's window and prints the playlist on standard
// output. Returns the run's exit status. `deadline` bounds each read, as the input's interrupt
// callback. `stream` >= 0: the same windows as the playlist of rendition `stream`, each URI
// "N/DTS_DUR.ts" (".vtt" for a text subtitle stream), meaning `tscarve MRI DTS DUR N`. `format`
// fmp4: the URIs end in ".m4s" and the init segment is "init.mp4" ("N/init.mp4").
int print_playlist(AVFormatContext *inContext, int64_t targetMs, ProgressDeadline *deadline, int stream = -1,
                   OutputFormat format = OutputFormat::ts);
