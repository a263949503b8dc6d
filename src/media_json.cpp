#include "media_json.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Everything goes straight to stderr as it is produced; main makes stderr fully buffered in
// probe mode, so the many small writes stay cheap.

static const char json_escape[] = {'"', '\\', '\b', '\f', '\n', '\r', '\t', 0};
static const char json_subst[] = {'"', '\\', 'b', 'f', 'n', 'r', 't', 0};

// U+FFFD, written for each byte that belongs to no well-formed character.
static const char kReplacement[] = "\xef\xbf\xbd";

// Metadata values longer than this are cut. The cut counts source bytes (a byte written as
// U+FFFD counts as one) and leaves out a character that would not fit whole.
static const size_t kMaxValueBytes = 255;

size_t utf8_char_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // The lead byte gives the length and the range of the second byte; the range is what keeps
  // out overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF
  }
  if (bytes.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; i++)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  return length;
}

size_t utf8_cut_length(std::string_view value, size_t limit) {
  size_t kept = 0;
  while (kept < value.size()) {
    const size_t length = utf8_char_length(value.substr(kept));
    const size_t step = length ? length : 1;
    if (kept + step > limit) break;
    kept += step;
  }
  return kept;
}

static void print_escaped_byte(unsigned char c) {
  for (const char *e = json_escape; *e; e++) {
    if (static_cast<unsigned char>(*e) == c) {
      fprintf(stderr, "\\%c", json_subst[e - json_escape]);
      return;
    }
  }
  if (c < 0x20)
    fprintf(stderr, "\\u00%02x", c);
  else
    putc(c, stderr);
}

void json_escape_str_print(const char *text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t length = utf8_char_length(rest);
    if (length == 1)
      print_escaped_byte(static_cast<unsigned char>(rest.front()));
    else if (length > 1)
      fwrite(rest.data(), 1, length, stderr);
    else
      fputs(kReplacement, stderr);
    rest.remove_prefix(length ? length : 1);
  }
}

void json_escape_quote_str_print(const char *text) {
  putc('"', stderr);
  json_escape_str_print(text);
  putc('"', stderr);
}

// The rounded hundredfold only picks the form; the value written is always d itself.
static void print_fps(double d) {
  uint64_t v = static_cast<uint64_t>(lrintf(static_cast<float>(d * 100.0)));
  if (!v)
    fprintf(stderr, "%1.4f", d);
  else if (v % 100)
    fprintf(stderr, "%3.2f", d);
  else
    fprintf(stderr, "%1.0f", d);
}

static void dump_metadata(const AVDictionary *m, const char *indent) {
  fprintf(stderr, "%s\"metadata\": {\n", indent);
  // A dictionary holding only the language (any case) has nothing left to show: the stream
  // object carries it as "lang".
  bool only_language = av_dict_count(m) == 1 && av_dict_get(m, "language", nullptr, 0);
  if (m && !only_language) {
    bool first = true;
    const AVDictionaryEntry *entry = nullptr;
    while ((entry = av_dict_get(m, "", entry, AV_DICT_IGNORE_SUFFIX))) {
      if (!strcmp(entry->key, "language")) continue;
      if (!first) fputs(",\n", stderr);
      first = false;
      fprintf(stderr, "%s  ", indent);
      json_escape_quote_str_print(entry->key);
      fputs(": ", stderr);
      char value[kMaxValueBytes + 1];
      av_strlcpy(value, entry->value, utf8_cut_length(entry->value, kMaxValueBytes) + 1);
      json_escape_quote_str_print(value);
    }
  }
  fprintf(stderr, "\n%s}", indent);
}

static void print_codec_description(const AVCodecParameters *par) {
  char description[256] = "";
  AVCodecContext *codec = avcodec_alloc_context3(nullptr);
  if (codec && avcodec_parameters_to_context(codec, par) >= 0)
    avcodec_string(description, sizeof description, codec, 0);
  avcodec_free_context(&codec);
  json_escape_quote_str_print(description);
}

static void print_rate(const char *member, AVRational rate, bool as_ticks) {
  if (!rate.num || !rate.den) return;
  fputs(member, stderr);
  print_fps(as_ticks ? 1.0 / av_q2d(rate) : av_q2d(rate));
}

