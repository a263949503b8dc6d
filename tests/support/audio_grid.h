// Audio-only sources cut window by window: what the source's decoder gives out, and whether the
// joined AAC stamps of the windows make one gapless grid over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The samples the library's decoder gives out for one audio stream, on the 90 kHz clock.
struct DecodedAudio {
  bool ok = false;
  int rate = 0;
  int64_t first = 0;  // the first sample's time
  int64_t end = 0;    // where the last sample ends
};
// `index` -1: the first audio stream. With `mono`, its samples too, the channels averaged.
DecodedAudio decode_audio(const std::string &path, int index = -1, std::vector<float> *mono = nullptr);

// AAC frame n of the grid that starts at `anchor`: 1024 samples a frame, each start rounded to
// the 90 kHz clock from the anchor.
int64_t aac_grid_pts(int64_t anchor, int64_t n, int rate);

// Empty when `pts` (the joined AAC stamps, in order) step exactly one frame of a grid, to the
// tick that its rounding allows, and cover the source's decoded samples within one AAC frame at
// each end; otherwise where they first depart.
std::string aac_grid_failure(const std::vector<int64_t> &pts, const DecodedAudio &source);
