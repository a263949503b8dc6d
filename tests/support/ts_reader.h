// Reads a media file (a cut, or a fixture) packet by packet with the library, so tests judge
// the tool's output from outside.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>
#include <vector>

struct StreamFacts {
  int index = 0;
  int id = 0;  // the PID in a TS
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int profile = 0;
  int width = 0;
  int height = 0;
  int format = -1;                 // the pixel or sample format
  AVRational sample_aspect{0, 1};  // the container's where it sets one, else the codec's
  bool attached_pic = false;       // a cover picture, not a video
  int sample_rate = 0;
  int channels = 0;
  int64_t bit_rate = 0;
  AVRational time_base{0, 1};
  int64_t start_time = AV_NOPTS_VALUE;  // in time_base, as the library gives it
};

struct PacketFacts {
  int stream = 0;
  int64_t pts = AV_NOPTS_VALUE;
  int64_t dts = AV_NOPTS_VALUE;
  int64_t duration = 0;
  int flags = 0;
  std::vector<uint8_t> data;
  bool key() const { return (flags & AV_PKT_FLAG_KEY) != 0; }
};

struct MediaFacts {
  bool opened = false;
  std::string format;
  std::vector<StreamFacts> streams;
  std::vector<PacketFacts> packets;

  std::vector<PacketFacts> of_stream(int index) const;
  const StreamFacts *first_of_type(AVMediaType type) const;
  // The pts of the packets of the first stream of `type`, in read order (none without one).
  std::vector<int64_t> pts_of_first(AVMediaType type) const;
};

// keep_data: copy each payload (for start-code checks); off for large sources.
MediaFacts read_media(const std::string &path, bool keep_data = false);
MediaFacts read_media_bytes(const std::string &bytes, bool keep_data = false);

// True when the payload is in Annex B byte-stream form (starts with 00 00 01 or 00 00 00 01).
bool starts_with_start_code(const std::vector<uint8_t> &data);
