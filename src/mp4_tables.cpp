#include "mp4_tables.h"

#include "composition_offsets.h"

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <climits>

namespace {

constexpr uint32_t box_type(const char (&name)[5]) {
  return static_cast<uint32_t>(name[0]) << 24 | static_cast<uint32_t>(name[1]) << 16 |
         static_cast<uint32_t>(name[2]) << 8 | static_cast<uint32_t>(name[3]);
}

// Audio is sought to the time of the video keyframe, and read a little ahead of and behind it.
constexpr int64_t kAudioMarginMs = 10000;
// A long sample that stands for others stays well inside what the demuxer takes: a size under
// 2^30 bytes, a duration under its largest time-to-sample delta.
constexpr uint64_t kLargestStandIn = 1 << 28;
constexpr uint64_t kLongestStandIn = 1 << 30;
// Deltas the demuxer would take as negative and correct.
constexpr uint32_t kLargestDelta = INT32_MAX;
// The demuxer's reorder buffer for its estimate of the video delay.
constexpr int kMaxReorderDelay = 16;
// Composition offsets this far from zero make the demuxer drop the table.
constexpr int64_t kLargestOffset = 1 << 28;

struct Box {
  uint32_t type = 0;
  size_t begin = 0;    // its header
  size_t payload = 0;  // its payload
  size_t end = 0;      // one past its last byte
};

// The box at `pos`, which must end by `limit`.
bool read_box(const uint8_t *data, size_t pos, size_t limit, Box &box) {
  if (limit < pos || limit - pos < 8) return false;
  uint64_t size = AV_RB32(data + pos);
  box.type = AV_RB32(data + pos + 4);
  size_t header = 8;
  if (size == 1) {
    if (limit - pos < 16) return false;
    size = AV_RB64(data + pos + 8);
    header = 16;
  } else if (size == 0) {
    size = limit - pos;
  }
  if (size < header || size > limit - pos) return false;
  box.begin = pos;
  box.payload = pos + header;
  box.end = pos + static_cast<size_t>(size);
  return true;
}

// The first child of `type` in [begin, end); false where there is none or a child is damaged.
bool find_child(const uint8_t *data, size_t begin, size_t end, uint32_t type, Box &box) {
  for (size_t pos = begin; pos < end; pos = box.end) {
    if (!read_box(data, pos, end, box)) return false;
    if (box.type == type) return true;
  }
  return false;
}

// The sum of `n` big-endian 32-bit values (sample sizes), in four lanes: most of the cost of
// the long tables is here.
uint64_t sum_be32(const uint8_t *p, uint32_t n) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  const uint8_t *end = p + 4 * static_cast<size_t>(n);
  for (; end - p >= 16; p += 16) {
    a += AV_RB32(p);
    b += AV_RB32(p + 4);
    c += AV_RB32(p + 8);
    d += AV_RB32(p + 12);
  }
  for (; p < end; p += 4) a += AV_RB32(p);
  return a + b + c + d;
}

// The same sum, and the largest of the values raised to at least `largest`.
uint64_t sum_max_be32(const uint8_t *p, uint32_t n, uint32_t &largest) {
  uint64_t a = 0, b = 0;
  uint32_t x = largest, y = 0;
  const uint8_t *end = p + 4 * static_cast<size_t>(n);
  for (; end - p >= 8; p += 8) {
    const uint32_t u = AV_RB32(p), v = AV_RB32(p + 4);
    a += u;
    b += v;
    x = std::max(x, u);
    y = std::max(y, v);
  }
  for (; p < end; p += 4) {
    a += AV_RB32(p);
    x = std::max(x, AV_RB32(p));
  }
  largest = std::max(x, y);
  return a + b;
}

// Samples between two checkpoints of the sums of sizes.
constexpr uint32_t kSumEvery = 4096;

// A table of fixed-size entries in the moov, read where it lies.
struct Table {
  const uint8_t *p = nullptr;
  uint32_t n = 0;
  uint32_t width = 4;
  uint32_t at(uint32_t i, uint32_t field = 0) const { return AV_RB32(p + static_cast<size_t>(i) * width + 4 * field); }
};

struct Stts {
  uint32_t count;
  uint32_t delta;
};

// One track's box and tables, read from the original moov.
struct Track {
  Box trak, stbl;
  int id = 0;
  bool video = false;
  bool audio = false;
  bool h264 = false;
  bool codecKnown = false;
  uint32_t timescale = 0;
  int64_t timeOffset = 0;  // the media time of presentation time 0, in the track's ticks
  bool plainEdits = true;
  Table stts{nullptr, 0, 8};
  Table ctts{nullptr, 0, 8};
  bool hasCtts = false;
  uint32_t cttsVersion = 0;
  Table stsc{nullptr, 0, 12};
  Table sizes;
  Table chunks;
  bool co64 = false;
  Table stss;
  bool hasStss = false;
  bool other = false;  // a table the view does not reproduce (dependencies, groups, encryption)
  int descriptions = 0;
  uint32_t count = 0;
  uint32_t largestDelta = 0;
  uint32_t smallestDelta = UINT32_MAX;
  int64_t duration = 0;
  int32_t largestOffset = 0;
  int32_t smallestOffset = 0;
  bool inFile = true;     // no sample ends past the end of the file
  int64_t shift = 0;      // what the demuxer adds to composition offsets
  // The sizes of the samples before every kSumEvery-th, so that the stand-ins' sums read at most
  // two blocks of the size table instead of all of it.
  std::vector<uint64_t> sizeSums;

