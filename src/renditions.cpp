#include "renditions.h"

#include "av_ptr.h"
#include "common.h"
#include "fmp4_output.h"
#include "master_playlist.h"
#include "playlist.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Line number of the setup check that cut mode also reports when there is nothing to cut.
constexpr int kCheckOutputStreams = 263;

// How long before its window a cue that still shows in it may have started. Matroska gives no
// way to find a cue by its end, so the reading starts this far back; a cue longer than this that
// started before the window is missed.
constexpr int64_t kCueLookbackMs = 30000;

// How far back from DTS each search for the opening keyframe seeks; the last one reads from the
// source's start.
constexpr int64_t kKeySeekBackMs[] = {0, 2000, 10000, 60000};

int64_t to_ticks(int64_t timestamp, AVRational timeBase) { return av_rescale_q(timestamp, timeBase, kTsTimeBase); }

std::string metadata(const AVStream *st, const char *key) {
  const AVDictionaryEntry *e = av_dict_get(st->metadata, key, nullptr, 0);
  return e && e->value ? e->value : "";
}

RenditionFacts facts_of(const AVStream *st) {
  RenditionFacts f;
  const AVCodecParameters *par = st->codecpar;
  f.index = st->index;
  f.type = par->codec_type;
  f.codec = par->codec_id;
  f.profile = par->profile;
  if (par->extradata && par->extradata_size > 0) f.extradata.assign(par->extradata, par->extradata + par->extradata_size);
  f.width = par->width;
  f.height = par->height;
  const AVPixFmtDescriptor *pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
  if (pixels) {
    f.bitDepth = pixels->comp[0].depth;
    f.chroma420 = pixels->log2_chroma_w == 1 && pixels->log2_chroma_h == 1;
  }
  // The lower of the two guesses: the average is off for a short Matroska (1000 fps), the real
  // rate for field-coded video (the field rate).
  const bool avg = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0;
  const bool real = st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0;
  AVRational rate = avg ? st->avg_frame_rate : st->r_frame_rate;
  if (avg && real && av_cmp_q(st->r_frame_rate, st->avg_frame_rate) < 0) rate = st->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) {
    f.frameRateNum = rate.num;
    f.frameRateDen = rate.den;
  }
  f.channels = par->ch_layout.nb_channels;
  f.sampleRate = par->sample_rate;
  f.language = metadata(st, "language");
  f.title = metadata(st, "title");
  f.forced = (st->disposition & AV_DISPOSITION_FORCED) != 0;
  return f;
}

struct PacketSize {
  int64_t pts;       // 90 kHz
  int64_t duration;  // 90 kHz
  int64_t size;
  bool key;
};

// The index of the window that `ticks` falls in, -1 before the first.
int window_of(const std::vector<int64_t> &starts, int64_t ticks) {
  return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), ticks) - starts.begin()) - 1;
}

// A TS segment of one stream from the bytes of its PES packets: its stream's packets as the cut
// pads them, and the tables.
std::vector<int64_t> with_tables_and_padding(std::vector<int64_t> pesBytes, const std::vector<int64_t> &spans) {
  for (size_t i = 0; i < pesBytes.size(); i++) pesBytes[i] = ts_padded_bytes(pesBytes[i]) + ts_table_bytes(spans[i]);
  return pesBytes;
}

// The bytes of each segment of a stream's rendition, from its packets as read.
std::vector<int64_t> segment_bytes(const RenditionFacts &s, const std::vector<PacketSize> &packets,
                                   const std::vector<int64_t> &starts, const std::vector<int64_t> &spans,
                                   bool textSubtitle) {
  const size_t n = starts.size();
  std::vector<int64_t> bytes(n, 0);
  if (textSubtitle) {
    // The header and timestamp map, then each cue with its timing line, in every window it shows in.
    for (size_t i = 0; i < n; i++) bytes[i] = 64;
    for (const PacketSize &p : packets) {
      for (size_t i = 0; i < n; i++) {
        const Cue cue{p.pts, p.pts + p.duration, {}};
        if (cue_overlaps(cue, starts[i], starts[i] + spans[i])) bytes[i] += p.size + 32;
      }
    }
    return bytes;
  }
  const WrittenForm form = written_form(s);
  if (s.type == AVMEDIA_TYPE_AUDIO && form.transcoded) {
    // AAC frames of 1024 samples, each with its ADTS header in a PES. The encoder holds its bit
    // rate only on average: a window's frames may take a tenth more (measured up to 3 %), and
    // each frame's size varies, so each may need a packet more than a frame of the mean size.
    const int rate = std::max(s.sampleRate, 1);
    const int64_t frameBytes = kTranscodedAudioBitsPerSecond * 1024 / 8 / rate + 1;
    for (size_t i = 0; i < n; i++) {
      const int64_t frames = (spans[i] * rate + int64_t{90000} * 1024 - 1) / (int64_t{90000} * 1024);
      bytes[i] += frames * (ts_bytes_of_pes(frameBytes * 11 / 10 + 7) + 188);
    }
    return with_tables_and_padding(bytes, spans);
  }
  if (s.type == AVMEDIA_TYPE_AUDIO) {
    // A frame goes with the window it ends in, as the cut owns it: the one that spans a
    // keyframe with the window that opens there.
    for (const PacketSize &p : packets) {
      const int w = window_of(starts, p.duration > 0 ? p.pts + p.duration - 1 : p.pts);
      if (w >= 0) bytes[w] += ts_bytes_of_pes(p.size + 7);
    }
    return with_tables_and_padding(bytes, spans);
  }
  // Video goes with the window of the keyframe before it in decoding order; each keyframe is
  // written with the parameter sets, every frame with an access unit delimiter.
  int current = -1;
  for (const PacketSize &p : packets) {
    if (p.key && p.pts != AV_NOPTS_VALUE) {
      const int w = window_of(starts, p.pts);
      if (w >= 0 && starts[w] == p.pts) current = w;
    }
    if (current >= 0)
      bytes[current] += ts_bytes_of_pes(p.size + 6 + (p.key ? static_cast<int64_t>(s.extradata.size()) : 0));
  }
  return with_tables_and_padding(bytes, spans);
}

}  // namespace

