#include "fmp4_output.h"

#include "common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
}

namespace {

constexpr int kLayerBufferSize = 1 << 16;

// The muxer in fragment mode, the fragments cut here: no sidx, no mfra, no edit lists (a segment's
// times are its samples' own), base offsets from the moof, composition offsets PTS - DTS as the TS
// has them (the muxer's signed offsets would move each track's decoding times to its first
// picture's presentation time, and the library's demuxer then shows every picture late by the
// largest negative offset, a frame or two), the decoding time of each track's first sample from its first packet (frag_discont), and
// video on the 90 kHz clock of the TS. No creation times or encoder strings (bitexact), so the init
// segment is the same in every run.
constexpr const char *kMovFlags =
    "frag_custom+empty_moov+default_base_moof+skip_trailer+skip_sidx+frag_discont";

// A media segment's brand box; HLS ignores it. A DASH media segment, and no more: msix would
// promise a sidx, which the segment does not have, and the CMAF brands one track per segment,
// where the segment carries the video and the audio together.
constexpr uint8_t kStyp[] = {0, 0, 0, 20, 's', 't', 'y', 'p', 'm', 's', 'd', 'h', 0, 0, 0, 0, 'm', 's', 'd', 'h'};

class TargetSink final : public BoxFilter::Sink {
 public:
  AVIOContext *target = nullptr;
  void write(const uint8_t *data, int size) override { avio_write(target, data, size); }
};

class Fmp4Layer final : public OutputLayer {
 public:
  explicit Fmp4Layer(bool initOnly) : filter(initOnly) {}
  TargetSink sink;
  BoxFilter filter;
  int videoIndex = -1;             // the output's first video stream: its keyframes cut fragments
  std::vector<int64_t> lastDts;    // per output stream, 90 kHz as written
  std::vector<DtsGuess> guesses;   // per output stream
  bool fragmentHasVideo = false;

  int mux(AVFormatContext *outContext, AVPacket *packet) override;
  void close(AVIOContext *pb) override {
    avio_flush(pb);
    avio_closep(&sink.target);
  }
};

// The ADTS header in front of an AAC frame copied from an MPEG-TS source (7 bytes, 9 with its
// CRC), or 0.
int adts_header_size(const uint8_t *data, int size) {
  if (size < 9 || data[0] != 0xff || (data[1] & 0xf6) != 0xf0) return 0;
  return (data[1] & 1) ? 7 : 9;
}

int Fmp4Layer::mux(AVFormatContext *outContext, AVPacket *packet) {
  const int index = packet->stream_index;
  const AVStream *st = outContext->streams[index];
  // A field without a time of its own (see the step) is shown with its frame.
  if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;
  if (packet->dts == AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE)
    packet->dts = guesses[index].dts_of(packet->pts, packet->duration);
  if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && fmp4_leaves_out_audio(packet->pts, packet->duration)) return 0;
  // MP4 holds the raw AAC frame; the sample entry has what its ADTS header says.
  if (st->codecpar->codec_id == AV_CODEC_ID_AAC) {
    const int header = adts_header_size(packet->data, packet->size);
    packet->data += header;
    packet->size -= header;
  }
  // A keyframe after a group of pictures starts a fragment; the audio muxed before the window's
  // first keyframe goes with it.
  if (index == videoIndex && (packet->flags & AV_PKT_FLAG_KEY) && fragmentHasVideo) {
    int ret = av_write_frame(outContext, nullptr);
    // Each track of the next fragment starts at its own first DTS, not where the muxer's sum of
    // durations got to (a last frame's duration need not reach the next one: Matroska's
    // millisecond times, a variable rate).
    if (ret >= 0) ret = av_opt_set(outContext->priv_data, "movflags", "+frag_discont", 0);
    if (ret < 0) return ret;
    fragmentHasVideo = false;
  }
  if (index == videoIndex) fragmentHasVideo = true;
  packet->dts = fmp4_decode_time(packet->dts, lastDts[index]);
  // Composition offsets are written unsigned, as the TS has them (PTS - DTS); only a picture
  // shown before 0 would fall below its written DTS, and it is shown at that DTS.
  packet->pts = std::max(packet->pts, packet->dts);
  lastDts[index] = packet->dts;
  av_packet_rescale_ts(packet, kTsTimeBase, st->time_base);
  return av_write_frame(outContext, packet);
}

