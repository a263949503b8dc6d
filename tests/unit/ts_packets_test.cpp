// The TS packet layer on hand-made packets: counters, the opening order and the padding.
#include "ts_bytes.h"
#include "ts_packets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Packet = std::array<uint8_t, 188>;

constexpr int kPmtPid = 0x1000;
constexpr int kSdtPid = 0x11;
constexpr int kVideoPid = 0x100;
constexpr int kAudioPid = 0x101;

// A header with counter 9, whatever the muxer had counted: the layer sets its own.
Packet header(int pid, bool unitStart, bool payload, bool adaptation) {
  Packet p;
  p.fill(0xff);
  p[0] = 0x47;
  p[1] = (unitStart ? 0x40 : 0) | (pid >> 8);
  p[2] = pid & 0xff;
  p[3] = (adaptation ? 0x20 : 0) | (payload ? 0x10 : 0) | 9;
  if (adaptation) {
    p[4] = payload ? 7 : 183;
    p[5] = 0x10;  // PCR flag
  }
  return p;
}

// One section, stuffed with 0xff. `length` is the section_length field; `pointer` the
// pointer_field (non-zero: the packet first ends an earlier section).
Packet section(int pid, uint8_t tableId, int length, uint8_t pointer = 0) {
  Packet p = header(pid, true, true, false);
  p[4] = pointer;
  int s = 5 + pointer;
  p[s] = tableId;
  p[s + 1] = 0xb0 | (length >> 8);
  p[s + 2] = length & 0xff;
  for (int i = s + 3; i < s + 3 + length && i < 188; i++) p[i] = static_cast<uint8_t>(i);
  return p;
}

// A PAT: the network table on program 0, then program 1 on `pmtPid`.
Packet pat(int pmtPid) {
  Packet p = section(0, 0x00, 17);
  const uint8_t programs[] = {0x00, 0x00, 0xe0, 0x10, 0x00, 0x01, uint8_t(0xe0 | (pmtPid >> 8)), uint8_t(pmtPid)};
  memcpy(p.data() + 5 + 8, programs, sizeof programs);
  return p;
}

Packet pes_start(int pid, uint8_t streamId) {
  Packet p = header(pid, true, true, false);
  const uint8_t pes[] = {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80, 0x80, 0x05};
  memcpy(p.data() + 4, pes, sizeof pes);
  return p;
}

// A PMT whose PCR is on `pcrPid`.
Packet pmt(int pcrPid) {
  Packet p = section(kPmtPid, 0x02, 23);
  p[5 + 8] = uint8_t(0xe0 | (pcrPid >> 8));
  p[5 + 9] = uint8_t(pcrPid);
  return p;
}

// A PES start with a PTS and, when given, a DTS.
Packet timed_pes(int pid, uint8_t streamId, int64_t pts, int64_t dts = -1) {
  Packet p = header(pid, true, true, false);
  const bool both = dts >= 0;
  const uint8_t pes[] = {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80, uint8_t(both ? 0xc0 : 0x80), uint8_t(both ? 10 : 5)};
  memcpy(p.data() + 4, pes, sizeof pes);
  auto put = [&](int at, int prefix, int64_t t) {
    p[at] = uint8_t(prefix << 4 | ((t >> 29) & 0x0e) | 1);
    p[at + 1] = uint8_t(t >> 22);
    p[at + 2] = uint8_t(((t >> 14) & 0xfe) | 1);
    p[at + 3] = uint8_t(t >> 7);
    p[at + 4] = uint8_t(((t << 1) & 0xfe) | 1);
  };
  put(13, both ? 3 : 2, pts);
  if (both) put(18, 1, dts);
  return p;
}

Packet continuation(int pid) { return header(pid, false, true, false); }
Packet pcr_only(int pid) { return header(pid, false, false, true); }

int cc_of(const Packet &p) { return p[3] & 0x0f; }