bool text_format_of(AVCodecID codec, TextFormat *format) {
  switch (codec) {
    case AV_CODEC_ID_SUBRIP:
    case AV_CODEC_ID_TEXT:
      *format = TextFormat::subrip;
      return true;
    case AV_CODEC_ID_ASS:
    case AV_CODEC_ID_SSA:
      *format = TextFormat::ass;
      return true;
    case AV_CODEC_ID_MOV_TEXT:
      *format = TextFormat::mov_text;
      return true;
    case AV_CODEC_ID_WEBVTT:
      *format = TextFormat::webvtt;
      return true;
    default:
      return false;
  }
}

int print_master(AVFormatContext *inContext, int64_t targetMs, ProgressDeadline *deadline, VideoMode videoMode,
                 OutputFormat outputFormat) {
  const std::vector<SourceStream> streams = source_streams(inContext);
  const CutPlan plan = plan_streams(streams, -1);
  const int driver = plan.windowVideoIndex >= 0 ? plan.windowVideoIndex : plan.audioIndex;
  if (driver < 0) {
    report_failed_check("outContext->nb_streams >= 1", "tscarve", kCheckOutputStreams);
    return kSetupCheckFailedStatus;
  }
  const std::vector<int> audio = programme_streams(streams, driver, AVMEDIA_TYPE_AUDIO);
  std::vector<int> subtitles;
  for (int i : programme_streams(streams, driver, AVMEDIA_TYPE_SUBTITLE)) {
    TextFormat format;
    const AVCodecID codec = inContext->streams[i]->codecpar->codec_id;
    if (text_format_of(codec, &format)) {
      subtitles.push_back(i);
    } else {
      fprintf(stderr, "subtitle stream %s:%d left out: bitmap subtitles have no WebVTT form\n", avcodec_get_name(codec),
              i);
    }
  }

  std::vector<bool> wanted(inContext->nb_streams, false);
  wanted[driver] = true;
  for (int i : audio) wanted[i] = true;
  for (int i : subtitles) wanted[i] = true;
  for (unsigned i = 0; i < inContext->nb_streams; i++)
    inContext->streams[i]->discard = wanted[i] ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

  // Every packet of the renditions' streams, for the driver's keys and each segment's bytes.
  Packet packet(av_packet_alloc());
  if (!packet) return kEndedEarlyStatus;
  std::map<int, std::vector<PacketSize>> sizes;
  std::vector<int64_t> keys;
  int64_t endPts = AV_NOPTS_VALUE;
  int ret = 0;
  for (;;) {
    start_step(deadline);
    ret = av_read_frame(inContext, packet.get());
    if (ret < 0) break;
    const AVStream *st = inContext->streams[packet->stream_index];
    if (wanted[packet->stream_index] && packet->pts != AV_NOPTS_VALUE) {
      const int64_t pts = to_ticks(packet->pts, st->time_base);
      const int64_t duration = to_ticks(std::max<int64_t>(packet->duration, 0), st->time_base);
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      sizes[packet->stream_index].push_back({pts, duration, packet->size, key});
      if (packet->stream_index == driver) {
        if (key || driver != plan.windowVideoIndex) keys.push_back(pts);
        if (endPts == AV_NOPTS_VALUE || pts + duration > endPts) endPts = pts + duration;
      }
    } else if (wanted[packet->stream_index] && packet->stream_index == plan.windowVideoIndex) {
      // The second field of a field-coded frame: bytes of the frame before it.
      sizes[packet->stream_index].push_back({AV_NOPTS_VALUE, 0, packet->size, false});
    }
    av_packet_unref(packet.get());
  }
  if (ret != AVERROR_EOF) {
    fprintf(stderr, "Could not read the source's packets (error '%s')\n", error_text(ret).c_str());
    return kEndedEarlyStatus;
  }
  const std::vector<PlaylistSegment> segments = plan_playlist(keys, endPts, targetMs);
  if (segments.empty()) {
    fprintf(stderr, "The source has no keyframe to open a window on\n");
    return kEmptyWindowStatus;
  }
  std::vector<int64_t> starts;
  std::vector<int64_t> spans;
  {
    // The windows' first pictures, in 90 kHz: each is a key of the driver.
    std::vector<int64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    size_t k = 0;
    for (const PlaylistSegment &s : segments) {
      while (k < sorted.size() && ts_ticks_to_ms(sorted[k]) < s.startMs) k++;
      starts.push_back(k < sorted.size() ? sorted[k] : ms_to_ts_ticks(s.startMs));
      spans.push_back(s.spanTicks);
    }
  }

  MasterPlan master;
  master.segmentTicks = spans;
  RenditionFacts video;
  if (plan.windowVideoIndex >= 0) {
    video = facts_of(inContext->streams[plan.windowVideoIndex]);
    // Its bit rate stays the source's: what the encoder makes of it is not known beforehand.
    video.encodedAsH264 = video_fate(video.codec, videoMode, outputFormat) == VideoFate::transcode;
    const AVCodecParameters *par = inContext->streams[plan.windowVideoIndex]->codecpar;
    const uint32_t entry = fmp4_video_sample_entry(par->codec_id, par->codec_tag, par->extradata, par->extradata_size);
    video.setsInBand = outputFormat == OutputFormat::fmp4 && !video.encodedAsH264 &&
                       (entry == MKTAG('a', 'v', 'c', '3') || entry == MKTAG('h', 'e', 'v', '1'));
    video.segmentBytes = segment_bytes(video, sizes[video.index], starts, spans, false);
    master.video = &video;
  }
  for (int i : audio) {
    RenditionFacts s = facts_of(inContext->streams[i]);
    s.segmentBytes = segment_bytes(s, sizes[i], starts, spans, false);
    if (i == plan.audioIndex) master.preferredAudio = static_cast<int>(master.audio.size());
    master.audio.push_back(s);
  }
  for (int i : subtitles) {
    RenditionFacts s = facts_of(inContext->streams[i]);
    s.segmentBytes = segment_bytes(s, sizes[i], starts, spans, true);
    master.subtitles.push_back(s);
  }
  const std::string text = format_master(master);
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) return kEndedEarlyStatus;
  return 0;
}

