// The fragmented MP4 output: the library's mov muxer in fragment mode, and the layer under it that
// keeps either the init segment (ftyp + moov) or the media segment (styp, then moof + mdat per
// group of pictures), and numbers the fragments by their time.
#pragma once

#include "output.h"

#include <algorithm>
#include <cstdint>
#include <vector>

// Makes the "mp4" output on `outputUrl` with one stream per planned stream, in the plan's order,
// and writes its header: with `initOnly` the init segment, else nothing yet (the media segment
// follows with the packets). Returns 0, or the run's exit status after printing why.
int open_fmp4_output(OutputContext &output, AVFormatContext *inContext, const CutPlan &plan,
                     const CutRequest &request, AacTranscoder &transcoder, VideoTranscoder &video,
                     const char *outputUrl, bool initOnly);

// ---- Pure decisions, reachable by tests without media ----

// The sample entry of a copied H.264 or HEVC video, from the source's extradata: sets in the
// container (an avcC/hvcC record: MP4, Matroska) give avc1/hvc1, the sets in the sample entry
// alone; sets in band (Annex B extradata, or none: MPEG-TS and other byte-stream sources, where
// any keyframe may bring new ones and the init is made without reading the whole source) give
// avc3/hev1, the first sets in the sample entry and every keyframe's kept in its sample; so does a
// source whose own sample entry (`sourceTag`) is avc3/hev1, or a record without sets. 0 for other
// codecs (the muxer's own).
uint32_t fmp4_video_sample_entry(AVCodecID codec, uint32_t sourceTag, const uint8_t *extradata, int size);

// The decoding time (90 kHz) written for a packet of decoding time `dts` after one written at
// `previous` (-1 before the first of its track). A track fragment's decoding time cannot be
// negative: a DTS below 0 (B-frames at the source's start at OFFSET 0) is written at 0, and the
// ones after it one tick apart until the source's own pass them. Each PTS stays, so the
// composition offset takes up the difference and every picture is shown when the TS shows it
// (only a picture shown before 0 is shown at its written DTS).
int64_t fmp4_decode_time(int64_t dts, int64_t previous);

// A packet without a DTS of its own (Matroska gives none to the first pictures of a B-frame
// stream) gets the one that the library's muxers give it in the TS: the lowest of the last
// `delay` + 1 presentation times, the first ones counted back from the first at the packet's
// duration.
class DtsGuess {
 public:
  explicit DtsGuess(int delay) : pts_(static_cast<size_t>(std::clamp(delay, 0, 16)) + 1, AV_NOPTS_VALUE) {}
  int64_t dts_of(int64_t pts, int64_t duration);

 private:
  std::vector<int64_t> pts_;
};

// An audio frame that ends at or before 0 is left out: its time cannot be written, and it is the
// encoder's priming, which a decoder discards. (One that spans 0 starts at 0.)
bool fmp4_leaves_out_audio(int64_t pts, int64_t duration);

// The mfhd sequence number of a fragment whose earliest track starts at `ticks` (its tfdt on the
// 90 kHz clock, offset included): 1 + its millisecond. Fragments start at keyframes (or, without
// video, at a window's first packet), so the numbers grow from fragment to fragment and from
// window to window without a run knowing its neighbours. Beyond the 32-bit range its limit.
uint32_t fragment_sequence(int64_t ticks);

// The top-level boxes that the muxer writes, filtered as they stream by: the init segment keeps
// ftyp and moov; the media segment puts a styp in front of the first moof, keeps moof and mdat,
// and numbers each moof (held whole, a kilobyte or two) by its tracks' tfdt.
class BoxFilter {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void write(const uint8_t *data, int size) = 0;
  };
  explicit BoxFilter(bool initSegment) : init_(initSegment) {}
  // Track n's timescale is timescales[n - 1].
  void set_timescales(std::vector<uint32_t> timescales) { timescales_ = std::move(timescales); }
  void take(const uint8_t *data, int size, Sink &sink);

 private:
  void start_box(Sink &sink);
  void end_box(Sink &sink);
  void number_moof();

  bool init_;
  bool stypWritten_ = false;
  std::vector<uint8_t> box_;     // the head of the current box, or a whole moof
  uint64_t headerNeed_ = 8;
  uint64_t remaining_ = 0;       // bytes of the current box still to come
  bool inBody_ = false;
  bool keep_ = false;
  bool moof_ = false;
  std::vector<uint32_t> timescales_;
};
