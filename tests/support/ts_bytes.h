// Reads a transport stream at the byte level, apart from the library and from the tool's own
// packet layer: packet headers, PIDs and continuity counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TsHeader {
  int pid = 0;
  bool unitStart = false;
  bool payload = false;
  int cc = 0;
  int payloadOffset = 188;  // past the adaptation field; 188 without payload
};

inline TsHeader ts_header(const uint8_t *p) {
  TsHeader h;
  h.pid = ((p[1] & 0x1f) << 8) | p[2];
  h.unitStart = (p[1] & 0x40) != 0;
  h.payload = (p[3] & 0x10) != 0;
  h.cc = p[3] & 0x0f;
  if (h.payload) h.payloadOffset = (p[3] & 0x20) ? 5 + p[4] : 4;
  return h;
}

inline const uint8_t *ts_packet(const std::string &bytes, size_t index) {
  return reinterpret_cast<const uint8_t *>(bytes.data()) + index * 188;
}

inline size_t ts_packet_count(const std::string &bytes) { return bytes.size() / 188; }

// Every packet starts with the sync byte and the size is whole packets.
inline bool ts_aligned(const std::string &bytes) {
  if (bytes.empty() || bytes.size() % 188 != 0) return false;
  for (size_t i = 0; i < ts_packet_count(bytes); i++)
    if (ts_packet(bytes, i)[0] != 0x47) return false;
  return true;
}

// One line per continuity break: a packet with payload whose counter is not the previous one on
// its PID plus 1, or one without payload that does not repeat it. A duplicate counts as a break
// too (the tool writes none).
inline std::vector<std::string> ts_continuity_breaks(const std::string &bytes) {
  std::vector<int> last(8192, -1);
  std::vector<std::string> breaks;
  for (size_t i = 0; i < ts_packet_count(bytes); i++) {
    TsHeader h = ts_header(ts_packet(bytes, i));
    int &previous = last[h.pid];
    if (previous >= 0) {
      int expected = h.payload ? (previous + 1) & 0x0f : previous;
      if (h.cc != expected)
        breaks.push_back("packet " + std::to_string(i) + " PID " + std::to_string(h.pid) + ": " +
                         std::to_string(previous) + " then " + std::to_string(h.cc));
    }
    previous = h.cc;
  }
  return breaks;
}