namespace {

// The window of a subtitle cut, in 90 kHz source time.
struct SubtitleWindow {
  bool open = false;
  bool startReached = false;  // a driving packet at or after DTS was read
  int64_t openTicks = 0;
  int64_t closeTicks = INT64_MAX;  // the end of the source when no closing keyframe follows
};

// Reads the video's keyframes from a seek `backMs` before DTS. False when the landing cannot
// show that no earlier keyframe opens the window (the first one read lies after DTS and the seek
// did not reach the source's start).
bool find_video_window(AVFormatContext *inContext, int video, const CutRequest &request, int64_t backMs,
                       bool fromStart, AVPacket *packet, SubtitleWindow &w, int &readError, ProgressDeadline *deadline) {
  w = SubtitleWindow{};
  readError = 0;
  start_step(deadline);
  const int64_t target = fromStart ? INT64_MIN : saturating_mul(saturating_add(request.startMs, -backMs), 1000);
  if (avformat_seek_file(inContext, -1, INT64_MIN, target, INT64_MAX, 0) < 0 && !fromStart) return false;
  const AVStream *st = inContext->streams[video];
  const int64_t endMs = saturating_add(request.startMs, request.durationMs);
  bool firstKey = true;
  for (;;) {
    start_step(deadline);
    const int ret = av_read_frame(inContext, packet);
    if (ret < 0) {
      if (ret != AVERROR_EOF) readError = ret;
      return true;
    }
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const bool timed = packet->stream_index == video && packet->pts != AV_NOPTS_VALUE;
    const int64_t ticks = timed ? to_ticks(packet->pts, st->time_base) : 0;
    av_packet_unref(packet);
    if (!timed) continue;
    const int64_t ms = ts_ticks_to_ms(ticks);
    if (ms >= request.startMs) w.startReached = true;
    if (!key) continue;
    if (firstKey && ms > request.startMs && !fromStart) return false;
    firstKey = false;
    if (!w.open && ms >= request.startMs) {
      w.open = true;
      w.openTicks = ticks;
    } else if (w.open && ms >= endMs) {
      w.closeTicks = ticks;
      return true;
    }
  }
}

}  // namespace

