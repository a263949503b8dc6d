#include "ts_packets.h"

#include <cstring>

namespace {

constexpr uint8_t kSyncByte = 0x47;

int packet_pid(const uint8_t *p) { return ((p[1] & 0x1f) << 8) | p[2]; }
bool unit_start(const uint8_t *p) { return (p[1] & 0x40) != 0; }
bool has_payload(const uint8_t *p) { return (p[3] & 0x10) != 0; }

// Offset of the payload, past the adaptation field; kTsPacketSize when there is none.
int payload_offset(const uint8_t *p) {
  if (!has_payload(p)) return kTsPacketSize;
  if (!(p[3] & 0x20)) return 4;
  int offset = 5 + p[4];
  return offset < kTsPacketSize ? offset : kTsPacketSize;
}

// Where the section that a unit-start packet opens begins and ends, or false when the packet
// also carries the tail of an earlier section or the section runs on into the next packet.
bool whole_section(const uint8_t *p, int *start, int *end) {
  int offset = payload_offset(p);
  if (offset >= kTsPacketSize || p[offset] != 0) return false;  // pointer_field
  int s = offset + 1;
  if (s + 3 > kTsPacketSize) return false;
  int e = s + 3 + (((p[s + 1] & 0x0f) << 8) | p[s + 2]);
  if (e > kTsPacketSize) return false;
  *start = s;
  *end = e;
  return true;
}

}  // namespace

void make_table_repeat(const PidState &s, uint8_t cc, uint8_t *out) {
  memcpy(out, s.table, kTsPacketSize);
  out[3] = (out[3] & 0xf0) | cc;
}

void make_empty_pes(int pid, uint8_t streamId, uint8_t cc, uint8_t *out) {
  // PES_packet_length 0 (unbounded) and no byte after the header: demuxers drop an empty PES
  // quietly. A bounded empty PES ("length 3") makes GStreamer warn of an invalid header.
  static const int kPesHeaderSize = 9;
  const uint8_t pes[kPesHeaderSize] = {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80, 0x00, 0x00};
  const int stuffing = kTsPacketSize - 4 - 2 - kPesHeaderSize;
  out[0] = kSyncByte;
  out[1] = 0x40 | ((pid >> 8) & 0x1f);
  out[2] = pid & 0xff;
  out[3] = 0x30 | cc;  // adaptation field and payload
  out[4] = 1 + stuffing;
  out[5] = 0x00;  // no flags: stuffing only
  memset(out + 6, 0xff, stuffing);
  memcpy(out + kTsPacketSize - kPesHeaderSize, pes, kPesHeaderSize);
}

int pat_first_pmt_pid(const uint8_t *packet) {
  int start = 0;
  int end = 0;
  if (packet[0] != kSyncByte || packet_pid(packet) != 0 || !unit_start(packet)) return -1;
  if (!whole_section(packet, &start, &end) || packet[start] != 0x00) return -1;
  // Programs from byte 8 of the section to its CRC; program 0 points at the network table.
  for (int e = start + 8; e + 4 <= end - 4; e += 4) {
    int program = (packet[e] << 8) | packet[e + 1];
    if (program != 0) return ((packet[e + 2] & 0x1f) << 8) | packet[e + 3];
  }
  return -1;
}

PidState *TsPacketRewriter::state_of(int pid) {
  for (int i = 0; i < pidCount_; i++)
    if (pids_[i].pid == pid) return &pids_[i];
  if (pidCount_ == kMaxPids) return nullptr;
  PidState *s = &pids_[pidCount_++];
  s->pid = pid;
  return s;
}

TsPacketRewriter::Route TsPacketRewriter::take(uint8_t *packet) {
  if (packet[0] != kSyncByte) return Route::forward;
  const int pid = packet_pid(packet);
  PidState *s = state_of(pid);
  if (!s) return Route::forward;

  // A packet without payload repeats the counter of the one before it on its PID.
  if (has_payload(packet)) s->cc = (s->cc + 1) & 0x0f;
  packet[3] = (packet[3] & 0xf0) | s->cc;

  const int offset = payload_offset(packet);
  if (unit_start(packet) && offset < kTsPacketSize && s->kind == PidKind::unknown) {
    const bool pes = offset + 4 <= kTsPacketSize && packet[offset] == 0 && packet[offset + 1] == 0 &&
                     packet[offset + 2] == 1;
    s->kind = pes ? PidKind::pes : PidKind::sections;
    if (pes) s->streamId = packet[offset + 3];
  }
  if (s->kind == PidKind::sections) {
    int start = 0;
    int end = 0;
    s->hasTable = unit_start(packet) && whole_section(packet, &start, &end);
    if (s->hasTable) memcpy(s->table, packet, kTsPacketSize);
  }

  if (opened_) return Route::forward;
  if (pid == 0) {
    if (pmtPid_ < 0) pmtPid_ = pat_first_pmt_pid(packet);
    return Route::forward;
  }
  if (pmtPid_ >= 0 && pid == pmtPid_) {
    opened_ = true;
    if (!holding_) return Route::forward;
    holding_ = false;
    return Route::forward_then_held;
  }
  if (holding_) return Route::forward;
  memcpy(held_, packet, kTsPacketSize);
  holding_ = true;
  return Route::hold;
}

bool TsPacketRewriter::next_padding(uint8_t *out) {
  for (; padIndex_ < pidCount_; padIndex_++) {
    PidState &s = pids_[padIndex_];
    if (s.cc == 15) continue;
    if (s.kind == PidKind::pes) {
      s.cc++;
      make_empty_pes(s.pid, s.streamId, s.cc, out);
      return true;
    }
    if (s.kind == PidKind::sections && s.hasTable) {
      s.cc++;
      make_table_repeat(s, s.cc, out);
      return true;
    }
  }
  return false;
}
