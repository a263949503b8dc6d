// The source: opening it, reading its stream information and seeking, each within the time-out.
#pragma once

#include "av_ptr.h"
#include "mp4_tables.h"

#include <cstdint>

// The open time-out bounds each wait for the network; a source that stalls on every
// reconnection (probing its end, seeking) would multiply it. Installed as the input's interrupt
// callback before the open: the open, the stream information, the seek and the reading of each
// packet must each be done within the time-out. Time spent writing does not count.
struct ProgressDeadline {
  int64_t limitUs = 0;  // 0: no bound
  int64_t stepStartUs = 0;
};
int interrupt_when_stalled(void *deadline);
void start_step(ProgressDeadline *deadline);

// Open time-out in microseconds: the window length plus ten seconds.
int64_t open_timeout_us(int64_t durationMs);
// The bound of each step: the open time-out, but never under ten seconds (a negative window
// length would leave a local file no time for its stream information).
int64_t step_limit_us(int64_t durationMs);

// Opens `mri` with the "timeout" option and `deadline` as its interrupt callback. Returns 0 or
// the library's error code; prints nothing.
int open_source(InputContext &input, const char *mri, int64_t timeoutUs, ProgressDeadline *deadline);
// Reads the stream information; negative on failure (nothing is printed).
int read_stream_info(AVFormatContext *inContext, ProgressDeadline *deadline);
// Seeks to the window's start; negative after printing "av_seek_frame failed".
// `fromStart`: the window opens on the source's first packets, which stream information has read
// and the library still holds: no seek is made, since a seek lands at a keyframe and some demuxers
// (Matroska) then drop what is stored before it (audio that starts ahead of the first picture).
int seek_to_start(AVFormatContext *inContext, int64_t startMs, bool fromStart, ProgressDeadline *deadline);

// Whether a window from `startMs` opens at the start of stream `index`: it starts at or before
// the stream's first timestamp.
bool starts_at_stream_start(const AVFormatContext *inContext, int index, int64_t startMs);

// The view of an MP4 source that a long file's cut reads through (mp4_tables.h): the source's
// own bytes, but the moov rewritten. Owns both I/O contexts; must outlive the input reading it.
class SourceView {
 public:
  SourceView() = default;
  SourceView(const SourceView &) = delete;
  SourceView &operator=(const SourceView &) = delete;
  ~SourceView();

  int read(uint8_t *buf, int size);
  int64_t seek(int64_t offset, int whence);
  // Frees what an attempt that failed left open.
  void close();

  AVIOContext *source = nullptr;  // the file or the connection
  AVIOContext *pb = nullptr;      // what the library reads
  Mp4View view;
  int64_t pos = 0;
  int64_t size = 0;
  int64_t highestRead = 0;  // the end of what was read from the source
};

// Whether a cut reads an MP4 through a view where it can. TSCARVE_MP4_TABLES, a switch for tests
// and diagnosis: 0 keeps the library's whole index; "require" stops a cut that cannot take the
// view (status 3).
enum class Mp4ViewUse { off, where_possible, required };
Mp4ViewUse mp4_view_use();
// The window of a cut from `startMs` for `durationMs`.
KeptSpan kept_span(int64_t startMs, int64_t durationMs);
// Opens `mri` as open_source does, through a view whose sample tables keep what a cut of `span`
// reads, and reads its stream information. False, with nothing left open, where the source is
// not such an MP4 or the library's reading of the view departs from what its tables say: the
// caller then opens it as before.
bool open_source_view(InputContext &input, SourceView &view, const char *mri, int64_t timeoutUs, KeptSpan span,
                      ProgressDeadline *deadline);
