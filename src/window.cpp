#include "window.h"

#include "common.h"

WindowState window_start(int64_t startMs, int64_t durationMs, bool hasAudio) {
  WindowState w;
  w.startMs = startMs;
  w.endMs = saturating_add(startMs, durationMs);
  w.audioDone = !hasAudio;
  return w;
}

WindowStep window_step(WindowState &w, const WindowPacket &p) {
  WindowStep step;
  if (p.kind == MediaKind::video && p.key) {
    w.lastKeyMs = p.ms;
    if (w.firstKeyMs < 0) {
      w.firstKeyMs = p.ms;
      step.start_frame = true;
    }
  }

  // Nothing passes until a keyframe at or after the start opens the window.
  if (w.firstKeyMs < 0 || w.firstKeyMs < w.startMs) {
    w.firstKeyMs = -1;
    w.skipToMs = p.ms;
    if (w.skipFromMs < 0) w.skipFromMs = p.ms;
    return step;
  }
  if (w.skipFromMs >= 0) {
    step.skip_report = true;
    step.skipFromMs = w.skipFromMs;
    step.skipToMs = w.skipToMs;
    w.skipFromMs = -1;
  }

  if (w.lastKeyMs != w.firstKeyMs && w.lastKeyMs >= w.endMs) w.videoDone = true;
  if (p.kind == MediaKind::audio && w.videoDone && p.ms > w.lastKeyMs) w.audioDone = true;

  if (p.kind == MediaKind::video && w.videoDone) return step;
  if (p.kind == MediaKind::audio && w.audioDone) return step;
  if (p.kind == MediaKind::audio && p.ms < w.startMs) return step;
  if (!p.has_output) return step;
  step.verdict = Verdict::write;
  return step;
}