int cut_subtitles(AVFormatContext *inContextOpened, const CutRequest &request, ProgressDeadline *deadline) {
  InputContext input(inContextOpened);
  AVFormatContext *inContext = input.get();
  const int index = static_cast<int>(request.streamIndex);
  AVStream *sub = inContext->streams[index];
  TextFormat format = TextFormat::subrip;
  text_format_of(sub->codecpar->codec_id, &format);
  const CutPlan plan = plan_streams(source_streams(inContext), request.streamIndex);
  fprintf(stderr, "Writing subtitle stream %s:%d as WebVTT\n", avcodec_get_name(sub->codecpar->codec_id), index);

  Packet packet(av_packet_alloc());
  if (!packet) return kEndedEarlyStatus;
  SubtitleWindow w;
  int readError = 0;
  if (plan.windowVideoIndex >= 0) {
    for (unsigned i = 0; i < inContext->nb_streams; i++)
      inContext->streams[i]->discard = static_cast<int>(i) == plan.windowVideoIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    bool landed = false;
    for (int64_t back : kKeySeekBackMs) {
      landed = find_video_window(inContext, plan.windowVideoIndex, request, back, false, packet.get(), w, readError,
                                 deadline);
      if (landed) break;
    }
    if (!landed)
      find_video_window(inContext, plan.windowVideoIndex, request, 0, true, packet.get(), w, readError, deadline);
    if (readError != 0) {
      fprintf(stderr, "cut ended early: reading the source failed (%s)\n", error_text(readError).c_str());
      return kEndedEarlyStatus;
    }
    if (!w.open) {
      fprintf(stderr, "%s\n", w.startReached ? "empty window: no keyframe at or after DTS"
                                             : "empty window: DTS is past the end of the source");
      return kEmptyWindowStatus;
    }
  } else {
    w.open = true;
    w.openTicks = ms_to_ts_ticks(request.startMs);
    w.closeTicks = ms_to_ts_ticks(saturating_add(request.startMs, request.durationMs));
  }

  // The cues, from far enough back for one that still shows when the window opens. The seek
  // goes by the stream that the demuxer takes for the default among those not discarded, and a
  // subtitle stream may have no index (Matroska): every stream is read for it, and the others
  // are dropped after it.
  for (unsigned i = 0; i < inContext->nb_streams; i++) inContext->streams[i]->discard = AVDISCARD_DEFAULT;
  const int64_t fromMs = saturating_add(ts_ticks_to_ms(w.openTicks), -kCueLookbackMs);
  start_step(deadline);
  if (avformat_seek_file(inContext, -1, INT64_MIN, saturating_mul(fromMs, 1000), INT64_MAX, 0) < 0) {
    fprintf(stderr, "av_seek_frame failed\n");
    return -1;
  }
  for (unsigned i = 0; i < inContext->nb_streams; i++)
    inContext->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  std::vector<Cue> cues;
  int ret = 0;
  for (;;) {
    start_step(deadline);
    ret = av_read_frame(inContext, packet.get());
    if (ret < 0) break;
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (ts == AV_NOPTS_VALUE) {
      av_packet_unref(packet.get());
      continue;
    }
    Cue cue;
    cue.startTicks = to_ticks(ts, sub->time_base);
    cue.endTicks = saturating_add(cue.startTicks, to_ticks(std::max<int64_t>(packet->duration, 0), sub->time_base));
    const bool past = cue.startTicks >= w.closeTicks;
    if (!past && cue_overlaps(cue, w.openTicks, w.closeTicks)) {
      cue.payload = cue_payload(format, std::string_view(reinterpret_cast<const char *>(packet->data), packet->size));
      if (!cue.payload.empty()) cues.push_back(cue);
    }
    av_packet_unref(packet.get());
    // Cues come in the order they start.
    if (past) break;
  }
  if (ret < 0 && ret != AVERROR_EOF) {
    fprintf(stderr, "cut ended early: reading the source failed (%s)\n", error_text(ret).c_str());
    return kEndedEarlyStatus;
  }
  std::stable_sort(cues.begin(), cues.end(), [](const Cue &a, const Cue &b) { return a.startTicks < b.startTicks; });
  // The same cue read twice (a seek that lands inside a block group) is written once.
  cues.erase(std::unique(cues.begin(), cues.end(),
                         [](const Cue &a, const Cue &b) {
                           return a.startTicks == b.startTicks && a.endTicks == b.endTicks && a.payload == b.payload;
                         }),
             cues.end());
  const std::string text = format_webvtt(request.offsetMs, cues);
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
    fprintf(stderr, "cut ended early: a packet could not be written\n");
    return kEndedEarlyStatus;
  }
  return 0;
}
