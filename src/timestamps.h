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
//
// A DTS far above its stream's course is a bit error in that one PES header, unless the packet
// after it goes on from there (a hole in the capture, the stream on a new clock): the packet
// waits for the next one of its stream to tell. A lone one goes one step of the course past the
// previous packet, its PTS as far above that as the source had it above its DTS (up to a jump),
// and the course stays where it was, so that it moves neither the window nor the packets after it.
struct DtsTrack {
  int64_t lastIn = AV_NOPTS_VALUE;   // the last DTS of the course as the source had it
  int64_t lastOut = AV_NOPTS_VALUE;  // and the last one as it was mended
  int64_t lastStep = 0;              // the course's last rise
};
struct TimestampMend {
  bool dtsBelowPrevious = false;
  bool ptsBelowDts = false;
  bool dtsFarAbove = false;
  bool reported() const { return dtsBelowPrevious || ptsBelowDts || dtsFarAbove; }
};
// Audio and video have many packets a second: a second without one is a jump.
constexpr int64_t kDtsJumpTicks = 90000;
bool jumps_off_course(const DtsTrack &track, int64_t dts);
// Whether the packet after a jump (its DTS, unset for none) shows the jump a lone one: it lies
// below the jump.
bool lone_jump(int64_t jumpDts, int64_t nextDts);
// `lone`: a packet that jumped off the course and that the next one showed lone.
TimestampMend mend_timestamps(DtsTrack &track, int64_t &pts, int64_t &dts, bool lone = false);
