// The composition offsets of an MP4 track (presentation minus decoding time, per sample), read
// from its sample table: the library's demuxer applies them to each packet it reads but keeps
// them to itself, and playlist mode wants every keyframe's presentation time without reading
// every packet.
#pragma once

extern "C" {
#include <libavformat/avio.h>
}

#include <cstdint>
#include <vector>

// One entry of the table: `count` samples in a row with this offset.
struct CttsEntry {
  int32_t count;
  int32_t offset;
};

struct CompositionOffsets {
  // The offset of each sample from the first on; samples past the end of the table have none
  // (the demuxer then gives them their decoding time, without the shift).
  std::vector<int32_t> perSample;
  // Added to every offset, so that no presentation time lies before its decoding time.
  int64_t shift = 0;
};

// What the demuxer makes of `entries` for a track of `sampleCount` samples: entries with a count
// under 1 are skipped, a negative offset in any entry but the last two raises the shift. False
// where the demuxer drops the whole table (an offset of more than 2^28 in any entry but the last
// two).
bool expand_composition_offsets(const std::vector<CttsEntry> &entries, uint32_t sampleCount, CompositionOffsets &out);

// Reads moov/trak/mdia/minf/stbl of the track whose ID is `trackId` through `pb`, from the start
// of the file: its sample count (stsz or stz2) and offsets (ctts; without one, none). Returns 0,
// or a negative code where the file is not of that plain shape: fragments (mvex), no such track,
// a missing or damaged box, more than `maxSamples` samples (what the caller can hold).
int read_composition_offsets(AVIOContext *pb, int trackId, uint32_t maxSamples, uint32_t &sampleCount,
                             CompositionOffsets &out);
