#include "ts_packets.h"

#include "common.h"

#include <algorithm>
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

constexpr int64_t kPtsWrap = int64_t{1} << 33;

// The PCR base (90 kHz) at byte 6 of a packet whose adaptation field carries one, else -1.
int64_t pcr_base(const uint8_t *p) {
  if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
  return (int64_t{p[6]} << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
}

void set_pcr_base(uint8_t *p, int64_t base) {
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | (p[10] & 0x7f));
}

// The DTS of a packet that starts a PES, else its PTS, else -1 (33 bits, 90 kHz).
int64_t pes_dts(const uint8_t *p) {
  const int offset = payload_offset(p);
  if (!unit_start(p) || offset + 9 > kTsPacketSize || p[offset] != 0 || p[offset + 1] != 0 || p[offset + 2] != 1)
    return -1;
  const int flags = p[offset + 7] >> 6;
  const int at = offset + (flags == 3 ? 14 : 9);
  if (!(flags & 2) || at + 5 > kTsPacketSize) return -1;
  const uint8_t *t = p + at;
  return (int64_t{(t[0] >> 1) & 0x07} << 30) | (t[1] << 22) | ((t[2] >> 1) << 15) | (t[3] << 7) | (t[4] >> 1);
}

}  // namespace

void make_pcr_only(int pid, int64_t base, uint8_t cc, uint8_t *out) {
  out[0] = kSyncByte;
  out[1] = (pid >> 8) & 0x1f;
  out[2] = pid & 0xff;
  out[3] = 0x20 | cc;  // adaptation field only
  out[4] = kTsPacketSize - 5;
  out[5] = 0x10;  // PCR
  out[10] = 0x7e;  // reserved bits; extension 0
  out[11] = 0x00;
  set_pcr_base(out, base);
  memset(out + 12, 0xff, kTsPacketSize - 12);
}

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

int spread_capacity(const uint8_t *packet) {
  const int offset = payload_offset(packet);
  const int payload = kTsPacketSize - offset;
  if (payload <= 0) return 1;
  if (!unit_start(packet)) return payload;
  if (payload < 9) return 1;
  const int header = 9 + packet[offset + 8];
  return payload > header ? 1 + payload - header : 1;
}

