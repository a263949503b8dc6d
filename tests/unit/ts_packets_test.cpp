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

Packet continuation(int pid) { return header(pid, false, true, false); }
Packet pcr_only(int pid) { return header(pid, false, false, true); }

int cc_of(const Packet &p) { return p[3] & 0x0f; }

std::string as_bytes(const std::vector<Packet> &packets) {
  std::string bytes;
  for (const Packet &p : packets) bytes.append(reinterpret_cast<const char *>(p.data()), p.size());
  return bytes;
}

// The packets as they leave the layer, padding included.
std::vector<Packet> run_layer(std::vector<Packet> packets) {
  TsPacketRewriter layer;
  std::vector<Packet> out;
  for (Packet &p : packets) {
    switch (layer.take(p.data())) {
      case TsPacketRewriter::Route::forward:
        out.push_back(p);
        break;
      case TsPacketRewriter::Route::hold:
        break;
      case TsPacketRewriter::Route::forward_then_held:
        out.push_back(p);
        out.emplace_back();
        memcpy(out.back().data(), layer.held(), 188);
        break;
    }
  }
  if (layer.holding()) {
    out.emplace_back();
    memcpy(out.back().data(), layer.held(), 188);
  }
  Packet pad;
  while (layer.next_padding(pad.data())) out.push_back(pad);
  return out;
}

TEST(TsPackets, CountersStartAtZeroAndOnlyPayloadAdvancesThem) {
  struct Case {
    const char *name;
    std::vector<Packet> in;
    std::vector<int> want;  // the counters written, in order
  };
  const Case cases[] = {
      {"payload packets count from 0",
       {pes_start(kVideoPid, 0xe0), continuation(kVideoPid), continuation(kVideoPid)},
       {0, 1, 2}},
      // Before any payload the counter is the previous segment's last, 15.
      {"no payload repeats the counter", {pcr_only(kVideoPid), pes_start(kVideoPid, 0xe0), pcr_only(kVideoPid)},
       {15, 0, 0}},
      {"each PID counts alone",
       {pes_start(kVideoPid, 0xe0), pes_start(kAudioPid, 0xc0), continuation(kVideoPid), continuation(kAudioPid)},
       {0, 0, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Packet> in = c.in;
    TsPacketRewriter layer;
    std::vector<int> got;
    for (Packet &p : in) {
      layer.take(p.data());
      got.push_back(cc_of(p));
    }
    EXPECT_EQ(got, c.want);
  }

  // The counter wraps after 15.
  TsPacketRewriter layer;
  Packet p = pes_start(kVideoPid, 0xe0);
  layer.take(p.data());
  for (int i = 1; i <= 17; i++) {
    p = continuation(kVideoPid);
    layer.take(p.data());
    EXPECT_EQ(cc_of(p), i & 15);
  }
}

// The muxer writes SDT, PAT, PMT; the SDT waits for the PMT, once.
TEST(TsPackets, PatAndPmtOpenTheOutput) {
  std::vector<Packet> in = {section(kSdtPid, 0x42, 30), pat(kPmtPid), section(kPmtPid, 0x02, 23),
                            pes_start(kVideoPid, 0xe0), section(kSdtPid, 0x42, 30), pat(kPmtPid)};
  std::vector<Packet> out;
  TsPacketRewriter layer;
  std::vector<TsPacketRewriter::Route> routes;
  for (Packet &p : in) {
    routes.push_back(layer.take(p.data()));
    if (routes.back() != TsPacketRewriter::Route::hold) out.push_back(p);
    if (routes.back() == TsPacketRewriter::Route::forward_then_held) {
      out.emplace_back();
      memcpy(out.back().data(), layer.held(), 188);
    }
  }
  using R = TsPacketRewriter::Route;
  EXPECT_EQ(routes, (std::vector<R>{R::hold, R::forward, R::forward_then_held, R::forward, R::forward, R::forward}));
  std::vector<int> pids;
  for (const Packet &p : out) pids.push_back(ts_header(p.data()).pid);
  EXPECT_EQ(pids, (std::vector<int>{0, kPmtPid, kSdtPid, kVideoPid, kSdtPid, 0}));
  EXPECT_FALSE(layer.holding());
  EXPECT_TRUE(ts_continuity_breaks(as_bytes(out)).empty());
  // A PES before the PMT waits too; the layer never holds a second packet.
  std::vector<Packet> early = {pes_start(kVideoPid, 0xe0), section(kSdtPid, 0x42, 30), pat(kPmtPid),
                               section(kPmtPid, 0x02, 23)};
  pids.clear();
  for (const Packet &p : run_layer(early)) pids.push_back(ts_header(p.data()).pid);
  EXPECT_EQ(std::vector<int>(pids.begin(), pids.begin() + 4), (std::vector<int>{kSdtPid, 0, kPmtPid, kVideoPid}));
}

TEST(TsPackets, PaddingEndsEveryPidAtFifteen) {
  std::vector<Packet> in = {section(kSdtPid, 0x42, 30), pat(kPmtPid), section(kPmtPid, 0x02, 23),
                            pes_start(kVideoPid, 0xe0), continuation(kVideoPid), pcr_only(kVideoPid),
                            pes_start(kAudioPid, 0xc0)};
  for (int i = 0; i < 15; i++) in.push_back(continuation(kAudioPid));  // audio ends at 15 already
  const std::vector<Packet> out = run_layer(in);
  const std::string bytes = as_bytes(out);
  EXPECT_TRUE(ts_continuity_breaks(bytes).empty());

  // Two segments back to back: no break at the join.
  EXPECT_TRUE(ts_continuity_breaks(bytes + bytes).empty());

  int padding[8192] = {};
  int last[8192];
  for (size_t i = in.size(); i < out.size(); i++) padding[ts_header(out[i].data()).pid]++;
  for (const Packet &p : out) last[ts_header(p.data()).pid] = cc_of(p);
  for (int pid : {0, kSdtPid, kPmtPid, kVideoPid, kAudioPid}) EXPECT_EQ(last[pid], 15) << "PID " << pid;
  EXPECT_EQ(padding[0], 15);
  EXPECT_EQ(padding[kVideoPid], 14);
  EXPECT_EQ(padding[kAudioPid], 0);

  // A table repeat is the table's packet with its own counter.
  Packet table = section(kPmtPid, 0x02, 23);
  for (size_t i = in.size(); i < out.size(); i++) {
    if (ts_header(out[i].data()).pid != kPmtPid) continue;
    Packet repeat = out[i];
    repeat[3] = (repeat[3] & 0xf0) | 9;
    EXPECT_EQ(repeat, table);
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

// Packets on PIDs past the layer's table pass as the muxer wrote them, and get no padding.
TEST(TsPackets, PidsBeyondTheTablePassUnchanged) {
  std::vector<Packet> in = {pat(kPmtPid), section(kPmtPid, 0x02, 23)};
  for (int pid = 0x100; pid < 0x100 + TsPacketRewriter::kMaxPids - 2; pid++) in.push_back(pes_start(pid, 0xe0));
  const Packet extra = pes_start(0x200, 0xe0);
  in.push_back(extra);
  const std::vector<Packet> out = run_layer(in);
  EXPECT_EQ(out[in.size() - 1], extra);
  for (size_t i = in.size(); i < out.size(); i++) EXPECT_NE(ts_header(out[i].data()).pid, 0x200);
  EXPECT_EQ(out.size(), in.size() + 15 * TsPacketRewriter::kMaxPids);
}

}  // namespace
