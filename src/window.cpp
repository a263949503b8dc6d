#include "window.h"

#include "common.h"

WindowState window_start(int64_t startMs, int64_t durationMs, bool hasAudio, bool audioDrives) {
  WindowState w;
  w.startMs = startMs;
  w.endMs = saturating_add(startMs, durationMs);
  w.audioDrives = audioDrives && hasAudio;
  w.audioDone = !hasAudio;
  return w;
}

WindowStep window_step(WindowState &w, const WindowPacket &p) {
  WindowStep step;
  const MediaKind driver = w.audioDrives ? MediaKind::audio : MediaKind::video;
  const bool boundary = p.kind == driver && (p.key || w.audioDrives);
  if (p.kind == driver && p.ms >= w.startMs) w.startReached = true;
  if (boundary) {
    w.lastKeyMs = p.ms;
    w.keySeen = true;
    // Every keyframe read while the window waits is reported; audio reports only the one that opens.
    if (!w.open && (!w.audioDrives || p.ms >= w.startMs)) step.start_frame = true;
    if (!w.open && p.ms >= w.startMs) {
      w.open = true;
      w.firstKeyMs = p.ms;
    }
  }

  // Nothing passes until a boundary at or after the start opens the window.
  if (!w.open) {
    if (!w.skipping) w.skipFromMs = p.ms;
    w.skipping = true;
    w.skipToMs = p.ms;
    return step;
  }
  if (w.skipping) {
    step.skip_report = true;
    step.skipFromMs = w.skipFromMs;
    step.skipToMs = w.skipToMs;
    w.skipping = false;
  }

  if (w.lastKeyMs != w.firstKeyMs && w.lastKeyMs >= w.endMs) {
    w.videoDone = true;
    // Audio that drives its own window closes with it; nothing of the closing packet is kept.
    if (w.audioDrives) w.audioDone = true;
  }

  if (p.kind == MediaKind::video && w.videoDone) return step;
  if (p.kind == MediaKind::audio && w.audioDone) return step;
  // Audio that follows a video window is judged frame by frame on its end (audio_window.h):
  // write here means only that the window is open.
  if (p.kind == MediaKind::audio && w.audioDrives && p.ms < w.startMs) return step;
  if (!p.has_output) return step;
  step.verdict = Verdict::write;
  return step;
}

LandingVerdict judge_landing(const LandingFacts &f) {
  if (!f.boundaryRead)
    return f.decodedPastStart || f.readEnded ? LandingVerdict::too_late : LandingVerdict::wait;
  if (f.boundaryShownMs > f.startMs) return LandingVerdict::too_late;
  if (f.boundaryWithoutDts && f.leadingWithoutDts) return LandingVerdict::too_late;
  if (f.boundaryWithoutDts && !f.dtsSinceBoundary && !f.readEnded) return LandingVerdict::wait;
  // Only a boundary shown at the start opens the window itself; one before it leaves a whole GOP
  // to decode ahead.
  if (f.gopBeforeNeeded && f.boundaryShownMs >= f.startMs) {
    if (!f.afterBoundaryRead && !f.readEnded) return LandingVerdict::wait;
    if (f.leadingAfterBoundary) return LandingVerdict::too_late;
  }
  if (!f.audioNeeded) return LandingVerdict::early_enough;
  // No audio read to the end: none was lost. (Or as much was held as will be: taken as it is.)
  if (!f.audioRead) return f.readEnded ? LandingVerdict::early_enough : LandingVerdict::wait;
  return f.audioStartTicks > f.audioNeededTicks ? LandingVerdict::too_late : LandingVerdict::early_enough;
}

int64_t next_seek_back_ms(int64_t backMs, int64_t startMs, int64_t decodedMs, int64_t reorderMs) {
  if (backMs > 0) return saturating_mul(backMs, 2);
  int64_t late = 0;
  if (decodedMs > startMs && __builtin_sub_overflow(decodedMs, startMs, &late)) late = INT64_MAX;
  return saturating_add(saturating_add(late, saturating_mul(reorderMs, 2)), 100);
}