  // The entries, with the widths of their tables written out: these are read per sample.
  uint32_t count_of(uint32_t i) const { return AV_RB32(stts.p + 8 * static_cast<size_t>(i)); }
  uint32_t delta(uint32_t i) const { return AV_RB32(stts.p + 8 * static_cast<size_t>(i) + 4); }
  uint32_t size(uint32_t s) const { return AV_RB32(sizes.p + 4 * static_cast<size_t>(s)); }
  uint64_t chunk(uint32_t c) const {
    return co64 ? AV_RB64(chunks.p + 8 * static_cast<size_t>(c)) : AV_RB32(chunks.p + 4 * static_cast<size_t>(c));
  }
  uint32_t offset_count(uint32_t i) const { return AV_RB32(ctts.p + 8 * static_cast<size_t>(i)); }
  int32_t offset(uint32_t i) const { return static_cast<int32_t>(AV_RB32(ctts.p + 8 * static_cast<size_t>(i) + 4)); }
  uint32_t first_chunk(uint32_t i) const { return AV_RB32(stsc.p + 12 * static_cast<size_t>(i)); }
  uint32_t per_chunk(uint32_t i) const { return AV_RB32(stsc.p + 12 * static_cast<size_t>(i) + 4); }
};

// A full box's entry count and entries of `width` bytes; false where they do not fit.
bool table_of(const uint8_t *data, const Box &box, size_t skip, Table &table) {
  if (box.end - box.payload < 8 + skip) return false;
  table.n = AV_RB32(data + box.payload + 4 + skip);
  table.p = data + box.payload + 8 + skip;
  return static_cast<uint64_t>(table.n) * table.width <= box.end - box.payload - 8 - skip;
}

bool read_stbl(const uint8_t *data, Track &t) {
  bool sizes = false, chunks = false, times = false, blocks = false;
  Box box;
  for (size_t pos = t.stbl.payload; pos < t.stbl.end; pos = box.end) {
    if (!read_box(data, pos, t.stbl.end, box)) return false;
    switch (box.type) {
      case box_type("stsd"):
        if (box.end - box.payload < 16) return false;
        t.descriptions = static_cast<int>(AV_RB32(data + box.payload + 4));
        switch (AV_RB32(data + box.payload + 12)) {
          case box_type("avc1"):
          case box_type("avc3"):
            t.h264 = true;
            t.codecKnown = t.video;
            break;
          case box_type("hvc1"):
          case box_type("hev1"):
            t.codecKnown = t.video;
            break;
          case box_type("mp4a"):
            t.codecKnown = t.audio;
            break;
        }
        break;
      case box_type("stts"):
        if (times || !table_of(data, box, 0, t.stts)) return false;
        times = true;
        break;
      case box_type("ctts"):
        if (t.hasCtts || !table_of(data, box, 0, t.ctts)) return false;
        t.hasCtts = true;
        t.cttsVersion = data[box.payload];
        break;
      case box_type("stsc"):
        if (blocks || !table_of(data, box, 0, t.stsc)) return false;
        blocks = true;
        break;
      case box_type("stsz"):
        // A size for all samples (uncompressed audio) is not read here.
        if (sizes || box.end - box.payload < 12 || AV_RB32(data + box.payload + 4) != 0) return false;
        if (!table_of(data, box, 4, t.sizes)) return false;
        sizes = true;
        t.count = t.sizes.n;
        break;
      case box_type("stco"):
      case box_type("co64"):
        t.co64 = box.type == box_type("co64");
        t.chunks.width = t.co64 ? 8 : 4;
        if (chunks || !table_of(data, box, 0, t.chunks)) return false;
        chunks = true;
        break;
      case box_type("stss"):
        if (t.hasStss || !table_of(data, box, 0, t.stss)) return false;
        t.hasStss = true;
        break;
      case box_type("sbgp"):
      case box_type("sgpd"): {
        // The demuxer reads random-access and sync groups; others (AAC's roll groups) it skips.
        const uint32_t grouping = box.end - box.payload >= 8 ? AV_RB32(data + box.payload + 4) : 0;
        if (grouping == box_type("rap ") || grouping == box_type("sync")) t.other = true;
        break;
      }
      case box_type("stz2"):
      case box_type("sdtp"):
      case box_type("stps"):
      case box_type("cslg"):
      case box_type("saiz"):
      case box_type("saio"):
      case box_type("senc"):
      case box_type("subs"):
        t.other = true;
        break;
    }
  }
  return sizes && chunks && times && blocks;
}

