// The window rule: which packets of the source a cut writes. Plain values in, a verdict out, so
// that tests reach every case without media.
#pragma once

#include <cstdint>

enum class MediaKind { video, audio, other };

// Every time here may be negative (a source shortly before its timestamp wrap, or one whose
// first frames precede zero): whether the window is open is kept apart from its times.
struct WindowState {
  int64_t startMs = 0;
  int64_t endMs = 0;  // startMs + durationMs, saturated
  // No video: every packet of the chosen audio stream opens and closes the window, as a
  // keyframe does for video.
  bool audioDrives = false;
  bool open = false;
  int64_t firstKeyMs = 0;  // the opening packet's, once open
  bool keySeen = false;
  int64_t lastKeyMs = 0;   // the latest boundary read, once keySeen
  bool videoDone = false;
  // Set by the caller when the audio follows a video window: the first frame that ends after the
  // closing keyframe, or the end of the source, completes it.
  bool audioDone = false;
  // A packet of the driving stream at or after the start was read (open or not), so an empty
  // window can tell "past the end" from "no keyframe".
  bool startReached = false;
  bool skipping = false;
  int64_t skipFromMs = 0;
  int64_t skipToMs = 0;
};

struct WindowPacket {
  MediaKind kind;
  bool key;          // the key bit of its flags, whatever else they carry
  int64_t ms;        // rescaled pts / 90
  bool has_output;   // its input stream has an output stream of its own
};

enum class Verdict { drop, write };

struct WindowStep {
  Verdict verdict = Verdict::drop;
  bool start_frame = false;  // print "START FRAME" with the packet's ms
  bool skip_report = false;  // print the skip report with the two values below
  int64_t skipFromMs = 0;
  int64_t skipToMs = 0;
};

WindowState window_start(int64_t startMs, int64_t durationMs, bool hasAudio, bool audioDrives = false);
WindowStep window_step(WindowState &w, const WindowPacket &p);
inline bool window_finished(const WindowState &w) { return w.videoDone && w.audioDone; }
inline bool window_open(const WindowState &w) { return w.open; }

// Where a seek landed, judged by the first packet read of the stream that drives the window
// (ms). Demuxers seek by decoding time, and some (MPEG-TS) land near the time asked for rather
// than on a keyframe, so a keyframe shown at the start but decoded before it may lie behind.
// Reading from here misses no boundary at or after the start when this packet is itself a
// boundary shown at or before it, or when it is decoded so early that nothing before it in
// decoding order can be shown at or after it (`reorderMs`: how far a keyframe may be shown
// after it is decoded).
bool landed_early_enough(int64_t startMs, bool boundary, int64_t shownMs, int64_t decodedMs, int64_t reorderMs);
// How far before the start to seek next, after a landing judged too late: past the landing
// and twice the reordering, then twice as far each time.
int64_t next_seek_back_ms(int64_t backMs, int64_t startMs, int64_t decodedMs, int64_t reorderMs);
