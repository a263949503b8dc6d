// Reads the boxes of a fragmented MP4 segment from outside: the top-level boxes in order, and for
// each fragment its mfhd sequence number and each track's tfdt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TrackFragment {
  uint32_t track = 0;
  uint64_t baseDecodeTime = 0;  // tfdt, in the track's timescale
};

struct Fragment {
  uint32_t sequence = 0;  // mfhd
  std::vector<TrackFragment> tracks;
};

struct Mp4Boxes {
  bool wellFormed = false;        // every box fits in its parent
  std::vector<std::string> top;   // types of the top-level boxes, in order
  std::vector<Fragment> fragments;
  // The timescale of each track of a moov (mdhd), by track id; empty without a moov.
  std::vector<std::pair<uint32_t, uint32_t>> timescales;
  uint32_t timescale_of(uint32_t track) const;
};

Mp4Boxes read_mp4_boxes(const std::string &bytes);