std::string as_bytes(const std::vector<Packet> &packets) {
  std::string bytes;
  for (const Packet &p : packets) bytes.append(reinterpret_cast<const char *>(p.data()), p.size());
  return bytes;
}

struct Collect final : TsPacketRewriter::Sink {
  std::vector<Packet> packets;
  void write(const uint8_t *packet) override {
    packets.emplace_back();
    memcpy(packets.back().data(), packet, 188);
  }
};

// The packets as they leave the layer; with `finish`, what waited and the padding too.
std::vector<Packet> run_layer(std::vector<Packet> packets, bool finish = true) {
  TsPacketRewriter layer;
  Collect out;
  for (Packet &p : packets) layer.take(p.data(), out);
  if (finish) layer.finish(out);
  return out.packets;
}

std::vector<int> pids_of(const std::vector<Packet> &packets) {
  std::vector<int> pids;
  for (const Packet &p : packets) pids.push_back(ts_header(p.data()).pid);
  return pids;
}

// The payload bytes of each PID, in order, without adaptation fields.
std::vector<uint8_t> payload_of(const std::vector<Packet> &packets, int pid) {
  std::vector<uint8_t> bytes;
  for (const Packet &p : packets) {
    const TsHeader h = ts_header(p.data());
    if (h.pid == pid && h.payload) bytes.insert(bytes.end(), p.begin() + h.payloadOffset, p.end());
  }
  return bytes;
}

// After the opening PAT and PMT: the counters written on `pid`, in order.
std::vector<int> counters_on(int pid, std::vector<Packet> in, bool finish = true) {
  in.insert(in.begin(), {pat(kPmtPid), section(kPmtPid, 0x02, 23)});
  std::vector<int> ccs;
  for (const Packet &p : run_layer(in, finish))
    if (ts_header(p.data()).pid == pid) ccs.push_back(cc_of(p));
  return ccs;
}

TEST(TsPackets, CountersStartAtZeroAndOnlyPayloadAdvancesThem) {
  struct Case {
    const char *name;
    std::vector<Packet> in;
    int pid;
    std::vector<int> want;  // the first counters written on `pid`
  };
  const Case cases[] = {
      {"payload packets count from 0",
       {pes_start(kVideoPid, 0xe0), continuation(kVideoPid), continuation(kVideoPid)},
       kVideoPid,
       {0, 1, 2}},
      // Before any payload the counter is the previous segment's last, 15. A packet without
      // payload goes ahead of the payload packets that wait, with the counter of the last written.
      {"no payload repeats the counter",
       {pcr_only(kVideoPid), pes_start(kVideoPid, 0xe0), continuation(kVideoPid), continuation(kVideoPid),
        pcr_only(kVideoPid)},
       kVideoPid,
       {15, 0, 0, 1, 2}},
      {"each PID counts alone",
       {pes_start(kVideoPid, 0xe0), pes_start(kAudioPid, 0xc0), continuation(kVideoPid), continuation(kAudioPid),
        continuation(kVideoPid), continuation(kAudioPid)},
       kAudioPid,
       {0, 1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> got = counters_on(c.pid, c.in);
    ASSERT_GE(got.size(), c.want.size());
    got.resize(c.want.size());
    EXPECT_EQ(got, c.want);
  }

  // The counter wraps after 15; the last two payload packets wait.
  std::vector<Packet> in = {pes_start(kVideoPid, 0xe0)};
  for (int i = 1; i <= 17; i++) in.push_back(continuation(kVideoPid));
  const std::vector<int> got = counters_on(kVideoPid, in, false);
  ASSERT_EQ(got.size(), 16u);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], static_cast<int>(i & 15));
}

