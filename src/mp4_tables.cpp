#include "mp4_tables.h"

#include "composition_offsets.h"

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr uint32_t box_type(const char (&name)[5]) {
  return static_cast<uint32_t>(name[0]) << 24 | static_cast<uint32_t>(name[1]) << 16 |
         static_cast<uint32_t>(name[2]) << 8 | static_cast<uint32_t>(name[3]);
}

// The stream information reads the first seconds of every track; they stay as they are.
constexpr int64_t kHeadMs = 60000;
constexpr uint32_t kHeadSamples = 1000;
// Audio is sought to the time of the video keyframe, and read a little ahead of and behind it.
constexpr int64_t kAudioMarginMs = 10000;
// A track this short is left whole.
constexpr uint32_t kFewSamples = 2000;
// A long sample that stands for others stays well inside what the demuxer takes: a size under
// 2^30 bytes, a duration under its largest time-to-sample delta.
constexpr uint64_t kLargestStandIn = 1 << 28;
constexpr uint64_t kLongestStandIn = 1 << 30;
// Deltas the demuxer would take as negative and correct.
constexpr uint32_t kLargestDelta = INT32_MAX;
// The demuxer's reorder buffer for its estimate of the video delay.
constexpr int kMaxReorderDelay = 16;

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

struct Stsc {
  uint32_t first;
  uint32_t count;
  uint32_t id;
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
  bool edited = false;
  bool plainEdits = true;
  std::vector<Stts> stts;
  std::vector<CttsEntry> ctts;
  bool hasCtts = false;
  uint32_t cttsVersion = 0;
  std::vector<Stsc> stsc;
  const uint8_t *sizes = nullptr;  // stsz entries, big-endian
  uint32_t count = 0;
  std::vector<uint64_t> chunks;
  bool co64 = false;
  std::vector<uint32_t> stss;
  bool hasStss = false;
  bool other = false;  // a table the view does not reproduce (dependencies, groups, encryption)
  int descriptions = 0;
};

uint64_t read_uint(const uint8_t *p, bool wide) { return wide ? AV_RB64(p) : AV_RB32(p); }

// A full box's entry count and entries of `width` bytes; false where they do not fit.
bool entries_of(const uint8_t *data, const Box &box, size_t skip, size_t width, uint32_t &count, const uint8_t *&first) {
  if (box.end - box.payload < 8 + skip) return false;
  count = AV_RB32(data + box.payload + 4 + skip);
  first = data + box.payload + 8 + skip;
  return static_cast<uint64_t>(count) * width <= box.end - box.payload - 8 - skip;
}

bool read_stbl(const uint8_t *data, Track &t) {
  uint32_t n = 0;
  const uint8_t *p = nullptr;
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
        if (times || !entries_of(data, box, 0, 8, n, p)) return false;
        times = true;
        t.stts.resize(n);
        for (uint32_t i = 0; i < n; i++) t.stts[i] = {AV_RB32(p + 8 * i), AV_RB32(p + 8 * i + 4)};
        break;
      case box_type("ctts"):
        if (t.hasCtts || !entries_of(data, box, 0, 8, n, p)) return false;
        t.hasCtts = true;
        t.cttsVersion = data[box.payload];
        t.ctts.resize(n);
        for (uint32_t i = 0; i < n; i++)
          t.ctts[i] = {static_cast<int32_t>(AV_RB32(p + 8 * i)), static_cast<int32_t>(AV_RB32(p + 8 * i + 4))};
        break;
      case box_type("stsc"):
        if (blocks || !entries_of(data, box, 0, 12, n, p)) return false;
        blocks = true;
        t.stsc.resize(n);
        for (uint32_t i = 0; i < n; i++) t.stsc[i] = {AV_RB32(p + 12 * i), AV_RB32(p + 12 * i + 4), AV_RB32(p + 12 * i + 8)};
        break;
      case box_type("stsz"):
        // A size for all samples (uncompressed audio) is not read here.
        if (sizes || box.end - box.payload < 12 || AV_RB32(data + box.payload + 4) != 0) return false;
        if (!entries_of(data, box, 4, 4, n, p)) return false;
        sizes = true;
        t.count = n;
        t.sizes = p;
        break;
      case box_type("stco"):
      case box_type("co64"): {
        const bool wide = box.type == box_type("co64");
        if (chunks || !entries_of(data, box, 0, wide ? 8 : 4, n, p)) return false;
        chunks = true;
        t.co64 = wide;
        t.chunks.resize(n);
        for (uint32_t i = 0; i < n; i++) t.chunks[i] = read_uint(p + (wide ? 8 : 4) * i, wide);
        break;
      }
      case box_type("stss"):
        if (t.hasStss || !entries_of(data, box, 0, 4, n, p)) return false;
        t.hasStss = true;
        t.stss.resize(n);
        for (uint32_t i = 0; i < n; i++) t.stss[i] = AV_RB32(p + 4 * i);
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
    uint32_t n = 0;
    const uint8_t *p = nullptr;
    if (!find_child(data, edts.payload, edts.end, box_type("elst"), elst)) return false;
    const bool wide = data[elst.payload] == 1;
    if (!entries_of(data, elst, 0, wide ? 20 : 12, n, p)) return false;
    int64_t empty = 0;
    bool media = false;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t *e = p + (wide ? 20 : 12) * i;
      const int64_t duration = static_cast<int64_t>(read_uint(e, wide));
      const int64_t time = wide ? static_cast<int64_t>(AV_RB64(e + 8)) : static_cast<int32_t>(AV_RB32(e + 4));
      const uint32_t rate = AV_RB32(e + (wide ? 16 : 8));
      if (rate != 0x10000 || duration < 0) t.plainEdits = false;
      if (i == 0 && time == -1 && n > 1) {
        empty = duration;
      } else if (!media && time >= 0) {
        media = true;
        t.edited = true;
        t.timeOffset = time;
      } else {
        t.plainEdits = false;
      }
    }
    if (movieTimescale > 0 && t.timescale > 0)
      t.timeOffset -= av_rescale(empty, t.timescale, movieTimescale);
  }
  return read_stbl(data, t);
}