bool read_track(const uint8_t *data, uint32_t movieTimescale, Track &t) {
  Box tkhd, edts, mdia, mdhd, hdlr, minf;
  if (!find_child(data, t.trak.payload, t.trak.end, box_type("tkhd"), tkhd) || tkhd.end - tkhd.payload < 24) return false;
  const int tkhdVersion = data[tkhd.payload];
  if (tkhd.end - tkhd.payload < static_cast<size_t>(tkhdVersion == 1 ? 24 : 16)) return false;
  t.id = static_cast<int>(AV_RB32(data + tkhd.payload + (tkhdVersion == 1 ? 20 : 12)));
  if (!find_child(data, t.trak.payload, t.trak.end, box_type("mdia"), mdia)) return false;
  if (!find_child(data, mdia.payload, mdia.end, box_type("mdhd"), mdhd) || mdhd.end - mdhd.payload < 24) return false;
  t.timescale = AV_RB32(data + mdhd.payload + (data[mdhd.payload] == 1 ? 20 : 12));
  if (!find_child(data, mdia.payload, mdia.end, box_type("hdlr"), hdlr) || hdlr.end - hdlr.payload < 12) return false;
  t.video = AV_RB32(data + hdlr.payload + 8) == box_type("vide");
  t.audio = AV_RB32(data + hdlr.payload + 8) == box_type("soun");
  if (!find_child(data, mdia.payload, mdia.end, box_type("minf"), minf)) return false;
  if (!find_child(data, minf.payload, minf.end, box_type("stbl"), t.stbl)) return false;

  if (find_child(data, t.trak.payload, t.trak.end, box_type("edts"), edts)) {
    Box elst;
    Table edits;
    if (!find_child(data, edts.payload, edts.end, box_type("elst"), elst)) return false;
    const bool wide = data[elst.payload] == 1;
    edits.width = wide ? 20 : 12;
    if (!table_of(data, elst, 0, edits)) return false;
    int64_t empty = 0;
    bool media = false;
    for (uint32_t i = 0; i < edits.n; i++) {
      const uint8_t *e = edits.p + static_cast<size_t>(edits.width) * i;
      const int64_t duration = wide ? static_cast<int64_t>(AV_RB64(e)) : AV_RB32(e);
      const int64_t time = wide ? static_cast<int64_t>(AV_RB64(e + 8)) : static_cast<int32_t>(AV_RB32(e + 4));
      if (AV_RB32(e + (wide ? 16 : 8)) != 0x10000 || duration < 0) t.plainEdits = false;
      if (i == 0 && time == -1 && edits.n > 1) {
        empty = duration;
      } else if (!media && time >= 0) {
        media = true;
        t.timeOffset = time;
      } else {
        t.plainEdits = false;
      }
    }
    if (movieTimescale > 0 && t.timescale > 0) t.timeOffset -= av_rescale(empty, t.timescale, movieTimescale);
  }
  return read_stbl(data, t);
}

// Whether the demuxer reads the tables as written: no entry it skips, corrects or drops.
bool tables_plain(Track &t, int64_t fileSize) {
  if (t.descriptions != 1 || t.other || !t.plainEdits || t.timescale == 0 || t.count == 0 || t.stts.n == 0) return false;
  uint64_t timed = 0;
  for (uint32_t i = 0; i < t.stts.n; i++) {
    const uint32_t count = t.count_of(i), delta = t.delta(i);
    if (count == 0 || delta > kLargestDelta) return false;
    timed += count;
    t.duration += static_cast<int64_t>(count) * delta;
    t.largestDelta = std::max(t.largestDelta, delta);
    t.smallestDelta = std::min(t.smallestDelta, delta);
  }
  if (timed != t.count) return false;
  if (t.hasCtts) {
    // The shift the demuxer adds so that no composition offset is negative; it drops the table
    // for an offset too far from zero. Neither counts the last two entries. One pass without
    // branches: the extremes of the entries, judged after it.
    const uint32_t body = t.ctts.n > 2 ? t.ctts.n - 2 : 0;
    uint64_t offsets = 0;
    int32_t fewest = INT32_MAX, lowest = 0, highest = 0;
    const auto take = [&](uint32_t i) {
      const int32_t count = static_cast<int32_t>(t.offset_count(i));
      const int32_t offset = t.offset(i);
      fewest = std::min(fewest, count);
      offsets += static_cast<uint32_t>(count);
      lowest = std::min(lowest, offset);
      highest = std::max(highest, offset);
    };
    for (uint32_t i = 0; i < body; i++) take(i);
    if (lowest < -kLargestOffset || highest > kLargestOffset) return false;
    t.shift = -static_cast<int64_t>(lowest);
    for (uint32_t i = body; i < t.ctts.n; i++) take(i);
    if (fewest <= 0 || offsets != t.count) return false;
    t.largestOffset = highest;
    t.smallestOffset = lowest;
  }
  if (t.stsc.n == 0 || t.first_chunk(0) != 1) return false;
  for (uint32_t i = 0; i < t.stsc.n; i++) {
    if (t.per_chunk(i) == 0 || t.stsc.at(i, 2) != 1 || t.first_chunk(i) > t.chunks.n) return false;
    if (i > 0 && t.first_chunk(i) <= t.first_chunk(i - 1)) return false;
  }
  if (t.hasStss) {
    if (t.stss.n == 0 || t.stss.at(0) == 0 || t.stss.at(0) > t.count) return false;
    for (uint32_t i = 1; i < t.stss.n; i++)
      if (t.stss.at(i) <= t.stss.at(i - 1) || t.stss.at(i) > t.count) return false;
  }
  // The sums of sizes at the checkpoints, and the largest sample.
  t.sizeSums.assign(t.count / kSumEvery + 1, 0);
  uint32_t largest = 0;
  for (uint32_t b = 1; b < t.sizeSums.size(); b++)
    t.sizeSums[b] = t.sizeSums[b - 1] + sum_max_be32(t.sizes.p + 4 * static_cast<size_t>(b - 1) * kSumEvery, kSumEvery, largest);
  const uint32_t rest = t.count % kSumEvery;
  sum_max_be32(t.sizes.p + 4 * static_cast<size_t>(t.count - rest), rest, largest);
  // Every sample in a chunk, as the demuxer counts them.
  uint64_t chunked = 0;
  uint32_t mostPerChunk = 0;
  for (uint32_t b = 0; b < t.stsc.n; b++) {
    const uint32_t last = b + 1 < t.stsc.n ? t.first_chunk(b + 1) - 1 : t.chunks.n;
    chunked += static_cast<uint64_t>(last - (t.first_chunk(b) - 1)) * t.per_chunk(b);
    mostPerChunk = std::max(mostPerChunk, t.per_chunk(b));
    if (chunked > t.count) return false;
  }
  if (chunked != t.count) return false;
  // A chunk that starts this far before the end of the file ends in it, whatever its samples'
  // sizes (with the index at the end, every chunk): only those after are summed.
  const uint64_t room = static_cast<uint64_t>(mostPerChunk) * largest;
  const uint64_t safe = room < static_cast<uint64_t>(fileSize) ? static_cast<uint64_t>(fileSize) - room : 0;
  uint64_t latest = 0;
  if (t.co64) {
    for (uint32_t c = 0; c < t.chunks.n; c++) latest = std::max<uint64_t>(latest, AV_RB64(t.chunks.p + 8 * static_cast<size_t>(c)));
  } else {
    uint32_t latest32 = 0;
    for (uint32_t c = 0; c < t.chunks.n; c++) latest32 = std::max(latest32, AV_RB32(t.chunks.p + 4 * static_cast<size_t>(c)));
    latest = latest32;
  }
  if (latest <= safe) return true;
  chunked = 0;
  for (uint32_t b = 0; b < t.stsc.n; b++) {
    const uint32_t first = t.first_chunk(b) - 1;
    const uint32_t last = b + 1 < t.stsc.n ? t.first_chunk(b + 1) - 1 : t.chunks.n;
    const uint32_t samples = t.per_chunk(b);
    for (uint32_t c = first; c < last; c++) {
      const uint64_t offset = t.chunk(c);
      if (offset <= safe) continue;
      const uint64_t bytes = sum_be32(t.sizes.p + 4 * (chunked + static_cast<uint64_t>(c - first) * samples), samples);
      if (offset > static_cast<uint64_t>(fileSize) || bytes > static_cast<uint64_t>(fileSize) - offset) t.inFile = false;
    }
    chunked += static_cast<uint64_t>(last - first) * samples;
  }
  return true;
}

