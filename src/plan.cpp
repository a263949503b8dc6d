#include "plan.h"

#include <cstring>

namespace {

int first_video_stream(const AVFormatContext *inContext) {
  for (unsigned i = 0; i < inContext->nb_streams; i++)
    if (inContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  return -1;
}

}  // namespace

int choose_audio_stream(const AVFormatContext *inContext) {
  int audioIndex = -1;
  for (unsigned i = 0; i < inContext->nb_streams; i++) {
    const AVStream *st = inContext->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (audioIndex < 0) audioIndex = static_cast<int>(i);
    const AVDictionaryEntry *lang = av_dict_get(st->metadata, "language", nullptr, 0);
    if (lang && lang->value && strstr(lang->value, "eng")) return static_cast<int>(i);
  }
  return audioIndex;
}

CutPlan plan_cut(AVFormatContext *inContext, int64_t streamIndex) {
  CutPlan plan;
  const bool singleStream = streamIndex >= 0;
  plan.audioIndex = choose_audio_stream(inContext);
  if (singleStream && inContext->streams[streamIndex]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
    plan.audioIndex = static_cast<int>(streamIndex);
  plan.windowVideoIndex = first_video_stream(inContext);

  if (!singleStream) {
    if (plan.windowVideoIndex >= 0) plan.written.push_back(plan.windowVideoIndex);
    if (plan.audioIndex >= 0) plan.written.push_back(plan.audioIndex);
  } else {
    plan.written.push_back(static_cast<int>(streamIndex));
    if (inContext->streams[streamIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      plan.windowVideoIndex = static_cast<int>(streamIndex);
  }
  plan.outputIndexOf.assign(inContext->nb_streams, -1);
  for (size_t out = 0; out < plan.written.size(); out++) plan.outputIndexOf[plan.written[out]] = static_cast<int>(out);

  // The demuxer drops what no stage reads, except H.264 video, which it always delivers; what is
  // written, the chosen audio and the video that drives the window must reach the pump.
  for (unsigned i = 0; i < inContext->nb_streams; i++) {
    const AVCodecParameters *par = inContext->streams[i]->codecpar;
    const int index = static_cast<int>(i);
    const bool needed = plan.outputIndexOf[i] >= 0 || index == plan.windowVideoIndex || index == plan.audioIndex;
    const bool h264 = par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264;
    if (needed) inContext->streams[i]->discard = AVDISCARD_DEFAULT;
    else if (!h264) inContext->streams[i]->discard = AVDISCARD_ALL;
  }
  return plan;
}
