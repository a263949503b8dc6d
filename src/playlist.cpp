#include "playlist.h"

#include "av_ptr.h"
#include "common.h"
#include "plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Line number of the setup check that cut mode also reports when there is nothing to cut.
constexpr int kCheckOutputStreams = 263;

// A sample table that marks some samples as keyframes and not others: without one (no sync-sample
// box) the demuxer calls every sample a keyframe and only the parser tells them apart.
bool index_tells_keyframes(AVStream *st) {
  const int count = avformat_index_get_entries_count(st);
  bool key = false;
  bool other = false;
  for (int i = 0; i < count; i++) {
    if (avformat_index_get_entry(st, i)->flags & AVINDEX_KEYFRAME)
      key = true;
    else
      other = true;
  }
  return key && other;
}

int64_t to_ts_ticks(int64_t timestamp, AVRational timeBase) {
  return av_rescale_q(timestamp, timeBase, kTsTimeBase);
}

// The driving stream's packets, read without decoding, every other stream discarded. `firstPos`:
// where the first of them was read from.
int keys_from_packets(AVFormatContext *inContext, AVStream *st, bool everyPacketOpens, AVPacket *packet,
                      std::vector<int64_t> &keys, int64_t &endPts, int64_t &firstPos, ProgressDeadline *deadline) {
  int ret = 0;
  firstPos = -1;
  // Reading each packet is one step of the time-out, as in a cut: a long source read slowly is
  // not stalled.
  for (;;) {
    start_step(deadline);
    ret = av_read_frame(inContext, packet);
    if (ret < 0) break;
    if (packet->stream_index == st->index && firstPos < 0) firstPos = packet->pos;
    if (packet->stream_index == st->index && packet->pts != AV_NOPTS_VALUE) {
      const int64_t pts = to_ts_ticks(packet->pts, st->time_base);
      if (everyPacketOpens || (packet->flags & AV_PKT_FLAG_KEY)) keys.push_back(pts);
      const int64_t end = to_ts_ticks(packet->pts + std::max<int64_t>(packet->duration, 0), st->time_base);
      if (endPts == AV_NOPTS_VALUE || end > endPts) endPts = end;
    }
    av_packet_unref(packet);
  }
  return ret == AVERROR_EOF ? 0 : ret;
}

}  // namespace

std::vector<PlaylistSegment> plan_playlist(std::vector<int64_t> keyPts, int64_t endPts, int64_t targetMs) {
  std::sort(keyPts.begin(), keyPts.end());
  keyPts.erase(std::unique(keyPts.begin(), keyPts.end()), keyPts.end());
  std::vector<PlaylistSegment> segments;
  if (keyPts.empty()) return segments;
  // Cut mode compares each key's millisecond with DTS and DTS + DUR.
  std::vector<int64_t> starts{keyPts.front()};
  for (int64_t pts : keyPts)
    if (ts_ticks_to_ms(pts) >= saturating_add(ts_ticks_to_ms(starts.back()), targetMs)) starts.push_back(pts);
  for (size_t i = 0; i < starts.size(); i++) {
    PlaylistSegment segment;
    segment.startMs = ts_ticks_to_ms(starts[i]);
    const bool last = i + 1 == starts.size();
    // The last window runs to the end of the source: no key lies targetMs after its start.
    segment.durationMs = last ? std::max<int64_t>(targetMs, 1) : ts_ticks_to_ms(starts[i + 1]) - segment.startMs;
    const int64_t next = last ? std::max(endPts, starts[i]) : starts[i + 1];
    segment.spanTicks = next - starts[i];
    segments.push_back(segment);
  }
  return segments;
}

int64_t target_duration_s(const std::vector<PlaylistSegment> &segments) {
  int64_t target = 1;
  for (const PlaylistSegment &s : segments) {
    // Of the #EXTINF as written (whole milliseconds), rounded up.
    const int64_t ms = (s.spanTicks + kTsTicksPerMs / 2) / kTsTicksPerMs;
    target = std::max(target, (ms + 999) / 1000);
  }
  return target;
}