Fmp4Layer *fmp4_layer_of(void *opaque) { return static_cast<Fmp4Layer *>(static_cast<OutputLayer *>(opaque)); }
Fmp4Layer *fmp4_layer_of(AVFormatContext *outContext) { return fmp4_layer_of(outContext->pb->opaque); }

int write_fmp4_bytes(void *opaque, uint8_t *buf, int size) {
  Fmp4Layer *layer = fmp4_layer_of(opaque);
  AVIOContext *target = layer->sink.target;
  layer->filter.take(buf, size, layer->sink);
  avio_flush(target);
  if (target->error < 0) return target->error;
  return size;
}

int open_layer(AVFormatContext *outContext, const char *outputUrl, bool initOnly) {
  std::unique_ptr<Fmp4Layer> layer(new (std::nothrow) Fmp4Layer(initOnly));
  if (!layer) return AVERROR(ENOMEM);
  layer->lastDts.assign(outContext->nb_streams, -1);
  for (unsigned i = 0; i < outContext->nb_streams; i++) layer->guesses.emplace_back(outContext->streams[i]->codecpar->video_delay);
  for (unsigned i = 0; i < outContext->nb_streams && layer->videoIndex < 0; i++)
    if (outContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) layer->videoIndex = static_cast<int>(i);
  const int ret = attach_output_layer(outContext, outputUrl, kLayerBufferSize, write_fmp4_bytes, layer.get(),
                                      &layer->sink.target);
  if (ret < 0) return ret;
  layer.release();
  return 0;
}

// The AudioSpecificConfig that the ADTS headers of a copied AAC stream (an MPEG-TS source) give,
// as the library's aac_adtstoasc filter makes it; the sample entry needs it before any packet.
// HE-AAC in ADTS is signalled as AAC LC at half the rate, the SBR found by the decoder.
int set_adts_config(AVCodecParameters *par) {
  static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  const bool sbr = par->profile == FF_PROFILE_AAC_HE || par->profile == FF_PROFILE_AAC_HE_V2;
  const int rate = sbr ? par->sample_rate / 2 : par->sample_rate;
  const int objectType = sbr || par->profile < 0 ? 2 : par->profile + 1;
  int rateIndex = -1;
  for (int i = 0; i < 13; i++)
    if (rates[i] == rate) rateIndex = i;
  const int channels = par->ch_layout.nb_channels == 8 ? 7 : par->ch_layout.nb_channels;
  if (rateIndex < 0 || channels < 1 || channels > 7) return 0;
  par->extradata = static_cast<uint8_t *>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return AVERROR(ENOMEM);
  par->extradata_size = 2;
  AV_WB16(par->extradata, (objectType << 11) | (rateIndex << 7) | (channels << 3));
  return 0;
}

// What a copied stream's sample entry needs beyond the source's parameters.
int fit_sample_entry(AVStream *outStream, const AVStream *inStream) {
  AVCodecParameters *par = outStream->codecpar;
  // The muxer keeps every NAL unit of an Annex B packet, so in-band sets stay in the samples.
  par->codec_tag = fmp4_video_sample_entry(par->codec_id, inStream->codecpar->codec_tag, par->extradata, par->extradata_size);
  if (par->codec_id == AV_CODEC_ID_AAC && par->extradata_size == 0) return set_adts_config(par);
  return 0;
}

}  // namespace

