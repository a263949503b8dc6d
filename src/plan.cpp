/*
 * Reduces the demuxer's streams to plain SourceStream records and chooses from those alone;
 * plan_cut chains the two steps and then writes the outcome back as discard marks. The choice runs
 * through one anchor at a time: the asked stream narrows the search for a video, and the video
 * found narrows the search for audio. Stream numbers are positions in the source's list
 * throughout, with -1 for no stream. What happens to a video's codec is decided apart from this,
 * from codec, mode and container only.
 */
#include "plan.h"

#include <algorithm>
#include <cstring>

namespace {

// Streams of different programmes run on different clocks and carry different content. An anchor
// outside every programme (all streams of a source without programmes) goes with any stream.
bool same_programme(const SourceStream &anchor, const SourceStream &other) {
  // Not symmetric: an anchor in no programme accepts every stream, but an anchor in programme 1
  // rejects a stream that no programme lists. One shared id is enough.
  if (anchor.programs.empty()) return true;
  for (int id : anchor.programs)
    if (std::find(other.programs.begin(), other.programs.end(), id) != other.programs.end()) return true;
  return false;
}

bool candidate(const SourceStream &st, AVMediaType type) {
  return st.type == type && st.known && !st.attachedPicture;
}

int first_video(const std::vector<SourceStream> &streams, const SourceStream *anchor) {
  for (size_t i = 0; i < streams.size(); i++)
    if (candidate(streams[i], AVMEDIA_TYPE_VIDEO) && (!anchor || same_programme(*anchor, streams[i])))
      return static_cast<int>(i);
  return -1;
}

// One pass: the first candidate is kept as the fallback, and the first one tagged "eng" ends the
// search. Languages "fre", "eng", "eng" give the second stream; "fre", "ger" give the first. The
// match is case-sensitive.
int preferred_audio(const std::vector<SourceStream> &streams, const SourceStream *anchor) {
  int audioIndex = -1;
  for (size_t i = 0; i < streams.size(); i++) {
    if (!candidate(streams[i], AVMEDIA_TYPE_AUDIO) || (anchor && !same_programme(*anchor, streams[i]))) continue;
    if (audioIndex < 0) audioIndex = static_cast<int>(i);
    if (streams[i].language.find("eng") != std::string::npos) return static_cast<int>(i);
  }
  return audioIndex;
}

// A declared stream that never sent a packet keeps these at 0; the muxer refuses such audio.
bool known_parameters(const AVCodecParameters *par) {
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) return par->width > 0 && par->height > 0;
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) return par->sample_rate > 0;
  // Other types, such as subtitles, have no size or rate to test, so programme_streams can list
  // them.
  return true;
}

// The video codecs that the MPEG-TS muxer writes with a stream type of their own; it writes any
// other as private data.
bool ts_carries_as_video(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_CAVS:
    case AV_CODEC_ID_DIRAC:
    case AV_CODEC_ID_AVS2:
    case AV_CODEC_ID_AVS3:
    case AV_CODEC_ID_VC1:
      return true;
    default:
      return false;
  }
}

bool fmp4_carries_as_video(AVCodecID codec) {
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_AV1;
}

}  // namespace

// Unknown text leaves *mode as it was, so a default set beforehand survives a false return.
bool parse_video_mode(const char *text, VideoMode *mode) {
  if (strcmp(text, "auto") == 0) *mode = VideoMode::automatic;
  else if (strcmp(text, "h264") == 0) *mode = VideoMode::h264;
  else if (strcmp(text, "copy") == 0) *mode = VideoMode::copy;
  else return false;
  return true;
}

bool parse_output_format(const char *text, OutputFormat *format) {
  if (strcmp(text, "ts") == 0) *format = OutputFormat::ts;
  else if (strcmp(text, "fmp4") == 0) *format = OutputFormat::fmp4;
  else return false;
  return true;
}

VideoFate video_fate(AVCodecID codec, VideoMode mode, OutputFormat format) {
  // Must come before the mode test: otherwise mode h264 would re-encode video that is H.264
  // already.
  if (codec == AV_CODEC_ID_H264) return VideoFate::copy;
  if (mode == VideoMode::h264) return VideoFate::transcode;
  const bool carried = format == OutputFormat::fmp4 ? fmp4_carries_as_video(codec) : ts_carries_as_video(codec);
  if (carried) return VideoFate::copy;
  // Only automatic and copy get here. VP9 into MPEG-TS is transcoded under automatic and refused
  // under copy; into fragmented MP4 it was already copied above.
  return mode == VideoMode::copy ? VideoFate::refuse : VideoFate::transcode;
}

