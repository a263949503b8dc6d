// The TS packet layer under the muxer: 188-byte packets in, the same packets out with continuity
// counters that run from 0 on every PID, PAT and PMT first, each PCR moved a lead earlier, a PCR
// before the first PES when that PES is not on the PCR PID, and at the end the packets that bring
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
  // The counter of the last packet with a payload written. 15 before the first one, as if the
  // previous segment had just ended there.
  uint8_t cc = 15;
  uint8_t streamId = 0;   // of the PES, for PidKind::pes
  bool hasTable = false;  // `table` holds a packet of whole sections, fit to repeat
  uint8_t table[kTsPacketSize];
  // PES: the latest payload packets, not written yet (on an audio PID, only those after the one
  // that starts a PES). At the end their payload is spread over as many packets as the counter
  // needs to reach 15.
  static constexpr int kHeld = 2;
  int heldCount = 0;
  int heldFirst = 0;  // the older one, when two wait
  uint8_t held[kHeld][kTsPacketSize];
};

// Padding packets: none adds a byte to any frame or table a demuxer passes on.
// A repeat of `s.table` with counter `cc`.
void make_table_repeat(const PidState &s, uint8_t cc, uint8_t *out);
// An empty PES of `streamId` on `pid`: payload unit start, adaptation-field stuffing, then a PES
// header with no timestamps and nothing after it. Only for a PID whose last packets cannot be
// spread far enough.
void make_empty_pes(int pid, uint8_t streamId, uint8_t cc, uint8_t *out);

// How many packets the payload of `packet` can be spread over: one per payload byte, except that
// a PES header stays whole in the first.
int spread_capacity(const uint8_t *packet);
// Piece `index` of `pieces` (1 <= pieces <= spread_capacity): piece 0 is `packet` without its last
// pieces - 1 payload bytes, its adaptation field longer by as much; each later piece carries one
// of those bytes after an adaptation field of stuffing. The counter is left as it was.
void spread_piece(const uint8_t *packet, int pieces, int index, uint8_t *out);

// The PMT PID of the first program in a PAT packet, or -1 when the packet does not hold one whole.
int pat_first_pmt_pid(const uint8_t *packet);
// The PCR PID of a PMT packet that holds its section whole, else -1 (also for 0x1fff: no PCR).
int pmt_pcr_pid(const uint8_t *packet);
// A packet of an adaptation field alone on `pid`: PCR `base` (90 kHz), then stuffing.
void make_pcr_only(int pid, int64_t base, uint8_t cc, uint8_t *out);

class TsPacketRewriter {
 public:
  // Where the packets go, one at a time, in their final order.
  class Sink {
   public:
    virtual void write(const uint8_t *packet) = 0;

   protected:
    ~Sink() = default;
  };

  // Takes one packet from the muxer (its counter may be rewritten in place) and writes to `out`
  // what can go now. The opening SDT waits for the PMT; a PES PID's latest payload packets wait
  // for the next ones, but an audio PES starts at once. A PES that would start before any PCR
  // (audio that begins before the first picture) gets one first, on the PCR PID, for its own DTS:
  // a demuxer places a PTS only once it has a PCR. A packet that is no TS packet, or is on a PID
  // beyond the ones the layer keeps, goes on unchanged.
  void take(uint8_t *packet, Sink &out);
  // Writes what waits, every PID brought to counter 15 (table repeats on section PIDs).
  void finish(Sink &out);
  // Every PCR from now on is `ticks` (90 kHz) earlier, and never below 0. `origin` is a time near
  // the PCRs to come, not wrapped at 33 bits, which tells a PCR below 0 from a wrapped one.
  void lead_pcr(int64_t ticks, int64_t origin);
  bool leads_pcr() const { return pcrLead_ > 0; }

  static constexpr int kMaxPids = 16;  // PAT, PMT, SDT and the written streams fit many times

 private:
  PidState *state_of(int pid);
  int64_t led_pcr(int64_t base) const;
  void write_counted(PidState &s, uint8_t *packet, Sink &out);
  void finish_pes(PidState &s, Sink &out);

  PidState pids_[kMaxPids];
  int pidCount_ = 0;
  int pmtPid_ = -1;
  int pcrPid_ = -1;
  bool pcrWritten_ = false;
  bool opened_ = false;  // the PMT has gone out
  int64_t pcrLead_ = 0;
  int64_t pcrOrigin_ = 0;
  bool holding_ = false;
  PidState *heldPid_ = nullptr;
  uint8_t held_[kTsPacketSize];
  uint8_t scratch_[kTsPacketSize];
};