// The sum of the sizes of the samples before `sample`.
uint64_t sizes_before(const Track &t, uint32_t sample) {
  const uint32_t block = sample / kSumEvery;
  return t.sizeSums[block] + sum_be32(t.sizes.p + 4 * static_cast<size_t>(block) * kSumEvery, sample - block * kSumEvery);
}

// The farthest sample `end` in (from, stop] whose samples from `from` on sum to at most `limit`,
// or from + 1 where the first alone is larger; with that sum.
uint32_t farthest_within(const Track &t, uint32_t from, uint32_t stop, uint64_t limit, uint64_t &sum) {
  const uint64_t before = sizes_before(t, from);
  // Whole blocks while they fit, then sample by sample.
  uint32_t block = from / kSumEvery + 1;
  while (block < t.sizeSums.size() && block * kSumEvery <= stop && t.sizeSums[block] - before <= limit) block++;
  uint32_t end = std::max(from, (block - 1) * kSumEvery);
  sum = end > from ? t.sizeSums[block - 1] - before : 0;
  for (; end < stop && sum + t.size(end) <= limit; end++) sum += t.size(end);
  if (end == from) sum = t.size(end++);
  return end;
}

// The samples of a track in order, with what the demuxer's index takes from the tables; moves
// forward one sample at a time or skips ahead.
class Samples {
 public:
  explicit Samples(const Track &t) : t_(t) { start_chunk(); }
  uint32_t index() const { return index_; }
  int64_t dts() const { return dts_; }
  uint64_t pos() const { return pos_; }
  uint32_t size() const { return t_.size(index_); }
  uint32_t duration() const { return t_.delta(stts_); }
  int32_t offset() const { return t_.hasCtts ? t_.offset(ctts_) : 0; }
  bool key() const { return !t_.hasStss || (stss_ < t_.stss.n && index_ + 1 == t_.stss.at(stss_)); }

  void next() {
    if (t_.hasStss && key()) stss_++;
    dts_ += duration();
    pos_ += size();
    index_++;
    if (++inStts_ == t_.count_of(stts_) && stts_ + 1 < t_.stts.n) {
      stts_++;
      inStts_ = 0;
    }
    if (t_.hasCtts && ++inCtts_ == t_.offset_count(ctts_) && ctts_ + 1 < t_.ctts.n) {
      ctts_++;
      inCtts_ = 0;
    }
    if (index_ - chunkFirst_ >= t_.per_chunk(block_) && chunk_ + 1 < t_.chunks.n) {
      chunkFirst_ = index_;
      chunk_++;
      start_chunk();
    }
  }

  // To sample `target`, at or after this one and at most the count.
  void skip_to(uint32_t target) {
    const uint32_t from = index_;
    while (index_ < target) {
      const uint32_t step = std::min(target - index_, t_.count_of(stts_) - inStts_);
      if (step == 0) break;
      dts_ += static_cast<int64_t>(step) * duration();
      index_ += step;
      inStts_ += step;
      if (inStts_ == t_.count_of(stts_) && stts_ + 1 < t_.stts.n) {
        stts_++;
        inStts_ = 0;
      }
    }
    index_ = target;
    if (t_.hasCtts) {
      // Whole entries first, then into the one the target falls in.
      uint64_t at = static_cast<uint64_t>(inCtts_) + (target - from);
      while (ctts_ + 1 < t_.ctts.n && at >= t_.offset_count(ctts_)) {
        at -= t_.offset_count(ctts_);
        ctts_++;
      }
      inCtts_ = static_cast<uint32_t>(std::min<uint64_t>(at, t_.offset_count(ctts_)));
    }
    while (t_.hasStss && stss_ < t_.stss.n && t_.stss.at(stss_) < target + 1) stss_++;
    while (target - chunkFirst_ >= t_.per_chunk(block_) && chunk_ + 1 < t_.chunks.n) {
      // Whole chunks of this run at once: it ends before the next entry's first chunk.
      const uint32_t perChunk = t_.per_chunk(block_);
      const uint32_t runEnd = block_ + 1 < t_.stsc.n ? t_.first_chunk(block_ + 1) - 1 : t_.chunks.n;
      const uint32_t chunks = std::min({(target - chunkFirst_) / perChunk, runEnd - 1 - chunk_, t_.chunks.n - 1 - chunk_});
      if (chunks == 0) {
        chunkFirst_ += perChunk;
        chunk_++;
      } else {
        chunkFirst_ += chunks * perChunk;
        chunk_ += chunks;
      }
      start_chunk();
    }
    pos_ = t_.chunk(chunk_);
    for (uint32_t i = chunkFirst_; i < target; i++) pos_ += t_.size(i);
  }

