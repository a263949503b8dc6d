// Which window owns an audio frame. A window that opens on keyframe K_open and closes before
// keyframe K_close owns the frames that end after K_open and at or before K_close (90 kHz ticks):
// the frame that spans a keyframe goes with the window that opens there, so consecutive windows,
// cut by separate runs, share no frame and miss none.
#pragma once

#include <cstdint>

struct AudioBounds {
  // Before the opening keyframe is read, no keyframe before `earliestOpen` can open the window.
  bool openKnown = false;
  int64_t open = 0;
  int64_t earliestOpen = 0;
  // Before the closing keyframe is read, none before `earliestClose` can close it.
  bool closeKnown = false;
  int64_t close = 0;
  int64_t earliestClose = 0;
  // Transcoded audio: the window writes AAC frames on the source's grid, not these frames. A
  // source frame is decoded when it ends after `feedFrom` (the start of the window's first AAC
  // frame, at most one AAC frame, `aacFrame` ticks, before the opening keyframe, less one frame
  // more for the decoder to settle, or the decoder's own pre-roll, `preRoll`, where that is
  // longer), up to the closing keyframe; which AAC frames are written the transcoder decides.
  bool transcoded = false;
  int64_t feedFrom = 0;
  int64_t aacFrame = 0;
  int64_t preRoll = 0;
};

enum class AudioFate {
  drop,   // another window's, or nobody's
  write,  // this window's
  hold,   // not known yet: keep it until the keyframe that decides it is read
  after,  // past the close: this and every later frame of the stream belong to the next window
  lead_in,  // transcoded: decoded for the window's first AAC frame, though the previous window's
};

AudioFate audio_fate(const AudioBounds &bounds, int64_t framePts, int64_t frameEnd);

// How far before the opening keyframe transcoded audio is decoded (90 kHz): the window's first AAC
// frame starts up to one frame before it, and a frame more, or the decoder's pre-roll where that
// is longer, lets the decoder settle.
int64_t transcoded_lead_ticks(int64_t aacFrame, int64_t preRoll);

// The first 90 kHz tick whose millisecond (ticks / 90, truncated as the window reads it) is at
// least `ms`: no keyframe that the window compares with `ms` lies before it.
int64_t first_tick_of_ms(int64_t ms);
