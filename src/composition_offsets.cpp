#include "composition_offsets.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
}

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

constexpr uint32_t box_type(const char (&name)[5]) {
  return static_cast<uint32_t>(name[0]) << 24 | static_cast<uint32_t>(name[1]) << 16 |
         static_cast<uint32_t>(name[2]) << 8 | static_cast<uint32_t>(name[3]);
}

// Offsets this far from zero make the demuxer drop the table.
constexpr int64_t kLargestOffset = 1 << 28;

struct Box {
  uint32_t type = 0;
  int64_t end = 0;  // one past its last byte; the position is left at its payload
};

// The header of the box at the current position, which must end by `limit` (its parent's end).
int read_box(AVIOContext *pb, int64_t limit, Box &box) {
  const int64_t start = avio_tell(pb);
  if (start < 0 || limit - start < 8) return AVERROR_INVALIDDATA;
  uint64_t size = avio_rb32(pb);
  box.type = avio_rb32(pb);
  uint64_t header = 8;
  if (size == 1) {
    size = avio_rb64(pb);
    header = 16;
  } else if (size == 0) {
    size = limit - start;  // up to the end of its parent
  }
  if (pb->eof_reached || size < header || size > static_cast<uint64_t>(limit - start)) return AVERROR_INVALIDDATA;
  box.end = start + static_cast<int64_t>(size);
  return 0;
}

// Moves to the payload of the first child of `type` between here and `end`.
int find_box(AVIOContext *pb, int64_t end, uint32_t type, Box &box) {
  for (;;) {
    const int ret = read_box(pb, end, box);
    if (ret < 0) return ret;
    if (box.type == type) return 0;
    if (avio_seek(pb, box.end, SEEK_SET) < 0) return AVERROR_INVALIDDATA;
  }
}

// The track ID in a tkhd payload.
int read_track_id(AVIOContext *pb) {
  const int version = avio_r8(pb);
  avio_skip(pb, 3 + (version == 1 ? 16 : 8));  // flags, creation and modification times
  return static_cast<int>(avio_rb32(pb));
}

// The payload of stbl: the sample count and the composition offsets.
int read_sample_table(AVIOContext *pb, int64_t end, uint32_t maxSamples, uint32_t &sampleCount,
                      CompositionOffsets &out) {
  bool sizes = false;
  bool offsets = false;
  std::vector<CttsEntry> entries;
  Box box;
  while (avio_tell(pb) < end) {
    int ret = read_box(pb, end, box);
    if (ret < 0) return ret;
    if (box.type == box_type("stsz") || box.type == box_type("stz2")) {
      if (sizes) return AVERROR_INVALIDDATA;
      sizes = true;
      avio_skip(pb, 8);  // version, flags, and the sample size or field size
      sampleCount = avio_rb32(pb);
      if (sampleCount > maxSamples) return AVERROR_INVALIDDATA;
    } else if (box.type == box_type("ctts")) {
      if (offsets) return AVERROR_INVALIDDATA;
      offsets = true;
      avio_skip(pb, 4);  // version and flags: offsets are read as signed in either version
      const uint32_t count = avio_rb32(pb);
      if (count > INT_MAX / 8 || static_cast<int64_t>(count) * 8 > box.end - avio_tell(pb)) return AVERROR_INVALIDDATA;
      std::vector<uint8_t> bytes(static_cast<size_t>(count) * 8);
      if (count > 0 && avio_read(pb, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
        return AVERROR_INVALIDDATA;
      entries.resize(count);
      for (uint32_t i = 0; i < count; i++) {
        entries[i].count = static_cast<int32_t>(AV_RB32(bytes.data() + 8 * i));
        entries[i].offset = static_cast<int32_t>(AV_RB32(bytes.data() + 8 * i + 4));
      }
    }
    if (pb->eof_reached || avio_seek(pb, box.end, SEEK_SET) < 0) return AVERROR_INVALIDDATA;
  }
  if (!sizes) return AVERROR_INVALIDDATA;
  return expand_composition_offsets(entries, sampleCount, out) ? 0 : AVERROR_INVALIDDATA;
}

}  // namespace

bool expand_composition_offsets(const std::vector<CttsEntry> &entries, uint32_t sampleCount, CompositionOffsets &out) {
  out.perSample.clear();
  out.shift = 0;
  const size_t n = entries.size();
  for (size_t i = 0; i < n; i++) {
    const CttsEntry &e = entries[i];
    if (e.count <= 0) continue;
    // The last two entries count for neither rule: encoders get their offsets wrong.
    if (i + 2 < n) {
      if (std::llabs(e.offset) > kLargestOffset) return false;
      out.shift = std::max<int64_t>(out.shift, -static_cast<int64_t>(e.offset));
    }
    for (int32_t j = 0; j < e.count && out.perSample.size() < sampleCount; j++) out.perSample.push_back(e.offset);
  }
  return true;
}

int read_composition_offsets(AVIOContext *pb, int trackId, uint32_t maxSamples, uint32_t &sampleCount,
                             CompositionOffsets &out) {
  const int64_t fileEnd = avio_size(pb);
  if (fileEnd <= 0 || avio_seek(pb, 0, SEEK_SET) < 0) return AVERROR_INVALIDDATA;
  Box moov;
  int ret = find_box(pb, fileEnd, box_type("moov"), moov);
  if (ret < 0) return ret;

  // The track's box; fragments would add samples this does not read.
  int64_t trakPayload = -1;
  int64_t trakEnd = 0;
  Box box;
  while (avio_tell(pb) < moov.end) {
    ret = read_box(pb, moov.end, box);
    if (ret < 0) return ret;
    if (box.type == box_type("mvex")) return AVERROR_PATCHWELCOME;
    if (box.type == box_type("trak")) {
      const int64_t payload = avio_tell(pb);
      Box tkhd;
      if (find_box(pb, box.end, box_type("tkhd"), tkhd) == 0 && read_track_id(pb) == trackId) {
        if (trakPayload >= 0) return AVERROR_INVALIDDATA;  // two tracks with one ID
        trakPayload = payload;
        trakEnd = box.end;
      }
    }
    if (pb->eof_reached || avio_seek(pb, box.end, SEEK_SET) < 0) return AVERROR_INVALIDDATA;
  }
  if (trakPayload < 0) return AVERROR_STREAM_NOT_FOUND;

  Box mdia, minf, stbl;
  if (avio_seek(pb, trakPayload, SEEK_SET) < 0) return AVERROR_INVALIDDATA;
  if ((ret = find_box(pb, trakEnd, box_type("mdia"), mdia)) < 0) return ret;
  if ((ret = find_box(pb, mdia.end, box_type("minf"), minf)) < 0) return ret;
  if ((ret = find_box(pb, minf.end, box_type("stbl"), stbl)) < 0) return ret;
  return read_sample_table(pb, stbl.end, maxSamples, sampleCount, out);
}
