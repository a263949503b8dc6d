/*
 * Walks the box tree of an MP4 held in memory and collects its top-level types, track timescales
 * and fragment times. children splits one byte range into boxes, and read_mp4_boxes applies it
 * level by level, through moov, trak and mdia and through moof and traf. Offsets count from the
 * start of the whole string at each level, so bodies are not copied.
 */
#include "mp4_boxes.h"

namespace {

// Big-endian. The cast to uint8_t keeps a signed char such as 0xff from turning negative before it
// is widened.
uint32_t be32(const std::string &b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}
uint64_t be64(const std::string &b, size_t at) { return (uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

struct Box {
  std::string type;
  size_t body = 0;  // offset of the body
  size_t end = 0;
};

// The boxes between `from` and `to`; false where one does not fit.
bool children(const std::string &b, size_t from, size_t to, std::vector<Box> &out) {
  size_t at = from;
  while (at < to) {
    if (to - at < 8) return false;
    uint64_t size = be32(b, at);
    size_t header = 8;
    // Size 1 means that the real size is the 64-bit number after the type, which makes the header
    // 16 bytes.
    if (size == 1) {
      if (to - at < 16) return false;
      size = be64(b, at + 8);
      header = 16;
    }
    // Size 0 means that the box runs to the end of its range.
    if (size == 0) size = to - at;
    // A size below the header is refused, so the loop always moves forward; comparing with the
    // space left avoids an overflow in at + size. Boxes found earlier stay in `out`.
    if (size < header || size > to - at) return false;
    out.push_back({b.substr(at + 4, 4), at + header, at + static_cast<size_t>(size)});
    at += static_cast<size_t>(size);
  }
  return true;
}

}  // namespace

uint32_t Mp4Boxes::timescale_of(uint32_t track) const {
  for (const auto &t : timescales)
    if (t.first == track) return t.second;
  return 0;
}

Mp4Boxes read_mp4_boxes(const std::string &b) {
  Mp4Boxes r;
  std::vector<Box> top;
  if (!children(b, 0, b.size(), top)) return r;
  r.wellFormed = true;
  for (const Box &box : top) {
    r.top.push_back(box.type);
    std::vector<Box> inner;
    if ((box.type == "moov" || box.type == "moof") && !children(b, box.body, box.end, inner)) r.wellFormed = false;
    if (box.type == "moov") {
      for (const Box &trak : inner) {
        if (trak.type != "trak") continue;
        std::vector<Box> t;
        uint32_t id = 0, scale = 0;
        // children stands before the && so that it runs, and fills t, even when wellFormed is
        // already false.
        r.wellFormed = children(b, trak.body, trak.end, t) && r.wellFormed;
        for (const Box &x : t) {
          // Past version and flags come two times, of 4 bytes each or 8 in version 1, so the id is
          // at 4 + 4 + 4 = 12 or 4 + 8 + 8 = 20. The timescale in mdhd follows the same layout.
          if (x.type == "tkhd") id = be32(b, x.body + (b[x.body] == 1 ? 20 : 12));
          if (x.type != "mdia") continue;
          std::vector<Box> m;
          r.wellFormed = children(b, x.body, x.end, m) && r.wellFormed;
          for (const Box &y : m)
            if (y.type == "mdhd") scale = be32(b, y.body + (b[y.body] == 1 ? 20 : 12));
        }
        r.timescales.push_back({id, scale});
      }
    }
    if (box.type != "moof") continue;
    Fragment f;
    for (const Box &x : inner) {
      if (x.type == "mfhd") f.sequence = be32(b, x.body + 4);
      if (x.type != "traf") continue;
      std::vector<Box> t;
      r.wellFormed = children(b, x.body, x.end, t) && r.wellFormed;
      TrackFragment tf;
      for (const Box &y : t) {
        if (y.type == "tfhd") tf.track = be32(b, y.body + 4);
        // Version 1 stores a 64-bit time, version 0 a 32-bit one.
        if (y.type == "tfdt") tf.baseDecodeTime = b[y.body] == 1 ? be64(b, y.body + 4) : be32(b, y.body + 4);
      }
      f.tracks.push_back(tf);
    }
    r.fragments.push_back(f);
  }
  return r;
}
