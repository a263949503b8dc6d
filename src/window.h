// The window rule: which packets of the source a cut writes. Plain values in, a verdict out, so
// that tests reach every case without media.
#pragma once

#include <cstdint>

enum class MediaKind { video, audio, other };

struct WindowState {
  int64_t startMs = 0;
  int64_t endMs = 0;  // startMs + durationMs, saturated
  int64_t firstKeyMs = -1;
  int64_t lastKeyMs = -1;
  bool videoDone = false;
  bool audioDone = false;
  int64_t skipFromMs = -1;
  int64_t skipToMs = -1;
};

struct WindowPacket {
  MediaKind kind;
  bool key;          // flags are exactly AV_PKT_FLAG_KEY
  int64_t ms;        // rescaled pts / 90
  bool has_output;   // its input stream has an output stream of its own
};

enum class Verdict { drop, write };

struct WindowStep {
  Verdict verdict = Verdict::drop;
  bool start_frame = false;  // print "START FRAME" with the packet's ms
  bool skip_report = false;  // print the skip report with the two values below
  int64_t skipFromMs = -1;
  int64_t skipToMs = -1;
};

WindowState window_start(int64_t startMs, int64_t durationMs, bool hasAudio);
WindowStep window_step(WindowState &w, const WindowPacket &p);
inline bool window_finished(const WindowState &w) { return w.videoDone && w.audioDone; }
inline bool window_open(const WindowState &w) { return w.firstKeyMs >= 0; }