 private:
  void start_chunk() {
    while (block_ + 1 < t_.stsc.n && chunk_ + 1 == t_.first_chunk(block_ + 1)) block_++;
    pos_ = t_.chunk(chunk_);
  }

  const Track &t_;
  uint32_t index_ = 0;
  int64_t dts_ = 0;
  uint64_t pos_ = 0;
  uint32_t stts_ = 0, ctts_ = 0, stss_ = 0, block_ = 0, chunk_ = 0;
  uint32_t inStts_ = 0, inCtts_ = 0, chunkFirst_ = 0;
};

// Decoding times of sample numbers taken in increasing order.
class Clock {
 public:
  explicit Clock(const Track &t) : t_(t) {}
  int64_t dts_of(uint32_t sample) {
    while (sample - first_ >= t_.count_of(entry_) && entry_ + 1 < t_.stts.n) {
      dts_ += static_cast<int64_t>(t_.count_of(entry_)) * t_.delta(entry_);
      first_ += t_.count_of(entry_);
      entry_++;
    }
    return dts_ + static_cast<int64_t>(sample - first_) * t_.delta(entry_);
  }
  // The first sample at or after `ticks`, or the count.
  uint32_t first_at(int64_t ticks) {
    while (entry_ + 1 < t_.stts.n && dts_ + static_cast<int64_t>(t_.count_of(entry_)) * t_.delta(entry_) <= ticks) dts_of(first_ + t_.count_of(entry_));
    if (ticks <= dts_) return first_;
    const int64_t n = (ticks - dts_ + t_.delta(entry_) - 1) / std::max<uint32_t>(t_.delta(entry_), 1);
    return static_cast<uint32_t>(std::min<int64_t>(first_ + n, t_.count));
  }

 private:
  const Track &t_;
  uint32_t entry_ = 0, first_ = 0;
  int64_t dts_ = 0;
};

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? INT64_MIN : INT64_MAX) : r;
}

int64_t ticks_of_ms(const Track &t, int64_t ms) { return av_rescale(ms, t.timescale, 1000) + t.timeOffset; }
int64_t ms_of(const Track &t, int64_t dts) { return av_rescale(dts - t.timeOffset, 1000, t.timescale); }

// The view's tables of one track.
struct NewTables {
  std::vector<Stts> stts;
  std::vector<CttsEntry> ctts;
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> stss;

  void add(uint64_t pos, uint64_t size, uint64_t duration, int32_t offset, bool key, bool hasStss) {
    sizes.push_back(static_cast<uint32_t>(size));
    offsets.push_back(pos);
    const uint32_t delta = static_cast<uint32_t>(duration);
    if (!stts.empty() && stts.back().delta == delta)
      stts.back().count++;
    else
      stts.push_back({1, delta});
    if (!ctts.empty() && ctts.back().offset == offset)
      ctts.back().count++;
    else
      ctts.push_back({1, offset});
    if (key && hasStss) stss.push_back(static_cast<uint32_t>(sizes.size()));
  }
};

// The time-to-sample and composition entries of the original moov, and of the view's.
struct WholeTiming {
  const Track &t;
  uint32_t entries() const { return t.stts.n; }
  uint32_t count(uint32_t i) const { return t.count_of(i); }
  uint32_t delta(uint32_t i) const { return t.delta(i); }
  uint32_t offsets() const { return t.ctts.n; }
  uint32_t offset_count(uint32_t i) const { return t.offset_count(i); }
  int32_t offset(uint32_t i) const { return t.offset(i); }
};
struct ViewTiming {
  const Track &t;
  const NewTables &n;
  uint32_t entries() const { return static_cast<uint32_t>(n.stts.size()); }
  uint32_t count(uint32_t i) const { return n.stts[i].count; }
  uint32_t delta(uint32_t i) const { return n.stts[i].delta; }
  uint32_t offsets() const { return static_cast<uint32_t>(n.ctts.size()); }
  uint32_t offset_count(uint32_t i) const { return static_cast<uint32_t>(n.ctts[i].count); }
  int32_t offset(uint32_t i) const { return n.ctts[i].offset; }
};

// Gives `visit` the presentation time of each of the first `frames` samples in decoding order, run
// by run of both tables, until it returns false.
template <typename Timing, typename Visit>
void each_presentation_time(const Timing &m, int64_t frames, Visit visit) {
  int64_t dts = 0;
  uint32_t si = 0;
  uint32_t sttsLeft = m.count(0);
  uint32_t delta = m.delta(0);
  int64_t left = frames;
  const uint32_t offsets = m.offsets(), entries = m.entries();
  for (uint32_t ci = 0; ci < offsets && left > 0; ci++) {
    const int64_t offset = m.offset(ci);
    const uint32_t run = static_cast<uint32_t>(std::min<int64_t>(m.offset_count(ci), left));
    left -= run;
    for (uint32_t n = 0; n < run; n++) {
      if (!visit(dts + offset)) return;
      dts += delta;
      if (--sttsLeft == 0 && si + 1 < entries) {
        si++;
        sttsLeft = m.count(si);
        delta = m.delta(si);
      }
    }
  }
}

