// The TS packet layer under the muxer: 188-byte packets in, the same packets out with continuity
// counters that run from 0 on every PID, PAT and PMT first, and at the end the packets that bring
// every PID to 15. A segment cut by one run then continues, without a break, into the next
// segment cut by another. Plain bytes in and out; the output side lives in ts_output.cpp.
#pragma once

#include <cstdint>

constexpr int kTsPacketSize = 188;

// What a PID carries, known from its first packet that starts a payload unit.
enum class PidKind : uint8_t { unknown, sections, pes };

struct PidState {
  int pid = -1;
  PidKind kind = PidKind::unknown;
  // The counter of the last packet with a payload. 15 before the first one, as if the previous
  // segment had just ended there.
  uint8_t cc = 15;
  uint8_t streamId = 0;   // of the PES, for PidKind::pes
  bool hasTable = false;  // `table` holds a packet of whole sections, fit to repeat
  uint8_t table[kTsPacketSize];
};

// Padding packets: neither adds a byte to any frame or table a demuxer passes on.
// A repeat of `s.table` with counter `cc`.
void make_table_repeat(const PidState &s, uint8_t cc, uint8_t *out);
// An empty PES of `streamId` on `pid`: payload unit start, adaptation-field stuffing, then a PES
// header with no timestamps and nothing after it.
void make_empty_pes(int pid, uint8_t streamId, uint8_t cc, uint8_t *out);

// The PMT PID of the first program in a PAT packet, or -1 when the packet does not hold one whole.
int pat_first_pmt_pid(const uint8_t *packet);

class TsPacketRewriter {
 public:
  enum class Route {
    forward,            // write it now
    hold,               // keep it: it came before the PMT (the muxer writes the SDT first)
    forward_then_held,  // write it, then held()
  };

  // Sets the continuity counter of `packet` in place and says where it goes. A packet that is no
  // TS packet, or is on a PID beyond the ones the layer keeps, passes unchanged.
  Route take(uint8_t *packet);
  bool holding() const { return holding_; }
  // The held packet, valid until the next take().
  const uint8_t *held() const { return held_; }
  // Writes into `out` the next packet that brings a PID to counter 15. False once every PID is
  // there, or cannot be padded (no kind seen; sections that span packets).
  bool next_padding(uint8_t *out);

  static constexpr int kMaxPids = 16;  // PAT, PMT, SDT and the written streams fit many times

 private:
  PidState *state_of(int pid);

  PidState pids_[kMaxPids];
  int pidCount_ = 0;
  int pmtPid_ = -1;
  bool opened_ = false;  // the PMT has gone out
  bool holding_ = false;
  uint8_t held_[kTsPacketSize];
  int padIndex_ = 0;
};