static void dump_stream_format(const AVFormatContext *ic, int i) {
  const AVStream *st = ic->streams[i];
  const AVCodecParameters *par = st->codecpar;

  fprintf(stderr, "        {\n          \"stream\": %d,\n", i);
  if (ic->iformat->flags & AVFMT_SHOW_IDS) fprintf(stderr, "          \"pid\": %d,\n", st->id);
  if (const AVDictionaryEntry *lang = av_dict_get(st->metadata, "language", nullptr, 0)) {
    fputs("          \"lang\": ", stderr);
    json_escape_quote_str_print(lang->value);
    fputs(",\n", stderr);
  }

  fputs("          \"codec\": ", stderr);
  print_codec_description(par);
  fputs(",\n          \"codec_type\": ", stderr);
  const char *type = av_get_media_type_string(par->codec_type);
  json_escape_quote_str_print(type ? type : "unknown");
  fputs(",\n          \"codec_name\": ", stderr);
  json_escape_quote_str_print(avcodec_get_name(par->codec_id));

  // Only a container aspect ratio that overrides the codec's is worth showing.
  if (st->sample_aspect_ratio.num && av_cmp_q(st->sample_aspect_ratio, par->sample_aspect_ratio)) {
    AVRational display;
    av_reduce(&display.num, &display.den,
              static_cast<int64_t>(par->width) * st->sample_aspect_ratio.num,
              static_cast<int64_t>(par->height) * st->sample_aspect_ratio.den, 1024 * 1024);
    fprintf(stderr,
            ",          \"sample_aspect_ratio\": \"%d:%d\",\n"
            "          \"display_aspect_ratio\": \"%d:%d\"",
            st->sample_aspect_ratio.num, st->sample_aspect_ratio.den, display.num, display.den);
  }

  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    print_rate(",\n          \"fps\": ", st->avg_frame_rate, false);
    print_rate(",\n          \"guessed_time_base\": ", st->r_frame_rate, false);
    print_rate(",\n          \"container_time_base\": ", st->time_base, true);
    print_rate(",\n          \"codec_time_base\": ", av_stream_get_codec_timebase(st), true);
  }

  static const char *const disposition_words[] = {
      " (default)", " (dub)",      " (original)",          " (comment)",         " (lyrics)",
      " (karaoke)", " (forced)",   " (hearing impaired)", " (visual impaired)", " (clean effects)",
  };
  fputs(",\n          \"disposition\": \"", stderr);
  for (size_t bit = 0; bit < sizeof disposition_words / sizeof *disposition_words; bit++)
    if (st->disposition & (1 << bit)) fputs(disposition_words[bit], stderr);
  fputs("\",\n", stderr);

  dump_metadata(st->metadata, "          ");
  fputs("\n        }", stderr);
}

// Single precision on purpose: the document's durations carry its rounding (10010000 us is
// written as 10010.000229).
static void print_duration_ms(int64_t duration) {
  float seconds = static_cast<float>(duration) / 1000000.0f;
  fprintf(stderr, "%0f", static_cast<double>(seconds) * 1000.0);
}

static void print_start_seconds(int64_t start_time) {
  int whole = static_cast<int>(start_time / 1000000);
  int micros = static_cast<int>(std::llabs(start_time % 1000000));
  // The whole seconds alone lose the sign of a start just below zero.
  if (start_time < 0 && whole == 0) putc('-', stderr);
  fprintf(stderr, "%d.%06d", whole, micros);
}

void av_dump_format2(AVFormatContext *ic, int index, const char *url) {
  fputs("{\n", stderr);
  // Streams written inside a program are left out of the top-level list.
  uint8_t *in_program = nullptr;
  if (ic->nb_streams) {
    in_program = static_cast<uint8_t *>(av_mallocz(ic->nb_streams));
    if (!in_program) return;
  }

  fprintf(stderr, "  \"type\": \"%s\",\n  \"index\": %d,\n  \"format\": ", "Input", index);
  json_escape_quote_str_print(ic->iformat->name);
  fprintf(stderr, ",\n  \"%s\": ", "source");
  json_escape_quote_str_print(url);
  fputs(",\n", stderr);
  dump_metadata(ic->metadata, "  ");

  fputs(",\n  \"duration\": ", stderr);
  if (ic->duration == AV_NOPTS_VALUE)
    fputs("null", stderr);
  else
    print_duration_ms(ic->duration);
  if (ic->start_time != AV_NOPTS_VALUE) {
    fputs(",\n  \"start\": ", stderr);
    print_start_seconds(ic->start_time);
  }
  fputs(",\n  \"bitrate\": \"", stderr);
  if (ic->bit_rate)
    fprintf(stderr, "%" PRId64 " kb/s", ic->bit_rate / 1000);
  else
    fputs("N/A", stderr);
  fputs("\",\n", stderr);

  fputs("  \"chapters\": [\n", stderr);
  for (unsigned i = 0; i < ic->nb_chapters; i++) {
    const AVChapter *ch = ic->chapters[i];
    fprintf(stderr, "    {\"start\": %f, \"end\": %f}%s\n", ch->start * av_q2d(ch->time_base),
            ch->end * av_q2d(ch->time_base), i + 1 < ic->nb_chapters ? "," : "");
  }

  fputs("  ],\n  \"programs\": [\n", stderr);
  for (unsigned i = 0; i < ic->nb_programs; i++) {
    const AVProgram *program = ic->programs[i];
    fprintf(stderr, "    {\n      \"pid\": %d,\n      \"name\": ", program->id);
    const AVDictionaryEntry *name = av_dict_get(program->metadata, "name", nullptr, 0);
    json_escape_quote_str_print(name ? name->value : "");
    fputs(",\n", stderr);
    dump_metadata(program->metadata, "      ");
    fputs(",\n      \"streams\": [\n", stderr);
    for (unsigned k = 0; k < program->nb_stream_indexes; k++) {
      if (k) fputs(",\n", stderr);
      dump_stream_format(ic, program->stream_index[k]);
      in_program[program->stream_index[k]] = 1;
    }
    fprintf(stderr, "\n      ]\n    }%s\n", i + 1 < ic->nb_programs ? "," : "");
  }

  fputs("  ],\n  \"streams\": [", stderr);
  bool first = true;
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    if (in_program[i]) continue;
    if (!first) putc(',', stderr);
    first = false;
    putc('\n', stderr);
    dump_stream_format(ic, i);
  }
  fputs("\n  ]\n", stderr);
  av_free(in_program);
  fputs("}\n", stderr);
}