// The muxer writes SDT, PAT, PMT; the SDT waits for the PMT, once.
TEST(TsPackets, PatAndPmtOpenTheOutput) {
  const std::vector<Packet> out =
      run_layer({section(kSdtPid, 0x42, 30), pat(kPmtPid), section(kPmtPid, 0x02, 23), section(kSdtPid, 0x42, 30),
                 pat(kPmtPid)},
                false);
  EXPECT_EQ(pids_of(out), (std::vector<int>{0, kPmtPid, kSdtPid, kSdtPid, 0}));
  EXPECT_TRUE(ts_continuity_breaks(as_bytes(out)).empty());
  // One packet waits at most: a second one before the PMT goes on at once.
  const std::vector<Packet> early = run_layer(
      {section(0x12, 0x4e, 30), section(kSdtPid, 0x42, 30), pat(kPmtPid), section(kPmtPid, 0x02, 23)}, false);
  EXPECT_EQ(pids_of(early), (std::vector<int>{kSdtPid, 0, kPmtPid, 0x12}));
  // Without a PMT, what waits goes out at the end.
  EXPECT_EQ(pids_of(run_layer({section(kSdtPid, 0x42, 30), pat(kPmtPid)})).front(), 0);
}

int unit_starts(const std::vector<Packet> &packets, int pid) {
  int n = 0;
  for (const Packet &p : packets) n += ts_header(p.data()).pid == pid && ts_header(p.data()).unitStart;
  return n;
}

TEST(TsPackets, EveryPidEndsAtFifteenWithNoByteAdded) {
  std::vector<Packet> in = {section(kSdtPid, 0x42, 30), pat(kPmtPid), section(kPmtPid, 0x02, 23),
                            pes_start(kVideoPid, 0xe0), continuation(kVideoPid), pcr_only(kVideoPid),
                            pes_start(kAudioPid, 0xc0)};
  for (int i = 0; i < 15; i++) in.push_back(continuation(kAudioPid));  // audio ends at 15 already
  const std::vector<Packet> out = run_layer(in);
  const std::string bytes = as_bytes(out);
  ASSERT_TRUE(ts_aligned(bytes));
  EXPECT_TRUE(ts_continuity_breaks(bytes).empty());
  // Two segments back to back: no break at the join.
  EXPECT_TRUE(ts_continuity_breaks(bytes + bytes).empty());

  int count[8192] = {};
  int last[8192];
  for (const Packet &p : out) {
    count[ts_header(p.data()).pid] += ts_header(p.data()).payload;
    last[ts_header(p.data()).pid] = cc_of(p);
  }
  for (int pid : {0, kSdtPid, kPmtPid, kVideoPid, kAudioPid}) {
    SCOPED_TRACE("PID " + std::to_string(pid));
    EXPECT_EQ(last[pid], 15);
    EXPECT_EQ(count[pid], 16);
  }
  // The media PIDs carry the same bytes in the same PES: the padding is stuffing.
  for (int pid : {kVideoPid, kAudioPid}) {
    SCOPED_TRACE("PID " + std::to_string(pid));
    EXPECT_EQ(payload_of(out, pid), payload_of(in, pid));
    EXPECT_EQ(unit_starts(out, pid), unit_starts(in, pid));
  }
  // A table repeat is the table's packet with its own counter.
  const Packet table = section(kPmtPid, 0x02, 23);
  for (const Packet &p : out) {
    if (ts_header(p.data()).pid != kPmtPid) continue;
    Packet repeat = p;
    repeat[3] = (repeat[3] & 0xf0) | 9;
    EXPECT_EQ(repeat, table);
  }
}