// The reorder delay as the demuxer estimates it: each presentation time is sorted into the last
// seventeen, and the delay is the most places one moves back. Here those seventeen are slots, by
// the sample's number, of a ring of 32 (a mask rather than a wrap), and the larger ones are moved
// up rather than swapped: the same order, the same count.
template <typename Timing>
uint32_t sorted_delay(const Timing &m, int64_t frames) {
  constexpr uint32_t kRing = 32;
  static_assert(kRing > kMaxReorderDelay);
  int64_t ring[kRing];
  std::fill(ring, ring + kRing, INT64_MIN);
  uint32_t sample = 0;
  uint32_t delay = 0;
  each_presentation_time(m, frames, [&](int64_t pts) {
    uint32_t j = sample++;
    uint32_t swaps = 0;
    for (; swaps < kMaxReorderDelay; swaps++) {
      const int64_t before = ring[(j - 1) & (kRing - 1)];
      if (pts >= before) break;
      ring[j & (kRing - 1)] = before;
      j--;
    }
    ring[j & (kRing - 1)] = pts;
    delay = std::max(delay, swaps);
    return true;
  });
  return delay;
}

// What the demuxer derives from the time-to-sample and composition tables of a whole track.
template <typename Timing>
TrackFacts facts_of(const Timing &m) {
  const Track &t = m.t;
  TrackFacts f;
  f.trackId = t.id;
  f.video = t.video;
  int64_t duration = 0;
  for (uint32_t i = 0; i < m.entries(); i++) {
    duration += static_cast<int64_t>(m.delta(i)) * m.count(i);
    f.frames += m.count(i);
  }
  if (!t.video) return f;
  if (duration > 0 && f.frames > 0)
    av_reduce(&f.avgFrameRate.num, &f.avgFrameRate.den, t.timescale * f.frames, duration, INT_MAX);
  f.rateFromDurations = m.entries() == 1 || (m.entries() == 2 && m.count(1) == 1);
  if (f.rateFromDurations) av_reduce(&f.rFrameRate.num, &f.rFrameRate.den, t.timescale, m.delta(0), INT_MAX);
  if (!t.h264 || !t.hasCtts) return f;
  // The delay is the number of the sixteen presentation times before a sample that are later
  // (sorted_delay, above). Only the last `reach` of them can be: further back, the decoding times
  // alone lie farther apart than the composition offsets (the view's samples last at least as
  // long as the shortest of the track, and their offsets are the track's). Counted without
  // branches, which a B-frame pattern would mispredict; run by run of both tables. Where the
  // offsets span more than sixteen of the shortest durations (or a duration is zero), a sample
  // further back can still be later, and the demuxer counts it: its sort, then.
  const int64_t spread = static_cast<int64_t>(t.largestOffset) - t.smallestOffset;
  uint32_t reach = 0;
  if (spread > 0) {
    if (t.smallestDelta == 0 || (spread - 1) / t.smallestDelta > kMaxReorderDelay) {
      f.videoDelay = static_cast<int>(sorted_delay(m, f.frames));
      return f;
    }
    reach = static_cast<uint32_t>((spread - 1) / t.smallestDelta);
  }
  constexpr uint32_t kRecent = 16;
  static_assert(kRecent >= kMaxReorderDelay && (kRecent & (kRecent - 1)) == 0);
  int64_t recent[kRecent];
  std::fill(recent, recent + kRecent, INT64_MIN);
  uint32_t sample = 0;
  uint32_t delay = 0;
  // Once it reaches `reach` the delay can grow no more.
  each_presentation_time(m, f.frames, [&](int64_t pts) {
    uint32_t later = 0;
    for (uint32_t k = 1; k <= reach; k++) later += recent[(sample - k) & (kRecent - 1)] > pts;
    recent[sample++ & (kRecent - 1)] = pts;
    delay = std::max(delay, later);
    return delay < reach;
  });
  f.videoDelay = static_cast<int>(delay);
  return f;
}

// The samples the view keeps of a track: [0, head) and [from, to); the rest stand in long samples.
struct Kept {
  uint32_t head = 0, from = 0, to = 0;
};

// How far back of the window a cut may seek: up to six seeks, each twice as far back as the one
// before, the first by twice the reorder delay and a tenth of a second (and the lead of
// transcoded audio); then to the keyframe before.
int64_t seek_back_ms(const Track &t) {
  const int64_t frameMs = av_rescale(t.duration, 1000, static_cast<int64_t>(t.timescale) * t.count);
  const int64_t offsetMs = av_rescale(static_cast<int64_t>(t.largestOffset) - t.smallestOffset, 1000, t.timescale);
  const int64_t reorderMs = std::max(offsetMs, kMaxReorderDelay * frameMs);
  return 32 * (2 * reorderMs + 1100) + 5000;
}

// What the cut reads past the keyframe that closes its window: what the source stores near it.
int64_t after_ticks(const Track &t, const ViewLimits &limits) {
  return av_rescale(limits.marginMs >= 0 ? limits.marginMs : kAudioMarginMs, t.timescale, 1000);
}