void spread_piece(const uint8_t *packet, int pieces, int index, uint8_t *out) {
  const int moved = pieces - 1;
  if (index > 0) {
    const int stuffing = kTsPacketSize - 4 - 2 - 1;
    out[0] = kSyncByte;
    out[1] = packet[1] & 0x1f;  // no payload unit start
    out[2] = packet[2];
    out[3] = (packet[3] & 0xc0) | 0x30 | (packet[3] & 0x0f);
    out[4] = 1 + stuffing;
    out[5] = 0x00;
    memset(out + 6, 0xff, stuffing);
    out[kTsPacketSize - 1] = packet[kTsPacketSize - moved + index - 1];
    return;
  }
  // Piece 0: the header, the adaptation field with `moved` more stuffing bytes, the payload
  // without its last `moved` bytes.
  const int offset = payload_offset(packet);
  memcpy(out, packet, 4);
  if (moved == 0) {
    memcpy(out, packet, kTsPacketSize);
    return;
  }
  out[3] = packet[3] | 0x20;
  int at = 4;
  if (packet[3] & 0x20) {
    const int length = packet[4];
    if (length == 0) {
      // A bare length byte: the longer field needs its flags byte.
      out[4] = static_cast<uint8_t>(moved);
      out[5] = 0x00;
      memset(out + 6, 0xff, moved - 1);
      at = 6 + moved - 1;
    } else {
      out[4] = static_cast<uint8_t>(length + moved);
      memcpy(out + 5, packet + 5, length);
      memset(out + 5 + length, 0xff, moved);
      at = 5 + length + moved;
    }
  } else if (moved == 1) {
    out[4] = 0;
    at = 5;
  } else {
    out[4] = static_cast<uint8_t>(moved - 1);
    out[5] = 0x00;
    memset(out + 6, 0xff, moved - 2);
    at = 4 + moved;
  }
  memcpy(out + at, packet + offset, kTsPacketSize - at);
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

int pmt_pcr_pid(const uint8_t *packet) {
  int start = 0;
  int end = 0;
  if (packet[0] != kSyncByte || !unit_start(packet)) return -1;
  if (!whole_section(packet, &start, &end) || packet[start] != 0x02 || end < start + 16) return -1;
  const int pid = ((packet[start + 8] & 0x1f) << 8) | packet[start + 9];
  return pid == 0x1fff ? -1 : pid;
}

PidState *TsPacketRewriter::state_of(int pid) {
  for (int i = 0; i < pidCount_; i++)
    if (pids_[i].pid == pid) return &pids_[i];
  if (pidCount_ == kMaxPids) return nullptr;
  PidState *s = &pids_[pidCount_++];
  s->pid = pid;
  return s;
}

void TsPacketRewriter::write_counted(PidState &s, uint8_t *packet, Sink &out) {
  if (pcr_base(packet) >= 0) {
    pcrWritten_ = true;
  } else if (!pcrWritten_ && pcrPid_ >= 0 && s.pid != pcrPid_ && s.kind == PidKind::pes && unit_start(packet)) {
    PidState *pcrState = state_of(pcrPid_);
    if (pcrState) {
      // The first PCR when it waits in a held picture (this PES overtook it); else the PCR this
      // PES's stream would have had, which interleaving puts at or below the PCR PID's first.
      int64_t base = -1;
      for (int i = 0; i < pcrState->heldCount && base < 0; i++)
        base = pcr_base(pcrState->held[(pcrState->heldFirst + i) % PidState::kHeld]);
      if (base < 0) {
        const int64_t dts = pes_dts(packet);
        const int64_t time = dts >= 0 ? dts : (pcrOrigin_ % kPtsWrap + kPtsWrap) % kPtsWrap;
        base = pcrLead_ > 0 ? led_pcr(time) : time;
      }
      uint8_t pcrPacket[kTsPacketSize];
      make_pcr_only(pcrPid_, base, pcrState->cc, pcrPacket);
      write_counted(*pcrState, pcrPacket, out);
    }
  }
  // A packet without payload repeats the counter of the one before it on its PID.
  if (has_payload(packet)) s.cc = (s.cc + 1) & 0x0f;
  packet[3] = (packet[3] & 0xf0) | s.cc;
  out.write(packet);
}

void TsPacketRewriter::lead_pcr(int64_t ticks, int64_t origin) {
  pcrLead_ = ticks;
  pcrOrigin_ = origin;
}

int64_t TsPacketRewriter::led_pcr(int64_t base) const {
  // The PCR as a signed time: the one nearest the origin of all its 33-bit aliases. The
  // origin may lie anywhere (a saturated OFFSET); the times saturate with it.
  const int64_t originAlias = (pcrOrigin_ % kPtsWrap + kPtsWrap) % kPtsWrap;
  int64_t fromOrigin = ((base - originAlias) % kPtsWrap + kPtsWrap) % kPtsWrap;
  if (fromOrigin >= kPtsWrap / 2) fromOrigin -= kPtsWrap;
  const int64_t time = saturating_add(pcrOrigin_, fromOrigin);
  // Below a DTS of 8/7 of the lead (0.57 s) the PCR is an eighth of the DTS, and 0 below 0: never
  // negative, and one rule of the time alone, so that every run gives a time the same PCR and
  // the PCR never falls from one segment into the next.
  const int64_t led = std::max(saturating_add(time, -pcrLead_), std::max<int64_t>(time, 0) / 8);
  return (led % kPtsWrap + kPtsWrap) % kPtsWrap;
}

void TsPacketRewriter::take(uint8_t *packet, Sink &out) {
  if (packet[0] != kSyncByte) {
    out.write(packet);
    return;
  }
  const int64_t pcr = pcr_base(packet);
  if (pcr >= 0 && pcrLead_ > 0) set_pcr_base(packet, led_pcr(pcr));
  const int pid = packet_pid(packet);
  PidState *s = state_of(pid);
  if (!s) {
    out.write(packet);
    return;
  }
  if (pmtPid_ >= 0 && pid == pmtPid_) {
    const int pcrPid = pmt_pcr_pid(packet);
    if (pcrPid >= 0) pcrPid_ = pcrPid;
  }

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

  if (!opened_) {
    if (pid == 0) {
      if (pmtPid_ < 0) pmtPid_ = pat_first_pmt_pid(packet);
      write_counted(*s, packet, out);
      return;
    }
    if (pmtPid_ >= 0 && pid == pmtPid_) {
      opened_ = true;
      write_counted(*s, packet, out);
      if (holding_) write_counted(*heldPid_, held_, out);
      holding_ = false;
      return;
    }
    if (!holding_) {
      // The muxer writes the SDT first; it goes after the PMT.
      memcpy(held_, packet, kTsPacketSize);
      heldPid_ = s;
      holding_ = true;
      return;
    }
  }

  if (s->kind != PidKind::pes || !has_payload(packet)) {
    write_counted(*s, packet, out);
    return;
  }
  if (unit_start(packet) && !(s->streamId >= 0xe0 && s->streamId <= 0xef)) {
    // An audio PES starts to arrive where the muxer put it, by the PCR: held, a one-packet frame
    // would wait for two more and come after its time. A picture's first packet may be held: the
    // next picture follows within a frame, and a segment's last picture must end in a PES that
    // holds data, or hls.js leaves it to the next segment.
    for (int i = 0; i < s->heldCount; i++) write_counted(*s, s->held[(s->heldFirst + i) % PidState::kHeld], out);
    s->heldCount = 0;
    s->heldFirst = 0;
    write_counted(*s, packet, out);
    return;
  }
  if (s->heldCount == PidState::kHeld) {
    write_counted(*s, s->held[s->heldFirst], out);
    memcpy(s->held[s->heldFirst], packet, kTsPacketSize);
    s->heldFirst ^= 1;
    return;
  }
  memcpy(s->held[(s->heldFirst + s->heldCount++) % PidState::kHeld], packet, kTsPacketSize);
}

void TsPacketRewriter::finish_pes(PidState &s, Sink &out) {
  // Packets needed so that the last one gets counter 15, at least one per held packet.
  const int total = s.heldCount + ((15 - s.cc - s.heldCount) % 16 + 16) % 16;
  // The latest packet takes as many as it can, each earlier one keeping a piece of its own.
  int pieces[PidState::kHeld] = {};
  int left = total;
  for (int i = s.heldCount - 1; i >= 0; i--) {
    const int want = left - i;
    const int capacity = spread_capacity(s.held[(s.heldFirst + i) % PidState::kHeld]);
    pieces[i] = want < capacity ? want : capacity;
    left -= pieces[i];
  }
  for (int i = 0; i < s.heldCount; i++) {
    const uint8_t *packet = s.held[(s.heldFirst + i) % PidState::kHeld];
    for (int piece = 0; piece < pieces[i]; piece++) {
      spread_piece(packet, pieces[i], piece, scratch_);
      write_counted(s, scratch_, out);
    }
  }
  s.heldCount = 0;
  // Payload too short to spread (tiny frames only): empty PES make up the rest.
  while (s.cc != 15) {
    make_empty_pes(s.pid, s.streamId, (s.cc + 1) & 0x0f, scratch_);
    write_counted(s, scratch_, out);
  }
}

void TsPacketRewriter::finish(Sink &out) {
  if (holding_) write_counted(*heldPid_, held_, out);
  holding_ = false;
  for (int i = 0; i < pidCount_; i++) {
    PidState &s = pids_[i];
    if (s.kind == PidKind::pes) {
      finish_pes(s, out);
      continue;
    }
    while (s.kind == PidKind::sections && s.hasTable && s.cc != 15) {
      make_table_repeat(s, (s.cc + 1) & 0x0f, scratch_);
      write_counted(s, scratch_, out);
    }
  }
}
