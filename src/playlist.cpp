#include "playlist.h"

#include "av_ptr.h"
#include "common.h"
#include "composition_offsets.h"
#include "plan.h"
#include "renditions.h"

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

// Moves `endPts` (90 kHz) to where `packet`'s frame ends, if that is later.
void extend_end(const AVStream *st, const AVPacket *packet, int64_t &endPts) {
  if (packet->pts == AV_NOPTS_VALUE) return;
  const int64_t end = to_ts_ticks(packet->pts + std::max<int64_t>(packet->duration, 0), st->time_base);
  if (endPts == AV_NOPTS_VALUE || end > endPts) endPts = end;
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
      if (everyPacketOpens || (packet->flags & AV_PKT_FLAG_KEY)) keys.push_back(to_ts_ticks(packet->pts, st->time_base));
      extend_end(st, packet, endPts);
    }
    av_packet_unref(packet);
  }
  return ret == AVERROR_EOF ? 0 : ret;
}

// The presentation time of index entry `i`, as the demuxer gives its packet.
int64_t sample_pts(AVStream *st, const CompositionOffsets &offsets, int i) {
  const int64_t dts = avformat_index_get_entry(st, i)->timestamp;
  if (static_cast<size_t>(i) >= offsets.perSample.size()) return dts;
  return av_sat_add64(dts, offsets.shift + offsets.perSample[i]);
}