// Keyframes (every sample, without a sync table) around [fromMs, toMs].
Kept plan_keyframes(const Track &t, int64_t fromMs, int64_t toMs, const ViewLimits &limits) {
  Kept k{0, 0, t.count};
  Clock clock(t);
  k.head = std::max(limits.headSamples, clock.first_at(ticks_of_ms(t, limits.headMs)));
  const int64_t fromTicks = ticks_of_ms(t, fromMs), toTicks = ticks_of_ms(t, toMs);
  Clock keys(t);
  if (t.hasStss) {
    int after = 0;
    for (uint32_t i = 0; i < t.stss.n; i++) {
      const uint32_t sample = t.stss.at(i) - 1;
      const int64_t dts = keys.dts_of(sample);
      if (dts <= fromTicks) k.from = sample;
      // The window closes before a keyframe after the one it opens on, which the cut reads.
      if (dts >= toTicks && ++after == 3) {
        k.to = std::min(t.count, keys.first_at(dts + after_ticks(t, limits)));
        break;
      }
    }
  } else {
    const uint32_t first = keys.first_at(fromTicks + 1);
    k.from = first > 0 ? first - 1 : 0;
    k.to = keys.first_at(toTicks + after_ticks(t, limits));
  }
  k.head = std::min(k.head, t.count);
  k.from = std::max(k.from, k.head);
  k.to = std::max(k.to, k.from);
  return k;
}

NewTables shorten(const Track &t, const Kept &k, uint64_t &firstStandIn) {
  NewTables out;
  const uint32_t longest = static_cast<uint32_t>(std::max<uint64_t>(1, kLongestStandIn / std::max<uint32_t>(t.largestDelta, 1)));
  Samples s(t);
  auto keep = [&](uint32_t end) {
    for (; s.index() < end; s.next()) out.add(s.pos(), s.size(), s.duration(), s.offset(), s.key(), t.hasStss);
  };
  auto stand_in = [&](uint32_t end) {
    while (s.index() < end) {
      const uint64_t pos = s.pos();
      firstStandIn = std::min(firstStandIn, pos);
      const int64_t dts = s.dts();
      const int32_t offset = s.offset();
      uint64_t size = 0;
      const uint32_t stop = s.index() + std::min(end - s.index(), longest);
      // One sample larger than the limit stands for itself.
      const uint32_t i = farthest_within(t, s.index(), stop, kLargestStandIn, size);
      // The last one ends with the track: nothing after it to find.
      if (i == t.count) {
        out.add(pos, size, static_cast<uint64_t>(t.duration - dts), offset, false, t.hasStss);
        break;
      }
      s.skip_to(i);
      out.add(pos, size, static_cast<uint64_t>(s.dts() - dts), offset, false, t.hasStss);
    }
  };
  keep(k.head);
  stand_in(k.from);
  keep(k.to);
  stand_in(t.count);
  return out;
}

// The shift the demuxer adds to composition offsets (so that none is negative), or false where
// it drops the table: both ignore the last two entries, where encoders get offsets wrong.
template <typename Timing>
bool shift_of(const Timing &m, int64_t &shift) {
  shift = 0;
  for (uint32_t i = 0; i + 2 < m.offsets(); i++) {
    const int64_t offset = m.offset(i);
    if (offset < -kLargestOffset || offset > kLargestOffset) return false;
    shift = std::max(shift, -offset);
  }
  return true;
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t> &out) : out_(out) {}
  size_t begin(uint32_t type) {
    const size_t at = out_.size();
    u32(0);
    u32(type);
    return at;
  }
  void end(size_t at) { AV_WB32(out_.data() + at, static_cast<uint32_t>(out_.size() - at)); }
  void u32(uint32_t v) {
    // Byte by byte: GCC 12 takes a four-byte insert into the cleared vector for an overflow.
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void copy(const uint8_t *data, const Box &box) { out_.insert(out_.end(), data + box.begin, data + box.end); }

 private:
  std::vector<uint8_t> &out_;
};

void write_stbl(const uint8_t *data, const Track &t, const NewTables &n, Writer &w) {
  const size_t stbl = w.begin(box_type("stbl"));
  Box box;
  for (size_t pos = t.stbl.payload; pos < t.stbl.end; pos = box.end) {
    read_box(data, pos, t.stbl.end, box);
    size_t at = 0;
    switch (box.type) {
      case box_type("stts"):
        at = w.begin(box.type);
        w.u32(0);
        w.u32(static_cast<uint32_t>(n.stts.size()));
        for (const Stts &e : n.stts) {
          w.u32(e.count);
          w.u32(e.delta);
        }
        break;
      case box_type("ctts"):
        at = w.begin(box.type);
        w.u32(t.cttsVersion << 24);
        w.u32(static_cast<uint32_t>(n.ctts.size()));
        for (const CttsEntry &e : n.ctts) {
          w.u32(static_cast<uint32_t>(e.count));
          w.u32(static_cast<uint32_t>(e.offset));
        }
        break;
      case box_type("stsc"):
        at = w.begin(box.type);
        w.u32(0);
        w.u32(1);
        w.u32(1);
        w.u32(1);
        w.u32(1);
        break;
      case box_type("stsz"):
        at = w.begin(box.type);
        w.u32(0);
        w.u32(0);
        w.u32(static_cast<uint32_t>(n.sizes.size()));
        for (uint32_t s : n.sizes) w.u32(s);
        break;
      case box_type("stco"):
      case box_type("co64"):
        at = w.begin(box.type);
        w.u32(0);
        w.u32(static_cast<uint32_t>(n.offsets.size()));
        for (uint64_t o : n.offsets) t.co64 ? w.u64(o) : w.u32(static_cast<uint32_t>(o));
        break;
      case box_type("stss"):
        at = w.begin(box.type);
        w.u32(0);
        w.u32(static_cast<uint32_t>(n.stss.size()));
        for (uint32_t s : n.stss) w.u32(s);
        break;
      default:
        w.copy(data, box);
        continue;
    }
    w.end(at);
  }
  w.end(stbl);
}