std::string format_playlist(const std::vector<PlaylistSegment> &segments) {
  char line[128];
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
  snprintf(line, sizeof line, "#EXT-X-TARGETDURATION:%" PRId64 "\n", target_duration_s(segments));
  text += line;
  text += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (const PlaylistSegment &s : segments) {
    // Milliseconds, rounded; written without the C library's floating point and locale.
    const int64_t ms = (s.spanTicks + kTsTicksPerMs / 2) / kTsTicksPerMs;
    snprintf(line, sizeof line, "#EXTINF:%" PRId64 ".%03" PRId64 ",\n%" PRId64 "_%" PRId64 ".ts\n", ms / 1000,
             ms % 1000, s.startMs, s.durationMs);
    text += line;
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

int print_playlist(AVFormatContext *inContext, int64_t targetMs, ProgressDeadline *deadline) {
  // The same choice as cut mode's automatic selection: its video, else its audio, drives.
  const CutPlan plan = plan_cut(inContext, -1);
  const int driver = plan.windowVideoIndex >= 0 ? plan.windowVideoIndex : plan.audioIndex;
  if (driver < 0) {
    report_failed_check("outContext->nb_streams >= 1", "tscarve", kCheckOutputStreams);
    return kSetupCheckFailedStatus;
  }
  for (unsigned i = 0; i < inContext->nb_streams; i++)
    inContext->streams[i]->discard = static_cast<int>(i) == driver ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  AVStream *st = inContext->streams[driver];
  const bool video = driver == plan.windowVideoIndex;
  const char *format = inContext->iformat->name;

  Packet packet(av_packet_alloc());
  if (!packet) return kEndedEarlyStatus;
  std::vector<int64_t> keys;
  int64_t endPts = AV_NOPTS_VALUE;
  int ret = 0;
  // An MP4 sample table gives every packet its times and keyframe flag, so no parser is needed: the
  // packets are read and dropped, and the parser's work per packet costs more than the reading.
  // Stream information has made a parser already; a seek back to the first sample drops it (and the
  // packets it buffered). The demuxer seeks by presentation time, which edit lists move against the
  // samples' times: the target lies a whole track before the first sample.
  int64_t expectedFirstPos = -1;
  if (video && strstr(format, "mp4") && index_tells_keyframes(st)) {
    const AVIndexEntry *first = avformat_index_get_entry(st, 0);
    const AVIndexEntry *last = avformat_index_get_entry(st, avformat_index_get_entries_count(st) - 1);
    const int64_t span = av_sat_add64(av_sat_sub64(last->timestamp, first->timestamp), 1);
    expectedFirstPos = first->pos;
    inContext->flags |= AVFMT_FLAG_NOPARSE;
    start_step(deadline);
    ret = av_seek_frame(inContext, st->index, av_sat_sub64(first->timestamp, span), AVSEEK_FLAG_BACKWARD);
  }
  int64_t firstPos = -1;
  if (ret >= 0) ret = keys_from_packets(inContext, st, !video, packet.get(), keys, endPts, firstPos, deadline);
  if (ret < 0) {
    fprintf(stderr, "Could not read the source's keyframes (error '%s')\n", error_text(ret).c_str());
    return kEndedEarlyStatus;
  }
  if (expectedFirstPos >= 0 && firstPos != expectedFirstPos) {
    fprintf(stderr, "Could not read the source's keyframes from its first sample\n");
    return kEndedEarlyStatus;
  }
  const std::vector<PlaylistSegment> segments = plan_playlist(keys, endPts, targetMs);
  if (segments.empty()) {
    fprintf(stderr, "The source has no keyframe to open a window on\n");
    return kEmptyWindowStatus;
  }
  const std::string text = format_playlist(segments);
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) return kEndedEarlyStatus;
  return 0;
}
