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

// The PCR base (90 kHz) of a packet whose adaptation field carries one, else -1.
inline int64_t ts_pcr(const uint8_t *p) {
  if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
  return (int64_t{p[6]} << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
}

inline bool ts_pes_start(const uint8_t *p) {
  const TsHeader h = ts_header(p);
  return h.unitStart && h.payloadOffset + 3 <= 188 && p[h.payloadOffset] == 0 && p[h.payloadOffset + 1] == 0 &&
         p[h.payloadOffset + 2] == 1;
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

// Where a PES starts before the first PCR ("packet N PID P"); empty when a PCR comes first. A
// demuxer cannot place that PES's PTS until a PCR comes.
inline std::string ts_pes_before_pcr(const std::string &bytes) {
  for (size_t i = 0; i < ts_packet_count(bytes); i++) {
    const uint8_t *p = ts_packet(bytes, i);
    if (ts_pcr(p) >= 0) return "";
    if (ts_pes_start(p)) return "packet " + std::to_string(i) + " PID " + std::to_string(ts_header(p).pid);
  }
  return "";
}