// Copies the boxes of [begin, end) with the path to `t`'s stbl rewritten; false where a box
// after the ones the track was read from is damaged.
bool write_path(const uint8_t *data, size_t begin, size_t end, const Track &t, const NewTables &n, Writer &w) {
  Box box;
  for (size_t pos = begin; pos < end; pos = box.end) {
    if (!read_box(data, pos, end, box)) return false;
    if (box.begin == t.stbl.begin) {
      write_stbl(data, t, n, w);
    } else if (box.begin < t.stbl.begin && t.stbl.end <= box.end &&
               (box.type == box_type("mdia") || box.type == box_type("minf"))) {
      const size_t at = w.begin(box.type);
      if (!write_path(data, box.payload, box.end, t, n, w)) return false;
      w.end(at);
    } else {
      w.copy(data, box);
    }
  }
  return true;
}

}  // namespace

bool make_mp4_view(const uint8_t *data, size_t size, int64_t moovStart, int64_t fileSize, KeptSpan window,
                   Mp4View &view, const ViewLimits &limits) {
  Box moov;
  if (!read_box(data, 0, size, moov) || moov.type != box_type("moov") || moov.end != size || size > UINT32_MAX)
    return false;
  Box mvhd;
  if (!find_child(data, moov.payload, moov.end, box_type("mvhd"), mvhd) || mvhd.end - mvhd.payload < 24) return false;
  const uint32_t movieTimescale = AV_RB32(data + mvhd.payload + (data[mvhd.payload] == 1 ? 20 : 12));

  std::vector<Track> tracks;
  Box box;
  for (size_t pos = moov.payload; pos < moov.end; pos = box.end) {
    if (!read_box(data, pos, moov.end, box)) return false;
    if (box.type == box_type("mvex")) return false;
    if (box.type != box_type("trak")) continue;
    Track t;
    t.trak = box;
    if (!read_track(data, movieTimescale, t)) return false;
    for (const Track &other : tracks)
      if (other.id == t.id) return false;
    tracks.push_back(t);
  }

  // Video first: the seek lands on its keyframes, and the audio is read from their time.
  std::vector<Kept> kept(tracks.size());
  std::vector<bool> shortened(tracks.size(), false);
  int64_t videoFromMs = INT64_MAX, videoToMs = INT64_MIN;
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < tracks.size(); i++) {
      Track &t = tracks[i];
      if (t.video != (round == 0) || (!t.video && !t.audio)) continue;
      const bool fits = t.codecKnown && t.count >= limits.fewSamples && tables_plain(t, fileSize);
      // A video the view leaves whole may land a seek anywhere.
      if (t.video && !fits) return false;
      if (!fits) continue;
      Kept &k = kept[i];
      if (t.video) {
        const int64_t backMs = limits.marginMs >= 0 ? limits.marginMs : seek_back_ms(t);
        k = plan_keyframes(t, saturating_sub(window.fromMs, backMs), window.toMs, limits);
        Clock clock(t);
        videoFromMs = std::min(videoFromMs, ms_of(t, clock.dts_of(k.from)));
        videoToMs = std::max(videoToMs, ms_of(t, clock.dts_of(std::min(k.to, t.count - 1))));
      } else {
        const int64_t marginMs = limits.marginMs >= 0 ? limits.marginMs : kAudioMarginMs;
        const int64_t fromMs = videoFromMs != INT64_MAX ? videoFromMs : saturating_sub(window.fromMs, marginMs);
        const int64_t toMs = std::max(videoToMs, window.toMs);
        k = plan_keyframes(t, saturating_sub(fromMs, marginMs), saturating_sub(toMs, -marginMs), limits);
      }
      shortened[i] = k.head < k.from || k.to < t.count;
    }
  }

  std::vector<uint8_t> &out = view.moov;
  out.clear();
  Writer w(out);
  const size_t moovAt = w.begin(box_type("moov"));
  view.original.clear();
  view.shortened.clear();
  view.firstStandIn = INT64_MAX;
  size_t next = 0;
  for (size_t pos = moov.payload; pos < moov.end; pos = box.end) {
    read_box(data, pos, moov.end, box);
    const size_t i = next;
    const bool isTrack = i < tracks.size() && tracks[i].trak.begin == box.begin;
    if (isTrack) next++;
    if (!isTrack || !shortened[i]) {
      w.copy(data, box);
      continue;
    }
    const Track &t = tracks[i];
    // Samples past the end of the file: the source was cut short, which the cut judges from the
    // whole index.
    if (!t.inFile) return false;
    uint64_t firstStandIn = UINT64_MAX;
    const NewTables n = shorten(t, kept[i], firstStandIn);
    view.firstStandIn = std::min(view.firstStandIn, static_cast<int64_t>(std::min<uint64_t>(firstStandIn, INT64_MAX)));
    int64_t shift = 0;
    if (t.hasCtts && (!shift_of(ViewTiming{t, n}, shift) || shift != t.shift)) return false;
    view.original.push_back(facts_of(WholeTiming{t}));
    view.shortened.push_back(facts_of(ViewTiming{t, n}));
    const size_t at = w.begin(box_type("trak"));
    if (!write_path(data, box.payload, box.end, t, n, w)) return false;
    w.end(at);
  }
  if (view.original.empty() || out.size() + 8 > size) return false;
  // The rest of the box is a free box, whose bytes the view serves as zeros.
  w.u32(static_cast<uint32_t>(size - out.size()));
  w.u32(box_type("free"));
  AV_WB32(out.data() + moovAt, static_cast<uint32_t>(size));
  view.moovStart = moovStart;
  view.moovSize = static_cast<int64_t>(size);
  return true;
}
