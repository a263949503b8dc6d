// An MP4 track's composition offsets as the demuxer derives them from the table's entries.
#include "composition_offsets.h"

#include "../../fuzz/memory_source.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Big-endian fields and boxes, to write small MP4 files in place.
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The size field counts its own four bytes and the four of the type, so an empty payload gives a
// box of size 8.
std::string box(const char *type, const std::string &payload) { return u32(payload.size() + 8) + type + payload; }
// The ID follows version and flags and two time fields, at byte 12 of the tkhd payload; the 68
// zero bytes fill the version 0 header up to its 84. The sample table sits at mdia/minf/stbl,
// where the reader has to descend to find it.
std::string track(uint32_t id, const std::string &sampleTable) {
  const std::string tkhd = box("tkhd", u32(0) + u32(0) + u32(0) + u32(id) + std::string(68, '\0'));
  return box("trak", tkhd + box("mdia", box("hdlr", std::string(24, '\0')) + box("minf", box("stbl", sampleTable))));
}
// A sample size other than zero (100) applies to all samples, so no list of sizes follows and the
// count can claim any number in a tiny file.
std::string stsz(uint32_t samples) { return box("stsz", u32(0) + u32(100) + u32(samples)); }
// A run-length table: each entry gives one offset to `count` samples in a row.
std::string ctts(const std::vector<CttsEntry> &entries) {
  std::string payload = u32(0) + u32(entries.size());
  for (const CttsEntry &e : entries) payload += u32(e.count) + u32(e.offset);
  return box("ctts", payload);
}

TEST(CompositionOffsets, ExpandedAsTheDemuxerReadsThem) {
  // `shift` is the amount that lifts the lowest negative offset to zero, with the last two entries
  // left out. For -2, 4, -1, 0, 0 the first three count and give 2; for 0, -7, -9 only the 0
  // counts and gives 0. The 2^28 limit passes over the same two entries. `perSample` may end up
  // shorter than `samples`, but not longer: runs of 3 and 3 over 4 samples give 1, 1, 1, 2.
  struct Case {
    const char *name;
    std::vector<CttsEntry> entries;
    uint32_t samples;
    bool kept;
    std::vector<int32_t> perSample;
    int64_t shift;
  } cases[] = {
      {"B-frames", {{1, 2}, {1, 5}, {2, 0}, {1, 2}}, 5, true, {2, 5, 0, 0, 2}, 0},
      {"more samples than the table: the rest have none", {{2, 1}}, 4, true, {1, 1}, 0},
      {"fewer samples than the table", {{3, 1}, {3, 2}}, 4, true, {1, 1, 1, 2}, 0},
      {"counts under 1 are skipped", {{0, 9}, {-1, 9}, {2, 3}}, 2, true, {3, 3}, 0},
      {"negative offsets shift the times", {{1, -2}, {1, 4}, {1, -1}, {1, 0}, {1, 0}}, 5, true, {-2, 4, -1, 0, 0}, 2},
      {"the last two entries raise no shift", {{1, 0}, {1, -7}, {1, -9}}, 3, true, {0, -7, -9}, 0},
      {"an offset past 2^28 drops the table", {{1, (1 << 28) + 1}, {1, 0}, {1, 0}}, 3, false, {}, 0},
      {"... below -2^28 too", {{1, -(1 << 28) - 1}, {1, 0}, {1, 0}}, 3, false, {}, 0},
      {"... but not in the last two entries", {{1, 0}, {1, (1 << 28) + 1}, {1, 0}}, 3, true, {0, (1 << 28) + 1, 0}, 0},
      {"2^28 itself is kept", {{1, -(1 << 28)}, {1, 0}, {1, 0}}, 3, true, {-(1 << 28), 0, 0}, 1 << 28},
      {"no table", {}, 3, true, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CompositionOffsets out;
    EXPECT_EQ(expand_composition_offsets(c.entries, c.samples, out), c.kept);
    // For a dropped table only the return value is checked, not what `out` holds.
    if (!c.kept) continue;
    EXPECT_EQ(out.perSample, c.perSample);
    EXPECT_EQ(out.shift, c.shift);
  }
}

}  // namespace

