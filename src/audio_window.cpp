/*
 * Sorts audio frames against a window's opening and closing keyframes; until one is read, its
 * earliest possible position can settle some frames early.
 */
#include "audio_window.h"

#include "common.h"

#include <algorithm>

AudioFate audio_fate(const AudioBounds &b, int64_t framePts, int64_t frameEnd) {
  if (!b.openKnown) {
    const int64_t needed =
        b.transcoded ? saturating_add(b.earliestOpen, -transcoded_lead_ticks(b.aacFrame, b.preRoll)) : b.earliestOpen;
    return frameEnd <= needed ? AudioFate::drop : AudioFate::hold;
  }
  if (b.transcoded) {
    // The start counts here, not the end: a frame that spans the close is still decoded, unlike
    // the untranscoded case below.
    if (b.closeKnown && framePts >= b.close) return AudioFate::after;
    if (frameEnd <= b.feedFrom) return AudioFate::drop;
    return frameEnd <= b.open ? AudioFate::lead_in : AudioFate::write;
  }
  if (frameEnd <= b.open) return AudioFate::drop;
  if (b.closeKnown) return frameEnd <= b.close ? AudioFate::write : AudioFate::after;
  return frameEnd <= b.earliestClose ? AudioFate::write : AudioFate::hold;
}

int64_t transcoded_lead_ticks(int64_t aacFrame, int64_t preRoll) {
  return saturating_add(aacFrame, std::max(aacFrame, preRoll));
}

// Zero takes the second branch too: it gives -89, as -89 / 90 truncates to 0.
int64_t first_tick_of_ms(int64_t ms) {
  const int64_t ticks = ms_to_ts_ticks(ms);
  // Truncation toward zero gives a negative millisecond to the 89 ticks below it as well.
  return ms > 0 ? ticks : saturating_add(ticks, -(kTsTicksPerMs - 1));
}
