// What happens to a written packet's timestamps: the offset, and the guard that lets an equal
// DTS through the muxer.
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

// The muxer refuses a DTS equal to the previous one of its stream. An equal (or, after such a
// fix, overtaken) DTS is moved one tick past the last one written; a decreasing DTS is left
// for the muxer to refuse.
struct DtsTrack {
  int64_t lastIn = AV_NOPTS_VALUE;
  int64_t lastOut = AV_NOPTS_VALUE;
};
void allow_equal_dts(DtsTrack &track, int64_t &pts, int64_t &dts);
