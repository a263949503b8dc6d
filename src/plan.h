// Planning a cut: which source streams are written and in which order, which stream's keyframes
// drive the window, and what the demuxer may drop.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <vector>

// What the caller asked for: the window in milliseconds, the one stream to cut (negative:
// automatic selection) and the offset added to every written timestamp.
struct CutRequest {
  int64_t startMs;
  int64_t durationMs;
  int64_t streamIndex;
  int64_t offsetMs;
};

struct CutPlan {
  int windowVideoIndex = -1;  // the video whose keyframes open and close the window, or -1
  int audioIndex = -1;        // the chosen audio stream, or -1
  std::vector<int> written;   // input stream indices, in output stream order
  std::vector<int> outputIndexOf;  // input stream index -> output stream index, -1: not written

  int output_of(int inIndex) const {
    return inIndex >= 0 && static_cast<size_t>(inIndex) < outputIndexOf.size() ? outputIndexOf[inIndex] : -1;
  }
  // Streams without an output of their own neither go into another stream's output nor move the
  // window; only the window's video and the chosen audio do.
  bool reaches_window(int inIndex) const {
    return output_of(inIndex) >= 0 || inIndex == windowVideoIndex || inIndex == audioIndex;
  }
};

// `streamIndex` negative: the first video stream and the preferred audio stream; else that one
// stream (below the stream count). Sets each source stream's discard mark.
CutPlan plan_cut(AVFormatContext *inContext, int64_t streamIndex);

// The first audio stream whose language holds "eng", else the first audio stream, else -1.
int choose_audio_stream(const AVFormatContext *inContext);