namespace {

// The reader walks the boxes of a file in memory; the expansion above is the same code.
TEST(CompositionOffsets, ReadFromTheTracksSampleTable) {
  const std::string ftyp = box("ftyp", "isom" + u32(0));
  const std::string mdat = box("mdat", std::string(64, 'x'));
  // The runs {1, 2}, {2, 0}, {1, 5} expand to 2, 0, 0, 5, one for each of the 4 samples that stsz
  // declares.
  const std::string video = track(1, box("stsd", u32(0) + u32(0)) + stsz(4) + ctts({{1, 2}, {2, 0}, {1, 5}}));
  // Having no ctts box is no error: the read succeeds with an empty list.
  const std::string audio = track(2, stsz(3));
  // The failing files each break one rule. An mvex box marks a fragmented file, stsz claims
  // 0xffffffff samples against a limit of 1000, and a ctts box declares 1000 entries but holds
  // one. In the last case substr cuts only the moov box to 40 bytes, so its header claims more
  // than the file has left.
  struct Case {
    const char *name;
    std::string file;
    int trackId;
    uint32_t maxSamples;
    int result;  // 0 or the error
    std::vector<int32_t> perSample;
  } cases[] = {
      {"the video track", ftyp + mdat + box("moov", video + audio), 1, 100, 0, {2, 0, 0, 5}},
      {"a track without offsets", ftyp + mdat + box("moov", video + audio), 2, 100, 0, {}},
      {"the index after the media, or before", ftyp + box("moov", audio + video) + mdat, 1, 100, 0, {2, 0, 0, 5}},
      {"no such track", ftyp + box("moov", video), 3, 100, AVERROR_STREAM_NOT_FOUND, {}},
      {"fragments", ftyp + box("moov", video + box("mvex", "")), 1, 100, AVERROR_PATCHWELCOME, {}},
      {"two tracks with one ID", ftyp + box("moov", video + video), 1, 100, AVERROR_INVALIDDATA, {}},
      {"no index", ftyp + mdat, 1, 100, AVERROR_INVALIDDATA, {}},
      {"more samples than the caller holds", ftyp + box("moov", track(1, stsz(0xffffffff) + ctts({{0x7fffffff, 1}}))), 1,
       1000, AVERROR_INVALIDDATA, {}},
      {"a table longer than its box",
       ftyp + box("moov", track(1, stsz(4) + box("ctts", u32(0) + u32(1000) + u32(1) + u32(1)))), 1, 100,
       AVERROR_INVALIDDATA, {}},
      {"a box longer than its parent", ftyp + box("moov", video).substr(0, 40), 1, 100, AVERROR_INVALIDDATA, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The source only points at the bytes of `c.file`, which must stay in place until the source
    // is closed.
    MemorySource source{reinterpret_cast<const uint8_t *>(c.file.data()), c.file.size()};
    // The buffer comes from av_malloc because an AVIOContext may free or replace it with the
    // library's own allocator.
    auto *buffer = static_cast<uint8_t *>(av_malloc(4096));
    ASSERT_NE(buffer, nullptr);
    // The null write callback makes the context read-only; the seek callback lets the reader step
    // over boxes such as an mdat that comes before the index.
    source.pb = avio_alloc_context(buffer, 4096, 0, &source, memory_read, nullptr, memory_seek);
    ASSERT_NE(source.pb, nullptr);
    uint32_t samples = 0;
    CompositionOffsets out;
    EXPECT_EQ(read_composition_offsets(source.pb, c.trackId, c.maxSamples, samples, out), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out.perSample, c.perSample);
    }
    // The checks after the context is made are EXPECTs, which do not leave the test, so this also
    // runs for a case that fails.
    close_memory_source(&source);
  }
}

}  // namespace