int open_fmp4_output(OutputContext &output, AVFormatContext *inContext, const CutPlan &plan,
                     const CutRequest &request, AacTranscoder &transcoder, VideoTranscoder &video,
                     const char *outputUrl, bool initOnly) {
  AVFormatContext *outContext = nullptr;
  if (avformat_alloc_output_context2(&outContext, nullptr, "mp4", nullptr) < 0) {
    fprintf(stderr, "avformat_alloc_output_context2 failed\n");
    return -1;
  }
  output.reset(outContext);
  outContext->flags |= AVFMT_FLAG_BITEXACT;
  // The times written are the source's plus the offset; the layer mends what lies below 0.
  outContext->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;

  const int status = prep_outstreams(outContext, inContext, plan, request, transcoder, video);
  if (status != 0) return status;
  for (unsigned i = 0; i < outContext->nb_streams; i++) {
    const bool transcoded = (outContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && transcoder.active()) ||
                            (outContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && video.active());
    if (!transcoded && fit_sample_entry(outContext->streams[i], inContext->streams[plan.written[i]]) < 0) {
      fprintf(stderr, "Error occurred when opening output file\n");
      return -1;
    }
  }

  if (open_layer(outContext, outputUrl, initOnly) < 0) return -1;
  AVDictionary *options = nullptr;
  av_dict_set(&options, "movflags", kMovFlags, 0);
  av_dict_set(&options, "use_editlist", "0", 0);
  av_dict_set(&options, "video_track_timescale", "90000", 0);
  const int ret = avformat_write_header(outContext, &options);
  av_dict_free(&options);
  // The init segment goes out inside the header: an output that refuses it is not a failed open.
  const AVIOContext *target = fmp4_layer_of(outContext)->sink.target;
  if (ret < 0 && initOnly && target->error < 0) {
    fprintf(stderr, "init segment not written: %s\n", error_text(target->error).c_str());
    return kEndedEarlyStatus;
  }
  if (ret < 0) {
    fprintf(stderr, "Error occurred when opening output file\n");
    return -1;
  }
  // The header (the init segment) goes through the filter now, before any packet.
  avio_flush(outContext->pb);
  std::vector<uint32_t> timescales;
  for (unsigned i = 0; i < outContext->nb_streams; i++) timescales.push_back(outContext->streams[i]->time_base.den);
  fmp4_layer_of(outContext)->filter.set_timescales(timescales);
  return 0;
}

uint32_t fmp4_video_sample_entry(AVCodecID codec, uint32_t sourceTag, const uint8_t *extradata, int size) {
  if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) return 0;
  bool inBand = !extradata || size < 4 || AV_RB24(extradata) == 1 || AV_RB32(extradata) == 1 ||
                sourceTag == MKTAG('a', 'v', 'c', '3') || sourceTag == MKTAG('h', 'e', 'v', '1');
  // A record without sets (an avc3/hev1 source): its SPS count (avcC), its array count (hvcC).
  if (!inBand && codec == AV_CODEC_ID_H264) inBand = size < 6 || (extradata[5] & 0x1f) == 0;
  if (!inBand && codec == AV_CODEC_ID_HEVC) inBand = size < 23 || extradata[22] == 0;
  if (codec == AV_CODEC_ID_H264) return inBand ? MKTAG('a', 'v', 'c', '3') : MKTAG('a', 'v', 'c', '1');
  return inBand ? MKTAG('h', 'e', 'v', '1') : MKTAG('h', 'v', 'c', '1');
}

int64_t DtsGuess::dts_of(int64_t pts, int64_t duration) {
  const size_t delay = pts_.size() - 1;
  pts_[0] = pts;
  for (size_t i = 1; i <= delay && pts_[i] == AV_NOPTS_VALUE; i++)
    pts_[i] = pts + (static_cast<int64_t>(i) - static_cast<int64_t>(delay) - 1) * duration;
  for (size_t i = 0; i < delay && pts_[i] > pts_[i + 1]; i++) std::swap(pts_[i], pts_[i + 1]);
  return pts_[0];
}

int64_t fmp4_decode_time(int64_t dts, int64_t previous) { return std::max(dts, saturating_add(previous, 1)); }

bool fmp4_leaves_out_audio(int64_t pts, int64_t duration) {
  return pts != AV_NOPTS_VALUE && saturating_add(pts, std::max<int64_t>(duration, 0)) <= 0;
}

uint32_t fragment_sequence(int64_t ticks) {
  if (ticks < 0) return 1;
  const int64_t sequence = saturating_add(ticks / kTsTicksPerMs, 1);
  return sequence > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(sequence);
}

