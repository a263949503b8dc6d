// Sources built in memory for the document writers, and a way to see what they wrote.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_check.h"
#include "media_json.h"
#include "run.h"

// Everything `write` sends to stderr, by pointing fd 2 at a temporary file meanwhile.
inline std::string capture_stderr(const std::function<void()> &write) {
  fflush(stderr);
  FILE *sink = tmpfile();
  int saved = dup(2);
  dup2(fileno(sink), 2);
  write();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string bytes;
  rewind(sink);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, sink)) > 0;) bytes.append(buf, n);
  fclose(sink);
  return bytes;
}

struct FreeSource {
  void operator()(AVFormatContext *c) const { avformat_free_context(c); }
};
using FakeSource = std::unique_ptr<AVFormatContext, FreeSource>;

// As if opened with the demuxer `format`; no metadata, chapters, programs or streams.
inline FakeSource fake_source(const char *format, int64_t duration = 10010000,
                              int64_t start_time = 1400000, int64_t bit_rate = 1500000) {
  FakeSource ic(avformat_alloc_context());
  ic->iformat = av_find_input_format(format);
  ic->duration = duration;
  ic->start_time = start_time;
  ic->bit_rate = bit_rate;
  return ic;
}

inline AVStream *add_stream(AVFormatContext *ic, AVMediaType type, AVCodecID codec, int id) {
  AVStream *st = avformat_new_stream(ic, nullptr);
  st->id = id;
  st->codecpar->codec_type = type;
  st->codecpar->codec_id = codec;
  return st;
}

inline AVStream *add_video(AVFormatContext *ic, int id = 256, AVCodecID codec = AV_CODEC_ID_H264) {
  AVStream *st = add_stream(ic, AVMEDIA_TYPE_VIDEO, codec, id);
  st->codecpar->width = 320;
  st->codecpar->height = 240;
  st->time_base = {1, 90000};
  return st;
}

inline AVStream *add_audio(AVFormatContext *ic, int id = 257, AVCodecID codec = AV_CODEC_ID_AAC) {
  AVStream *st = add_stream(ic, AVMEDIA_TYPE_AUDIO, codec, id);
  st->codecpar->sample_rate = 48000;
  av_channel_layout_default(&st->codecpar->ch_layout, 2);
  st->time_base = {1, 90000};
  return st;
}

// The codec time base lives in the stream's internal codec context; copying the timing of a
// reference stream through the muxer-side helper is the one public way to set it. The mpegts
// muxer is the one muxer that every build flavour has.
inline void set_codec_time_base(AVStream *st, AVRational tb) {
  FakeSource ref(avformat_alloc_context());
  AVStream *from = avformat_new_stream(ref.get(), nullptr);
  from->codecpar->codec_type = st->codecpar->codec_type;
  from->time_base = tb;
  avformat_transfer_internal_stream_timing_info(av_guess_format("mpegts", nullptr, nullptr), st, from,
                                                AVFMT_TBCF_DEMUXER);
}

inline AVProgram *add_program(AVFormatContext *ic, int id, std::initializer_list<unsigned> streams,
                              const char *name = nullptr) {
  AVProgram *program = av_new_program(ic, id);
  if (name) av_dict_set(&program->metadata, "name", name, 0);
  for (unsigned index : streams) av_program_add_stream_index(ic, id, index);
  return program;
}

// avformat_free_context releases chapters made this way.
inline void add_chapter(AVFormatContext *ic, AVRational tb, int64_t start, int64_t end) {
  auto *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
  ch->id = static_cast<int64_t>(ic->nb_chapters);
  ch->time_base = tb;
  ch->start = start;
  ch->end = end;
  int count = static_cast<int>(ic->nb_chapters);
  av_dynarray_add(&ic->chapters, &count, ch);
  ic->nb_chapters = static_cast<unsigned>(count);
}

inline std::string document_of(AVFormatContext *ic, const char *url = "in.ts") {
  return capture_stderr([&] { av_dump_format2(ic, 0, url); });
}

// What the library says about the stream's codec, worked out here independently of the tool.
inline std::string codec_description(const AVStream *st) {
  AVCodecContext *codec = avcodec_alloc_context3(nullptr);
  avcodec_parameters_to_context(codec, st->codecpar);
  char buf[256];
  avcodec_string(buf, sizeof buf, codec, 0);
  avcodec_free_context(&codec);
  return buf;
}
