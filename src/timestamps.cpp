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

TimestampMend mend_timestamps(DtsTrack &track, int64_t &pts, int64_t &dts) {
  TimestampMend mend;
  if (dts == AV_NOPTS_VALUE) return mend;
  const int64_t in = dts;
  mend.dtsBelowPrevious = track.lastIn != AV_NOPTS_VALUE && in < track.lastIn;
  mend.ptsBelowDts = pts != AV_NOPTS_VALUE && pts < in;
  if (track.lastOut != AV_NOPTS_VALUE && dts <= track.lastOut) dts = saturating_add(track.lastOut, 1);
  if (pts != AV_NOPTS_VALUE && pts < dts) pts = dts;
  track.lastIn = in;
  track.lastOut = dts;
  return mend;
}
