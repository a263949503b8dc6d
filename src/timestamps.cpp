#include "timestamps.h"

#include "common.h"

#include <algorithm>

int64_t shifted(int64_t timestamp, int64_t offsetMs) {
  if (timestamp == AV_NOPTS_VALUE || offsetMs == 0) return timestamp;
  return std::max(saturating_add(timestamp, ms_to_ts_ticks(offsetMs)), AV_NOPTS_VALUE + 1);
}

void shift_timestamps(AVPacket *packet, int64_t offsetMs) {
  packet->dts = shifted(packet->dts, offsetMs);
  packet->pts = shifted(packet->pts, offsetMs);
}

bool jumps_off_course(const DtsTrack &track, int64_t dts) {
  return dts != AV_NOPTS_VALUE && track.lastIn != AV_NOPTS_VALUE && dts > saturating_add(track.lastIn, kDtsJumpTicks);
}

bool lone_jump(int64_t jumpDts, int64_t nextDts) {
  // DTS rise in decoding order: only a damaged header puts a packet above the one after it. One
  // that the next goes on from is a hole in the capture or a slow stream (slides); at the end of
  // the source nothing shows it damaged.
  return nextDts != AV_NOPTS_VALUE && nextDts < jumpDts;
}

TimestampMend mend_timestamps(DtsTrack &track, int64_t &pts, int64_t &dts, bool lone) {
  TimestampMend mend;
  if (dts == AV_NOPTS_VALUE) return mend;
  const int64_t in = dts;
  mend.ptsBelowDts = pts != AV_NOPTS_VALUE && pts < in;
  if (lone) {
    mend.dtsFarAbove = true;
    const int64_t reorder = pts != AV_NOPTS_VALUE && pts >= in ? std::min(saturating_add(pts, -in), kDtsJumpTicks) : 0;
    dts = saturating_add(track.lastOut, std::max<int64_t>(track.lastStep, 1));
    if (pts != AV_NOPTS_VALUE) pts = saturating_add(dts, reorder);
    track.lastOut = dts;
    return mend;
  }
  // The rise across a hole is no step of the course.
  if (track.lastIn != AV_NOPTS_VALUE && in > track.lastIn && !jumps_off_course(track, in))
    track.lastStep = in - track.lastIn;
  mend.dtsBelowPrevious = track.lastIn != AV_NOPTS_VALUE && in < track.lastIn;
  if (track.lastOut != AV_NOPTS_VALUE && dts <= track.lastOut) dts = saturating_add(track.lastOut, 1);
  if (pts != AV_NOPTS_VALUE && pts < dts) pts = dts;
  track.lastIn = in;
  track.lastOut = dts;
  return mend;
}
