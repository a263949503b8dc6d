// What happens to a packet's timestamps: the mend of what the muxer would refuse, and the offset.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include <cstdint>

// `timestamp` (90 kHz) plus the offset; an unset one stays unset, and a shifted one never
// becomes the unset value.
int64_t shifted(int64_t timestamp, int64_t offsetMs);
void shift_timestamps(AVPacket *packet, int64_t offsetMs);

// What the muxer would refuse, mended as the ffmpeg program mends it, so that a capture with
// damaged PES headers is cut all the same: a DTS not above the last one of its stream moves one
// tick past it, then a PTS below the DTS becomes the DTS. Timestamps that come out right are
// left as they are. Only the source's own faults are reported: a DTS equal to the one before it
// (fields, untimed packets) and one overtaken by an earlier mend pass silently.
struct DtsTrack {
  int64_t lastIn = AV_NOPTS_VALUE;   // the last DTS as the source had it
  int64_t lastOut = AV_NOPTS_VALUE;  // and as it was mended
};
struct TimestampMend {
  bool dtsBelowPrevious = false;
  bool ptsBelowDts = false;
  bool reported() const { return dtsBelowPrevious || ptsBelowDts; }
};
TimestampMend mend_timestamps(DtsTrack &track, int64_t &pts, int64_t &dts);