// Whether the demuxer reads the tables as written: no entry it skips, corrects or drops.
bool tables_plain(const Track &t) {
  if (t.descriptions != 1 || t.other || !t.plainEdits || t.timescale == 0 || t.count == 0) return false;
  uint64_t timed = 0;
  for (const Stts &e : t.stts) {
    if (e.count == 0 || e.delta > kLargestDelta) return false;
    timed += e.count;
  }
  if (timed != t.count) return false;
  if (t.hasCtts) {
    uint64_t offsets = 0;
    for (const CttsEntry &e : t.ctts) {
      if (e.count <= 0) return false;
      offsets += static_cast<uint64_t>(e.count);
    }
    if (offsets != t.count) return false;
  }
  if (t.stsc.empty() || t.stsc[0].first != 1) return false;
  for (size_t i = 0; i < t.stsc.size(); i++) {
    if (t.stsc[i].count == 0 || t.stsc[i].id != 1 || t.stsc[i].first > t.chunks.size()) return false;
    if (i > 0 && t.stsc[i].first <= t.stsc[i - 1].first) return false;
  }
  if (t.hasStss) {
    if (t.stss.empty() || t.stss[0] == 0) return false;
    for (size_t i = 1; i < t.stss.size(); i++)
      if (t.stss[i] <= t.stss[i - 1] || t.stss[i] > t.count) return false;
  }
  // Every sample in a chunk, as the demuxer counts them.
  uint64_t chunked = 0;
  size_t block = 0;
  for (size_t i = 0; i < t.chunks.size(); i++) {
    while (block + 1 < t.stsc.size() && i + 1 == t.stsc[block + 1].first) block++;
    chunked += t.stsc[block].count;
  }
  return chunked == t.count;
}

// One sample after another, with what the demuxer's index takes from the tables.
class Samples {
 public:
  explicit Samples(const Track &t) : t_(t) {
    if (!t.chunks.empty()) start_chunk();
  }
  bool more() const { return index_ < t_.count; }
  uint32_t index() const { return index_; }
  int64_t dts() const { return dts_; }
  uint64_t pos() const { return pos_; }
  uint32_t size() const { return AV_RB32(t_.sizes + 4 * static_cast<size_t>(index_)); }
  uint32_t duration() const { return t_.stts[stts_].delta; }
  int32_t offset() const { return t_.hasCtts ? t_.ctts[ctts_].offset : 0; }
  bool key() const { return !t_.hasStss || (stss_ < t_.stss.size() && index_ + 1 == t_.stss[stss_]); }

