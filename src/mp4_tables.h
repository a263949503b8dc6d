// A cut of a long MP4 hands the library a view of the file whose sample tables list only what the
// cut can read: the first samples (which the stream information reads), the samples around the
// window, and, between them, a few long samples that stand for the rest, so that every sample
// the cut reads keeps its number of ticks, position, size and flags. The library then builds an
// index of a few thousand entries instead of one per sample of every track. The view's moov has
// the original's size (a free box pads it), so every offset in the file stays valid.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include <cstddef>
#include <cstdint>
#include <vector>

// What the library derives from a track's whole tables while it reads the header, which the
// view's shortened tables would change: set on the stream before its stream information is read.
struct TrackFacts {
  int trackId = 0;
  bool video = false;
  int64_t frames = 0;           // the sample count of its time-to-sample table
  AVRational avgFrameRate{0, 0};  // video: samples per duration
  // Video with one duration (or one more for the last sample): the rate it gives. Otherwise the
  // library guesses it from the first samples, which the view keeps.
  bool rateFromDurations = false;
  AVRational rFrameRate{0, 0};
  int videoDelay = -1;          // video with composition offsets: the reorder depth; -1: none
};

struct Mp4View {
  int64_t moovStart = 0;
  int64_t moovSize = 0;
  // The rewritten box, header included, up to the header of the free box that pads it to the
  // original's size; the free box's payload is zeros.
  std::vector<uint8_t> moov;
  // Where the first sample that stands for others starts: the stream information must read
  // nothing from there on.
  int64_t firstStandIn = INT64_MAX;
  std::vector<TrackFacts> original;  // per rewritten track: the facts of the whole tables
  std::vector<TrackFacts> shortened;  // the same facts of the view's tables
};

// The window a cut asks for, in presentation milliseconds. The view keeps its samples, those of
// every seek back the cut may make, and those the cut reads past its end.
struct KeptSpan {
  int64_t fromMs = 0;
  int64_t toMs = 0;
};

// What the view leaves as it is: tracks of fewer samples, and the first samples of each track
// (the stream information reads them: for an MP4 the library stops at 5 s of any stream, and the
// benchmark's film is done after its first 32 KiB). Smaller for the fuzz target, which mutates
// short files.
struct ViewLimits {
  uint32_t fewSamples = 2000;
  int64_t headMs = 10000;
  uint32_t headSamples = 250;
  // Kept around the window: -1, what the cut may read (its seeks back, what it reads past the end).
  int64_t marginMs = -1;
};

// Rewrites `moov` (the whole box) at `moovStart` of a file of `fileSize` bytes. False where the
// file is not of the plain shape whose reading the view reproduces (fragments, edit lists but one
// media edit after at most one empty edit, several sample descriptions, tables the library would
// correct or drop, samples past the end of the file, tracks other than H.264, HEVC or AAC with
// many samples), or where nothing would be left out.
bool make_mp4_view(const uint8_t *moov, size_t size, int64_t moovStart, int64_t fileSize, KeptSpan span,
                   Mp4View &view, const ViewLimits &limits = {});