// mfhd's sequence number from the earliest tfdt of the moof's track fragments.
void BoxFilter::number_moof() {
  const size_t size = box_.size();
  int64_t earliest = INT64_MAX;
  size_t at = 8;
  while (at + 8 <= size) {
    const size_t boxSize = AV_RB32(box_.data() + at);
    if (boxSize < 8 || at + boxSize > size) return;
    if (AV_RB32(box_.data() + at + 4) == MKBETAG('t', 'r', 'a', 'f')) {
      uint32_t track = 0;
      int64_t base = -1;
      for (size_t in = at + 8; in + 16 <= at + boxSize;) {
        const size_t childSize = AV_RB32(box_.data() + in);
        if (childSize < 8 || in + childSize > at + boxSize) return;
        const uint32_t type = AV_RB32(box_.data() + in + 4);
        if (type == MKBETAG('t', 'f', 'h', 'd')) track = AV_RB32(box_.data() + in + 12);
        if (type == MKBETAG('t', 'f', 'd', 't') && childSize >= 20)
          base = box_[in + 8] == 1 ? static_cast<int64_t>(AV_RB64(box_.data() + in + 12)) : AV_RB32(box_.data() + in + 12);
        in += childSize;
      }
      if (track >= 1 && track <= timescales_.size() && timescales_[track - 1] > 0 && base >= 0)
        earliest = std::min(earliest, av_rescale(base, kTsTicksPerSecond, timescales_[track - 1]));
    }
    at += boxSize;
  }
  if (earliest == INT64_MAX || size < 24 || AV_RB32(box_.data() + 12) != MKBETAG('m', 'f', 'h', 'd')) return;
  AV_WB32(box_.data() + 20, fragment_sequence(earliest));
}

void BoxFilter::start_box(Sink &sink) {
  const uint32_t type = AV_RB32(box_.data() + 4);
  moof_ = type == MKBETAG('m', 'o', 'o', 'f');
  keep_ = init_ ? type == MKBETAG('f', 't', 'y', 'p') || type == MKBETAG('m', 'o', 'o', 'v')
                : moof_ || type == MKBETAG('m', 'd', 'a', 't');
  if (keep_ && !init_ && !stypWritten_) {
    sink.write(kStyp, sizeof kStyp);
    stypWritten_ = true;
  }
  // A moof waits whole for its number; every other box streams on.
  if (keep_ && !moof_) {
    sink.write(box_.data(), static_cast<int>(box_.size()));
    box_.clear();
  }
}

void BoxFilter::end_box(Sink &sink) {
  if (keep_ && moof_) {
    number_moof();
    sink.write(box_.data(), static_cast<int>(box_.size()));
  }
  box_.clear();
  inBody_ = false;
  headerNeed_ = 8;
}

void BoxFilter::take(const uint8_t *data, int size, Sink &sink) {
  while (size > 0) {
    if (inBody_) {
      const int n = static_cast<int>(std::min<uint64_t>(remaining_, static_cast<uint64_t>(size)));
      if (keep_ && moof_) box_.insert(box_.end(), data, data + n);
      else if (keep_) sink.write(data, n);
      data += n;
      size -= n;
      remaining_ -= n;
      if (remaining_ == 0) end_box(sink);
      continue;
    }
    const int n = static_cast<int>(std::min<uint64_t>(headerNeed_ - box_.size(), static_cast<uint64_t>(size)));
    box_.insert(box_.end(), data, data + n);
    data += n;
    size -= n;
    if (box_.size() < headerNeed_) continue;
    uint64_t boxSize = AV_RB32(box_.data());
    if (boxSize == 1 && box_.size() < 16) {
      headerNeed_ = 16;
      continue;
    }
    if (boxSize == 1) boxSize = AV_RB64(box_.data() + 8);
    const uint64_t head = box_.size();
    start_box(sink);
    remaining_ = boxSize > head ? boxSize - head : 0;
    inBody_ = true;
    if (remaining_ == 0) end_box(sink);
  }
}