// A PES that starts goes out at once, so nothing of it is left to spread: empty PES make up the
// rest.
TEST(TsPackets, TinyPesEndsWithEmptyPes) {
  Packet tiny = header(kAudioPid, true, true, true);
  tiny[4] = 188 - 5 - 12;
  tiny[5] = 0x00;
  const uint8_t pes[] = {0x00, 0x00, 0x01, 0xc0, 0x00, 0x06, 0x80, 0x00, 0x00, 1, 2, 3};  // 3 bytes of data
  memcpy(tiny.data() + 188 - sizeof pes, pes, sizeof pes);
  const std::vector<Packet> out = run_layer({pat(kPmtPid), section(kPmtPid, 0x02, 23), tiny});
  std::vector<Packet> audio;
  for (const Packet &p : out)
    if (ts_header(p.data()).pid == kAudioPid) audio.push_back(p);
  ASSERT_EQ(audio.size(), 16u);
  EXPECT_EQ(cc_of(audio.back()), 15);
  Packet first = tiny;
  first[3] &= 0xf0;  // counter 0
  EXPECT_EQ(audio.front(), first) << "the PES as the muxer wrote it";
  EXPECT_EQ(unit_starts(audio, kAudioPid), 16) << "then 15 empty ones";
  Packet empty;
  make_empty_pes(kAudioPid, 0xc0, 15, empty.data());
  EXPECT_EQ(audio.back(), empty);
}

TEST(TsPackets, SpreadPiecesCarryThePayloadInOrder) {
  struct Case {
    const char *name;
    Packet packet;
    int capacity;
  };
  Packet oneStuffingByte = continuation(kVideoPid);
  oneStuffingByte[3] |= 0x20;
  oneStuffingByte[4] = 0;  // adaptation field of its length byte alone
  Packet pcrPes = header(kVideoPid, true, true, true);  // PCR, then a PES header of 9 bytes
  const uint8_t pes[] = {0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x80, 0x00, 0x00};
  memcpy(pcrPes.data() + 12, pes, sizeof pes);
  const Case cases[] = {
      {"no adaptation field", continuation(kVideoPid), 184},
      {"PCR in the adaptation field", pcrPes, 1 + 176 - 9},
      {"adaptation field of one byte", oneStuffingByte, 183},
      {"PES header stays whole", pes_start(kVideoPid, 0xe0), 1 + 184 - 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Packet packet = c.packet;
    for (int i = ts_header(packet.data()).payloadOffset + 14; i < 188; i++) packet[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(spread_capacity(packet.data()), c.capacity);
    for (int pieces : {1, 2, 16}) {
      SCOPED_TRACE(pieces);
      std::vector<Packet> out(pieces);
      for (int i = 0; i < pieces; i++) spread_piece(packet.data(), pieces, i, out[i].data());
      EXPECT_TRUE(ts_aligned(as_bytes(out)));
      EXPECT_EQ(payload_of(out, kVideoPid), payload_of({packet}, kVideoPid));
      EXPECT_EQ(unit_starts(out, kVideoPid), unit_starts({packet}, kVideoPid));
      const TsHeader first = ts_header(out[0].data());
      const TsHeader original = ts_header(packet.data());
      if (original.payloadOffset > 5 && packet[4] > 0) {
        EXPECT_EQ(out[0][5], packet[5]) << "the adaptation field's flags stay";
      }
      if (original.unitStart) {
        EXPECT_GE(188 - first.payloadOffset, 14) << "the PES header in the first piece";
      }
      for (int i = 1; i < pieces; i++) EXPECT_EQ(188 - ts_header(out[i].data()).payloadOffset, 1);
    }
  }
}

TEST(TsPackets, AnEmptyPesCarriesNothing) {
  Packet p;
  make_empty_pes(kAudioPid, 0xc0, 7, p.data());
  const TsHeader h = ts_header(p.data());
  EXPECT_EQ(p[0], 0x47);
  EXPECT_EQ(h.pid, kAudioPid);
  EXPECT_TRUE(h.unitStart);
  EXPECT_TRUE(h.payload);
  EXPECT_EQ(h.cc, 7);
  EXPECT_EQ(p[3] & 0xc0, 0) << "not scrambled";
  EXPECT_EQ(p[5], 0x00) << "adaptation field of stuffing only";
  for (int i = 6; i < h.payloadOffset; i++) ASSERT_EQ(p[i], 0xff) << "byte " << i;
  // A whole PES header, unbounded, without timestamps, and not one byte of data after it.
  const std::vector<uint8_t> pes(p.begin() + h.payloadOffset, p.end());
  EXPECT_EQ(pes, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xc0, 0x00, 0x00, 0x80, 0x00, 0x00}));
}

