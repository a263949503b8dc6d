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

// What was read since a seek landed. Demuxers seek by decoding time, and some (MPEG-TS) land
// near the time asked for rather than on a keyframe, so the keyframe that opens the window may lie
// behind however early the first packet read is decoded: no estimate of the reordering bounds how
// long a keyframe is shown after it is decoded. In decoding order keyframes are shown in order, so
// once a boundary shown at or before the start is read, none that could open the window lies
// behind; and once a packet decoded after the start is read, no later keyframe can be shown at
// or before it. (A landing on the source's first packet is known only by a seek further back that
// lands no earlier: the stream's start time may lie after packets that open a window.)
struct LandingFacts {
  int64_t startMs = 0;
  bool boundaryRead = false;  // the first boundary of the driving stream since the seek
  int64_t boundaryShownMs = 0;
  bool decodedPastStart = false;  // a packet of the driving stream decoded after the start
  // Some demuxers (Matroska) give the first pictures after a seek no DTS, and the muxer then makes
  // them up from their PTS. When one of them is shown before the keyframe (an open GOP's leading
  // picture), the times it makes up reach those that follow, which the muxer refuses: such a
  // landing is too late, so that the demuxer knows the DTS by the time it reaches the keyframe.
  bool boundaryWithoutDts = false;
  bool dtsSinceBoundary = false;      // a driving packet with a DTS read after that boundary
  bool leadingWithoutDts = false;     // before it, one shown before the boundary
  // Audio that follows a video window: some sources store it ahead of its video, so a landing
  // early enough for the video may lie past the audio the window owns. The first audio packet
  // read must begin at or before `audioNeededTicks` (90 kHz; the window owns no frame that ends
  // at or before it).
  // Transcoded video decodes an open GOP's leading pictures (shown before their keyframe, decoded
  // after it) from the keyframe before: a landing whose first keyframe opens the window is too
  // late when the driving packet after it is shown before it.
  bool gopBeforeNeeded = false;
  int64_t boundaryShownTicks = 0;
  bool afterBoundaryRead = false;  // the first driving packet with a time after the boundary
  bool leadingAfterBoundary = false;  // and it is shown before it
  bool audioNeeded = false;
  bool audioRead = false;
  int64_t audioStartTicks = 0;
  int64_t audioNeededTicks = 0;
  // Nothing more will be read for this landing: the source ended, or the pump holds all it will
  // while the audio is awaited.
  bool readEnded = false;
};

enum class LandingVerdict { wait, early_enough, too_late };

LandingVerdict judge_landing(const LandingFacts &f);

// How far before the start to seek next, after a landing judged too late: past the landing
// and twice the reordering, then twice as far each time.
int64_t next_seek_back_ms(int64_t backMs, int64_t startMs, int64_t decodedMs, int64_t reorderMs);
