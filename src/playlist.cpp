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

bool index_has_keyframes(AVStream *st) {
  const int count = avformat_index_get_entries_count(st);
  for (int i = 0; i < count; i++)
    if (avformat_index_get_entry(st, i)->flags & AVINDEX_KEYFRAME) return true;
  return false;
}

int64_t to_ts_ticks(int64_t timestamp, AVRational timeBase) {
  return av_rescale_q(timestamp, timeBase, kTsTimeBase);
}

// The MP4 index gives each keyframe's decoding time, and the offset to its presentation time
// only to the demuxer: each keyframe is visited and only its own packet read. The demuxer seeks
// by presentation time, landing on the last keyframe shown at or before the target, so the target
// is half a GOP after where this keyframe is expected to be shown (its decoding time plus the
// offset of the one before), moved by half a GOP while it lands on a neighbour. False when a
// keyframe cannot be landed on.
bool keys_from_sample_table(AVFormatContext *inContext, AVStream *st, AVPacket *packet, std::vector<int64_t> &keys,
                            int64_t &endPts) {
  std::vector<int64_t> dts;
  const int count = avformat_index_get_entries_count(st);
  for (int i = 0; i < count; i++) {
    const AVIndexEntry *entry = avformat_index_get_entry(st, i);
    if (entry->flags & AVINDEX_KEYFRAME) dts.push_back(entry->timestamp);
  }
  // Only the container's timestamps are wanted; a parser made afresh after every seek would read
  // the parameter sets each time. The fallback reads with the parser, as a cut does.
  inContext->flags |= AVFMT_FLAG_NOPARSE;
  constexpr int kTriesPerKeyframe = 4;
  int64_t offset = 0;  // presentation minus decoding time of the keyframe found last
  bool landed = true;
  for (size_t i = 0; i < dts.size() && landed; i++) {
    const int64_t gap = i + 1 < dts.size() ? dts[i + 1] - dts[i] : (i > 0 ? dts[i] - dts[i - 1] : 1);
    int64_t target = saturating_add(saturating_add(dts[i], offset), std::max<int64_t>(gap / 2, 1));
    landed = false;
    for (int attempt = 0; attempt < kTriesPerKeyframe && !landed; attempt++) {
      int ret = av_seek_frame(inContext, st->index, target, AVSEEK_FLAG_BACKWARD);
      while (ret >= 0 && (ret = av_read_frame(inContext, packet)) >= 0 && packet->stream_index != st->index)
        av_packet_unref(packet);
      if (ret < 0) break;
      landed = packet->dts == dts[i] && (packet->flags & AV_PKT_FLAG_KEY) && packet->pts != AV_NOPTS_VALUE;
      if (landed) {
        keys.push_back(to_ts_ticks(packet->pts, st->time_base));
        offset = packet->pts - packet->dts;
        endPts = to_ts_ticks(packet->pts + std::max<int64_t>(packet->duration, 0), st->time_base);
      } else {
        target = saturating_add(target, packet->dts < dts[i] ? std::max<int64_t>(gap / 2, 1) : -std::max<int64_t>(gap / 2, 1));
      }
      av_packet_unref(packet);
    }
  }
  // The last group of pictures is read whole: where its last frame ends is the playlist's end.
  int ret = 0;
  while (landed && (ret = av_read_frame(inContext, packet)) >= 0) {
    if (packet->stream_index == st->index && packet->pts != AV_NOPTS_VALUE)
      endPts = std::max(endPts, to_ts_ticks(packet->pts + std::max<int64_t>(packet->duration, 0), st->time_base));
    av_packet_unref(packet);
  }
  inContext->flags &= ~AVFMT_FLAG_NOPARSE;
  return landed && ret == AVERROR_EOF;
}

// Everything else is read packet by packet, without decoding, the driving stream alone.
int keys_from_packets(AVFormatContext *inContext, AVStream *st, bool everyPacketOpens, AVPacket *packet,
                      std::vector<int64_t> &keys, int64_t &endPts) {
  int ret = 0;
  while ((ret = av_read_frame(inContext, packet)) >= 0) {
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

int print_playlist(AVFormatContext *inContext, int64_t targetMs) {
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
  if (video && index_has_keyframes(st) && strstr(format, "mp4")) {
    if (!keys_from_sample_table(inContext, st, packet.get(), keys, endPts)) {
      // Read it all after all, from the start.
      keys.clear();
      endPts = AV_NOPTS_VALUE;
      ret = av_seek_frame(inContext, st->index, st->start_time != AV_NOPTS_VALUE ? st->start_time : 0,
                          AVSEEK_FLAG_BACKWARD);
    }
  }
  if (keys.empty() && ret >= 0) ret = keys_from_packets(inContext, st, !video, packet.get(), keys, endPts);
  if (ret < 0) {
    fprintf(stderr, "Could not read the source's keyframes (error '%s')\n", error_text(ret).c_str());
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