std::vector<SourceStream> source_streams(const AVFormatContext *inContext) {
  std::vector<SourceStream> streams(inContext->nb_streams);
  for (unsigned i = 0; i < inContext->nb_streams; i++) {
    const AVStream *st = inContext->streams[i];
    streams[i].type = st->codecpar->codec_type;
    streams[i].known = known_parameters(st->codecpar);
    streams[i].attachedPicture = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    // Without a tag the language stays empty, which never counts as "eng" but still leaves the
    // stream usable as the fallback.
    const AVDictionaryEntry *lang = av_dict_get(st->metadata, "language", nullptr, 0);
    if (lang && lang->value) streams[i].language = lang->value;
  }
  for (unsigned p = 0; p < inContext->nb_programs; p++) {
    const AVProgram *program = inContext->programs[p];
    // A stream listed by several programmes collects each id. An index past the stream count is
    // skipped, since it would write outside the vector.
    for (unsigned k = 0; k < program->nb_stream_indexes; k++)
      if (program->stream_index[k] < inContext->nb_streams)
        streams[program->stream_index[k]].programs.push_back(program->id);
  }
  return streams;
}

CutPlan plan_streams(const std::vector<SourceStream> &streams, int64_t streamIndex) {
  CutPlan plan;
  const SourceStream *asked = streamIndex >= 0 ? &streams[streamIndex] : nullptr;
  const bool askedVideo = asked && asked->type == AVMEDIA_TYPE_VIDEO && !asked->attachedPicture;
  // A video asked for by number drives its own window even when its size is unknown, because
  // candidate() is not applied to it.
  plan.windowVideoIndex = askedVideo ? static_cast<int>(streamIndex) : first_video(streams, asked);
  const SourceStream *video = plan.windowVideoIndex >= 0 ? &streams[plan.windowVideoIndex] : nullptr;
  const bool askedAudio = asked && asked->type == AVMEDIA_TYPE_AUDIO;
  // Chosen even when another stream was asked for: it then gets no output, but reaches_window()
  // still lets it through.
  plan.audioIndex = askedAudio ? static_cast<int>(streamIndex) : preferred_audio(streams, video);

  if (!asked) {
    // Video before audio fixes the output order: video is 0 and audio 1, or audio is 0 when there
    // is no video.
    if (plan.windowVideoIndex >= 0) plan.written.push_back(plan.windowVideoIndex);
    if (plan.audioIndex >= 0) plan.written.push_back(plan.audioIndex);
  } else if (!asked->attachedPicture) {
    plan.written.push_back(static_cast<int>(streamIndex));
  }
  // The inverse of `written`: with four streams and written {3, 1} it becomes {-1, 1, -1, 0}.
  plan.outputIndexOf.assign(streams.size(), -1);
  for (size_t out = 0; out < plan.written.size(); out++) plan.outputIndexOf[plan.written[out]] = static_cast<int>(out);
  return plan;
}

CutPlan plan_cut(AVFormatContext *inContext, int64_t streamIndex) {
  const CutPlan plan = plan_streams(source_streams(inContext), streamIndex);

  // The demuxer drops what no stage reads, except H.264 video, which it always delivers; what is
  // written, the chosen audio and the video that drives the window must reach the pump.
  for (unsigned i = 0; i < inContext->nb_streams; i++) {
    const AVCodecParameters *par = inContext->streams[i]->codecpar;
    const bool needed = plan.reaches_window(static_cast<int>(i));
    const bool h264 = par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264;
    // Set explicitly, so that a mark left on the stream earlier cannot hold its packets back.
    if (needed) inContext->streams[i]->discard = AVDISCARD_DEFAULT;
    else if (!h264) inContext->streams[i]->discard = AVDISCARD_ALL;
  }
  return plan;
}

std::vector<int> programme_streams(const std::vector<SourceStream> &streams, int anchor, AVMediaType type) {
  std::vector<int> found;
  // `anchor` is not checked against the stream count here, so the caller must pass a valid index
  // or a negative one.
  const SourceStream *a = anchor >= 0 ? &streams[anchor] : nullptr;
  for (size_t i = 0; i < streams.size(); i++)
    if (candidate(streams[i], type) && (!a || same_programme(*a, streams[i]))) found.push_back(static_cast<int>(i));
  return found;
}