// An MP4's keyframes without reading its packets: decoding times and keyframe flags from the
// library's index, presentation offsets from the file's own sample table. The demuxer then
// confirms them: at keyframes spread over the track a seek lands on a keyframe whose packet must
// carry the presentation time found for it, and the last group of pictures, read whole, tells
// where the last frame ends. False for a file of another shape or on any disagreement: the caller
// then reads every packet.
bool keys_from_sample_table(AVFormatContext *inContext, AVStream *st, AVPacket *packet, std::vector<int64_t> &keys,
                            int64_t &endPts, ProgressDeadline *deadline) {
  // The table is read through a second handle on the source, which a pipe cannot give.
  if (!inContext->pb || !(inContext->pb->seekable & AVIO_SEEKABLE_NORMAL)) return false;
  AVIOContext *pb = nullptr;
  start_step(deadline);
  if (avio_open2(&pb, inContext->url, AVIO_FLAG_READ, &inContext->interrupt_callback, nullptr) < 0) return false;
  IoContext table(pb);
  // One index entry per sample: an edit list that drops samples would shift one against the other.
  const int count = avformat_index_get_entries_count(st);
  uint32_t sampleCount = 0;
  CompositionOffsets offsets;
  if (count <= 0 || read_composition_offsets(table.get(), st->id, count, sampleCount, offsets) < 0) return false;
  table.reset();
  if (static_cast<uint32_t>(count) != sampleCount) return false;
  std::vector<int> keyEntries;
  for (int i = 0; i < count; i++)
    if (avformat_index_get_entry(st, i)->flags & AVINDEX_KEYFRAME) keyEntries.push_back(i);
  if (keyEntries.empty()) return false;

  // Each check costs a seek and one keyframe's packet; the last one lands on the last keyframe.
  constexpr size_t kChecks = 16;
  const size_t checks = std::min(kChecks, keyEntries.size());
  for (size_t m = 0; m < checks; m++) {
    const size_t k = checks == 1 ? 0 : m * (keyEntries.size() - 1) / (checks - 1);
    start_step(deadline);
    if (av_seek_frame(inContext, st->index, sample_pts(st, offsets, keyEntries[k]), AVSEEK_FLAG_BACKWARD) < 0)
      return false;
    start_step(deadline);
    if (av_read_frame(inContext, packet) < 0) return false;
    const int entry = av_index_search_timestamp(st, packet->dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
    const bool agrees = packet->stream_index == st->index && entry >= 0 &&
                        avformat_index_get_entry(st, entry)->pos == packet->pos && (packet->flags & AV_PKT_FLAG_KEY) &&
                        packet->pts == sample_pts(st, offsets, entry);
    if (agrees) extend_end(st, packet, endPts);
    av_packet_unref(packet);
    if (!agrees) return false;
  }
  // The rest of the last group of pictures, after the last check's keyframe: its keys are known.
  std::vector<int64_t> lastKeys;
  int64_t firstPos = -1;
  if (keys_from_packets(inContext, st, false, packet, lastKeys, endPts, firstPos, deadline) < 0) return false;
  for (int i : keyEntries) keys.push_back(to_ts_ticks(sample_pts(st, offsets, i), st->time_base));
  return true;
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

PlaylistNames playlist_names(int stream, bool textSubtitles, OutputFormat format) {
  PlaylistNames names;
  if (stream >= 0) names.prefix = std::to_string(stream) + "/";
  if (textSubtitles) {
    names.extension = ".vtt";
  } else if (format == OutputFormat::fmp4) {
    names.extension = ".m4s";
    names.initUri = names.prefix + "init.mp4";
  }
  return names;
}

std::string format_playlist(const std::vector<PlaylistSegment> &segments, const PlaylistNames &names) {
  char line[128];
  // EXT-X-MAP outside an I-frame playlist needs version 6; 7 is what fragmented MP4 playlists declare.
  std::string text = names.initUri.empty() ? "#EXTM3U\n#EXT-X-VERSION:3\n" : "#EXTM3U\n#EXT-X-VERSION:7\n";
  snprintf(line, sizeof line, "#EXT-X-TARGETDURATION:%" PRId64 "\n", target_duration_s(segments));
  text += line;
  text += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  if (!names.initUri.empty()) text += "#EXT-X-MAP:URI=\"" + names.initUri + "\"\n";
  for (const PlaylistSegment &s : segments) {
    // Milliseconds, rounded; written without the C library's floating point and locale.
    const int64_t ms = (s.spanTicks + kTsTicksPerMs / 2) / kTsTicksPerMs;
    snprintf(line, sizeof line, "#EXTINF:%" PRId64 ".%03" PRId64 ",\n", ms / 1000, ms % 1000);
    text += line;
    snprintf(line, sizeof line, "%" PRId64 "_%" PRId64, s.startMs, s.durationMs);
    text += names.prefix + line + names.extension + "\n";
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

int print_playlist(AVFormatContext *inContext, int64_t targetMs, ProgressDeadline *deadline, int stream,
                   OutputFormat outputFormat) {
  TextFormat textFormat;
  const bool text = stream >= 0 && text_format_of(inContext->streams[stream]->codecpar->codec_id, &textFormat);
  const PlaylistNames names = playlist_names(stream, text, outputFormat);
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
  // An MP4 sample table gives every packet its times and keyframe flag, so no parser is needed:
  // its work per packet costs more than the reading. Stream information has made a parser
  // already; the next seek drops it.
  int64_t expectedFirstPos = -1;
  const bool sampleTable = video && strstr(format, "mp4") && index_tells_keyframes(st);
  if (sampleTable) inContext->flags |= AVFMT_FLAG_NOPARSE;
  const bool done = sampleTable && keys_from_sample_table(inContext, st, packet.get(), keys, endPts, deadline);
  if (sampleTable && !done) {
    // Every packet after all, from the first sample. The demuxer seeks by presentation time,
    // which edit lists move against the samples' times: the target lies a whole track before it.
    keys.clear();
    endPts = AV_NOPTS_VALUE;
    const AVIndexEntry *first = avformat_index_get_entry(st, 0);
    const AVIndexEntry *last = avformat_index_get_entry(st, avformat_index_get_entries_count(st) - 1);
    const int64_t span = av_sat_add64(av_sat_sub64(last->timestamp, first->timestamp), 1);
    expectedFirstPos = first->pos;
    start_step(deadline);
    ret = av_seek_frame(inContext, st->index, av_sat_sub64(first->timestamp, span), AVSEEK_FLAG_BACKWARD);
  }
  int64_t firstPos = -1;
  if (!done && ret >= 0) ret = keys_from_packets(inContext, st, !video, packet.get(), keys, endPts, firstPos, deadline);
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
  const std::string playlist = format_playlist(segments, names);
  if (fwrite(playlist.data(), 1, playlist.size(), stdout) != playlist.size() || fflush(stdout) != 0)
    return kEndedEarlyStatus;
  return 0;
}