// Tables that cannot be repeated whole, and PIDs whose kind never showed, get no padding.
TEST(TsPackets, NoPaddingWhereARepeatWouldBreakSomething) {
  struct Case {
    const char *name;
    std::vector<Packet> in;
  };
  const Case cases[] = {
      {"section runs into the next packet", {section(kPmtPid, 0x02, 400), continuation(kPmtPid)}},
      {"packet ends an earlier section first", {section(kPmtPid, 0x02, 23, 10)}},
      {"no payload unit start", {continuation(kVideoPid)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_layer(c.in).size(), c.in.size());
  }
}

TEST(TsPackets, PmtPidFromThePat) {
  EXPECT_EQ(pat_first_pmt_pid(pat(0x1234).data()), 0x1234);
  EXPECT_EQ(pat_first_pmt_pid(section(0, 0x00, 9).data()), -1) << "no program";
  Packet onlyNetwork = section(0, 0x00, 13);
  const uint8_t network[] = {0x00, 0x00, 0xe0, 0x10};
  memcpy(onlyNetwork.data() + 5 + 8, network, sizeof network);
  EXPECT_EQ(pat_first_pmt_pid(onlyNetwork.data()), -1) << "program 0 is the network table";
  EXPECT_EQ(pat_first_pmt_pid(section(0, 0x00, 400).data()), -1) << "section not whole";
}

// Audio that starts before the first picture comes first: a PCR on the video PID goes before
// it, for its DTS under the same lead, without payload (so without a step of the counter).
TEST(TsPackets, APesBeforeAnyPcrFollowsOneOnThePcrPid) {
  Packet videoWithPcr = header(kVideoPid, true, true, true);
  const Packet picture = timed_pes(kVideoPid, 0xe0, 130000);
  memcpy(videoWithPcr.data() + 12, picture.data() + 4, 14);
  const uint8_t pcr125000[] = {0x00, 0x00, 0xf4, 0x24, 0x7e, 0x00};  // base 125000, extension 0
  memcpy(videoWithPcr.data() + 6, pcr125000, sizeof pcr125000);
  const int64_t noLead = -1;
  struct Case {
    const char *name;
    int pcrPid;
    std::vector<Packet> media;
    int64_t lead;
    int64_t origin;
    int64_t wantPcr;  // of a packet put before the first media packet; -1: none put
  };
  const Case cases[] = {
      {"audio first", kVideoPid, {timed_pes(kAudioPid, 0xc0, 128698), videoWithPcr}, noLead, 0, 128698},
      {"audio first, PCRs led", kVideoPid, {timed_pes(kAudioPid, 0xc0, 128698), videoWithPcr}, 45000, 128000, 83698},
      {"the DTS, not the PTS", kVideoPid, {timed_pes(kAudioPid, 0xc0, 128698, 120000), videoWithPcr}, 45000, 128000, 75000},
      // Below 8/7 of the lead, an eighth of the DTS, as for every PCR there.
      {"early DTS", kVideoPid, {timed_pes(kAudioPid, 0xc0, 8000), videoWithPcr}, 45000, 8000, 1000},
      {"across the wrap", kVideoPid, {timed_pes(kAudioPid, 0xc0, 20000), videoWithPcr}, 45000, (int64_t{1} << 33) + 20000,
       (int64_t{1} << 33) - 25000},
      // The picture's first packet waits in the layer and the audio overtakes it: its PCR goes first.
      {"the PCR PID first", kVideoPid, {videoWithPcr, timed_pes(kAudioPid, 0xc0, 131000)}, 45000, 128000, 80000},
      {"the PCR PID first, its packets written", kVideoPid,
       {videoWithPcr, continuation(kVideoPid), continuation(kVideoPid), timed_pes(kAudioPid, 0xc0, 131000)}, 45000,
       128000, -1},
      {"audio carries the PCR", kAudioPid, {timed_pes(kAudioPid, 0xc0, 128698), videoWithPcr}, 45000, 128000, -1},
      {"no PCR in the programme", 0x1fff, {timed_pes(kAudioPid, 0xc0, 128698), videoWithPcr}, 45000, 128000, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Packet> in = {pat(kPmtPid), pmt(c.pcrPid)};
    in.insert(in.end(), c.media.begin(), c.media.end());
    in.push_back(timed_pes(kAudioPid, 0xc0, 140000));  // a later PES gets no PCR of its own
    TsPacketRewriter layer;
    if (c.lead != noLead) layer.lead_pcr(c.lead, c.origin);
    Collect collect;
    for (Packet &p : in) layer.take(p.data(), collect);
    layer.finish(collect);
    const std::vector<Packet> &out = collect.packets;
    const std::string bytes = as_bytes(out);
    if (c.pcrPid == kVideoPid) {
      EXPECT_EQ(ts_pes_before_pcr(bytes), "");
    }
    EXPECT_TRUE(ts_continuity_breaks(bytes + bytes).empty()) << "segments side by side";
    int pcrOnly = 0;
    for (const Packet &p : out) pcrOnly += ts_header(p.data()).pid == kVideoPid && !ts_header(p.data()).payload;
    EXPECT_EQ(pcrOnly, c.wantPcr >= 0 ? 1 : 0);
    if (c.wantPcr < 0) {
      EXPECT_EQ(pids_of(out)[2], ts_header(c.media[0].data()).pid);
      continue;
    }
    const Packet &pcr = out[2];
    const TsHeader h = ts_header(pcr.data());
    EXPECT_EQ(h.pid, kVideoPid);
    EXPECT_FALSE(h.payload);
    EXPECT_FALSE(h.unitStart);
    EXPECT_EQ(h.cc, 15) << "the previous segment's last";
    EXPECT_EQ(pcr[4], 183) << "the adaptation field fills the packet";
    EXPECT_EQ(ts_pcr(pcr.data()), c.wantPcr);
    EXPECT_EQ(pcr[10] & 0x7f, 0x7e) << "reserved bits set, extension 0";
    EXPECT_EQ(ts_header(out[3].data()).pid, kAudioPid);
  }
  EXPECT_EQ(pmt_pcr_pid(pmt(0x123).data()), 0x123);
  EXPECT_EQ(pmt_pcr_pid(pmt(0x1fff).data()), -1) << "no PCR";
  EXPECT_EQ(pmt_pcr_pid(section(kPmtPid, 0x02, 400).data()), -1) << "section not whole";
  EXPECT_EQ(pmt_pcr_pid(pat(kPmtPid).data()), -1) << "not a PMT";
}

// Packets on PIDs past the layer's table pass as the muxer wrote them, and get no padding.
TEST(TsPackets, PidsBeyondTheTablePassUnchanged) {
  std::vector<Packet> in = {pat(kPmtPid), section(kPmtPid, 0x02, 23)};
  for (int pid = 0x100; pid < 0x100 + TsPacketRewriter::kMaxPids - 2; pid++) in.push_back(pes_start(pid, 0xe0));
  const Packet extra = pes_start(0x200, 0xe0);
  in.push_back(extra);
  const std::vector<Packet> out = run_layer(in);
  int extras = 0;
  for (const Packet &p : out) {
    if (ts_header(p.data()).pid != 0x200) continue;
    extras++;
    EXPECT_EQ(p, extra);
  }
  EXPECT_EQ(extras, 1);
  EXPECT_EQ(out.size(), in.size() + 15 * TsPacketRewriter::kMaxPids);
}

}  // namespace