  void next() {
    if (key() && t_.hasStss) stss_++;
    dts_ += duration();
    pos_ += size();
    index_++;
    if (++inStts_ == t_.stts[stts_].count && stts_ + 1 < t_.stts.size()) {
      stts_++;
      inStts_ = 0;
    }
    if (t_.hasCtts && ++inCtts_ == static_cast<uint32_t>(t_.ctts[ctts_].count) && ctts_ + 1 < t_.ctts.size()) {
      ctts_++;
      inCtts_ = 0;
    }
    if (++inChunk_ >= t_.stsc[block_].count) {
      chunk_++;
      if (chunk_ < t_.chunks.size()) start_chunk();
    }
  }

 private:
  void start_chunk() {
    while (block_ + 1 < t_.stsc.size() && chunk_ + 1 == t_.stsc[block_ + 1].first) block_++;
    pos_ = t_.chunks[chunk_];
    inChunk_ = 0;
  }

  const Track &t_;
  uint32_t index_ = 0;
  int64_t dts_ = 0;
  uint64_t pos_ = 0;
  size_t stts_ = 0, ctts_ = 0, stss_ = 0, block_ = 0, chunk_ = 0;
  uint32_t inStts_ = 0, inCtts_ = 0, inChunk_ = 0;
};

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

// What the demuxer derives from the time-to-sample and composition tables of a whole track.
TrackFacts facts_of(const Track &t, const std::vector<Stts> &stts, const std::vector<CttsEntry> &ctts) {
  TrackFacts f;
  f.trackId = t.id;
  f.video = t.video;
  int64_t duration = 0;
  for (const Stts &e : stts) {
    duration += static_cast<int64_t>(e.delta) * e.count;
    f.frames += e.count;
  }
  if (!t.video) return f;
  if (duration > 0 && f.frames > 0) av_reduce(&f.avgFrameRate.num, &f.avgFrameRate.den, t.timescale * f.frames, duration, INT_MAX);
  f.rateFromDurations = stts.size() == 1 || (stts.size() == 2 && stts[1].count == 1);
  if (f.rateFromDurations)
    av_reduce(&f.rFrameRate.num, &f.rFrameRate.den, t.timescale, stts[0].delta, INT_MAX);
  if (!t.h264 || !t.hasCtts) return f;
  // The number of places a presentation time moves back in a sorted buffer of the last ones.
  int64_t buffer[kMaxReorderDelay + 1];
  std::fill(buffer, buffer + kMaxReorderDelay + 1, INT64_MIN);
  int start = 0;
  int64_t dts = 0;
  size_t si = 0, ci = 0;
  uint32_t inS = 0, inC = 0;
  f.videoDelay = 0;
  for (int64_t n = 0; n < f.frames && ci < ctts.size(); n++) {
    int j = start;
    start = start + 1 == kMaxReorderDelay + 1 ? 0 : start + 1;
    buffer[j] = dts + ctts[ci].offset;
    int swaps = 0;
    while (j != start) {
      const int r = j == 0 ? kMaxReorderDelay : j - 1;
      if (buffer[j] >= buffer[r]) break;
      std::swap(buffer[j], buffer[r]);
      swaps++;
      j = r;
    }
    f.videoDelay = std::max(f.videoDelay, swaps);
    dts += stts[si].delta;
    if (++inS == stts[si].count && si + 1 < stts.size()) {
      si++;
      inS = 0;
    }
    if (++inC == static_cast<uint32_t>(ctts[ci].count)) {
      ci++;
      inC = 0;
    }
  }
  return f;
}

// The samples the view keeps of track `t`: [0, head) and [from, to); the rest stand in long samples.
struct Kept {
  uint32_t head = 0, from = 0, to = 0;
};

Kept plan_track(const Track &t, KeptSpan span) {
  const bool keyed = t.video && t.hasStss;
  const int64_t fromMs = keyed ? span.fromMs : span.fromMs - kAudioMarginMs;
  const int64_t toMs = keyed ? span.toMs : span.toMs + kAudioMarginMs;
  Kept k{t.count, 0, t.count};
  int keysAfter = 0;
  for (Samples s(t); s.more(); s.next()) {
    const int64_t ms = ms_of(t, s.dts());
    if (k.head == t.count && ms >= kHeadMs && s.index() >= kHeadSamples) k.head = s.index();
    if (s.key() && ms <= fromMs) k.from = s.index();
    if (s.key() && ms >= toMs && ++keysAfter == 2) {
      k.to = s.index();
      break;
    }
  }
  if (k.from < k.head) k.from = k.head;
  return k;
}

NewTables shorten(const Track &t, const Kept &k) {
  NewTables out;
  uint64_t pos = 0, size = 0, duration = 0;
  int32_t offset = 0;
  bool open = false;
  for (Samples s(t); s.more(); s.next()) {
    const uint32_t i = s.index();
    const bool kept = i < k.head || (i >= k.from && i < k.to);
    if (open && (kept || size + s.size() > kLargestStandIn || duration + s.duration() > kLongestStandIn)) {
      out.add(pos, size, duration, offset, false, t.hasStss);
      open = false;
    }
    if (kept) {
      out.add(s.pos(), s.size(), s.duration(), s.offset(), s.key(), t.hasStss);
      continue;
    }
    if (!open) {
      open = true;
      pos = s.pos();
      size = 0;
      duration = 0;
      offset = s.offset();
    }
    size += s.size();
    duration += s.duration();
  }
  if (open) out.add(pos, size, duration, offset, false, t.hasStss);
  return out;
}

// The largest end of a sample: past the file's end, the source was cut short, which the cut
// judges from the whole index.
uint64_t last_byte(const Track &t) {
  uint64_t end = 0;
  for (Samples s(t); s.more(); s.next()) end = std::max(end, s.pos() + s.size());
  return end;
}

// Composition tables the demuxer reads alike: the same shift, neither dropped.
bool same_shift(const std::vector<CttsEntry> &a, const std::vector<CttsEntry> &b) {
  CompositionOffsets x, y;
  if (!expand_composition_offsets(a, 0, x) || !expand_composition_offsets(b, 0, y)) return false;
  return x.shift == y.shift;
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
    uint8_t b[4];
    AV_WB32(b, v);
    out_.insert(out_.end(), b, b + 4);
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

// Copies the boxes of [begin, end) with the path to `t`'s stbl rewritten.
void write_path(const uint8_t *data, size_t begin, size_t end, const Track &t, const NewTables &n, Writer &w) {
  Box box;
  for (size_t pos = begin; pos < end; pos = box.end) {
    read_box(data, pos, end, box);
    if (box.begin == t.stbl.begin) {
      write_stbl(data, t, n, w);
    } else if (box.begin < t.stbl.begin && t.stbl.end <= box.end &&
               (box.type == box_type("mdia") || box.type == box_type("minf"))) {
      const size_t at = w.begin(box.type);
      write_path(data, box.payload, box.end, t, n, w);
      w.end(at);
    } else {
      w.copy(data, box);
    }
  }
}

}  // namespace

bool make_mp4_view(const uint8_t *data, size_t size, int64_t moovStart, int64_t fileSize, KeptSpan span,
                   Mp4View &view) {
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
    tracks.push_back(std::move(t));
  }

  std::vector<uint8_t> out;
  out.reserve(size);
  Writer w(out);
  const size_t moovAt = w.begin(box_type("moov"));
  view.original.clear();
  view.shortened.clear();
  size_t next = 0;
  for (size_t pos = moov.payload; pos < moov.end; pos = box.end) {
    read_box(data, pos, moov.end, box);
    const Track *t = next < tracks.size() && tracks[next].trak.begin == box.begin ? &tracks[next++] : nullptr;
    const bool shortenable = t && t->codecKnown && t->count >= kFewSamples && tables_plain(*t);
    const Kept k = shortenable ? plan_track(*t, span) : Kept{};
    if (!shortenable || (k.head >= k.from && k.to >= t->count)) {
      w.copy(data, box);
      continue;
    }
    if (last_byte(*t) > static_cast<uint64_t>(fileSize)) return false;
    const NewTables n = shorten(*t, k);
    if (t->hasCtts && !same_shift(t->ctts, n.ctts)) return false;
    view.original.push_back(facts_of(*t, t->stts, t->ctts));
    view.shortened.push_back(facts_of(*t, n.stts, n.ctts));
    const size_t at = w.begin(box_type("trak"));
    write_path(data, box.payload, box.end, *t, n, w);
    w.end(at);
  }
  if (view.original.empty() || out.size() + 8 > size) return false;
  const size_t free = w.begin(box_type("free"));
  out.resize(size);
  w.end(free);
  w.end(moovAt);
  view.moovStart = moovStart;
  view.moov = std::move(out);
  return true;
}
