/*
 * Builds demuxer contexts in memory, has av_dump_format2 write them to stderr as JSON, and checks
 * the captured text. One test compares a complete document byte for byte; the other walks a table
 * whose entries each edit a fresh source and name the byte runs that must or must not appear. Runs
 * carry their own indentation, commas and line breaks, so they pin layout as well as values. Both
 * tests end by handing their documents to json_errors, since text with all the right runs could
 * still be malformed JSON.
 */
#include <gtest/gtest.h>

#include <vector>

#include "media_json_support.h"

namespace {

TEST(MediaJsonDocument, WorkedExampleByteForByte) {
  // The duration is in microseconds and is written in milliseconds after passing through single
  // precision: 10010000 is 10.01 s, whose nearest float gives 10010.000229. The start is written
  // in seconds, 1.400000, and the bit rate is divided by 1000.
  FakeSource ic = fake_source("mpegts", 10010000, 1400000, 1500000);
  // The program starts without streams because none exist yet; stream 0 is attached further down,
  // once it has been created.
  add_program(ic.get(), 1, {}, "News");
  AVStream *video = add_video(ic.get(), 256);
  // A zero numerator means the ratio is unset, so the expected text has no aspect ratio lines.
  video->sample_aspect_ratio = {0, 1};
  video->avg_frame_rate = video->r_frame_rate = {25, 1};
  // Time bases are written inverted, so 1/50 appears as 50, just as the stream's 1/90000 appears
  // as 90000.
  set_codec_time_base(video, {1, 50});
  AVStream *audio = add_audio(ic.get(), 257);
  av_dict_set(&audio->metadata, "language", "eng", 0);
  // Only the video joins the program. The audio, listed by no program, therefore lands in the
  // top-level streams list, at the same indentation as a stream inside a program.
  av_program_add_stream_index(ic.get(), 1, 0);

  // The codec texts are computed by codec_description instead of being spelled out, so the
  // library's own wording is not fixed here. An empty metadata object holds one blank line, while
  // an empty chapters list holds none.
  std::string expected = std::string() +
                         "{\n"
                         "  \"type\": \"Input\",\n"
                         "  \"index\": 0,\n"
                         "  \"format\": \"mpegts\",\n"
                         "  \"source\": \"in.ts\",\n"
                         "  \"metadata\": {\n"
                         "\n"
                         "  },\n"
                         "  \"duration\": 10010.000229,\n"
                         "  \"start\": 1.400000,\n"
                         "  \"bitrate\": \"1500 kb/s\",\n"
                         "  \"chapters\": [\n"
                         "  ],\n"
                         "  \"programs\": [\n"
                         "    {\n"
                         "      \"pid\": 1,\n"
                         "      \"name\": \"News\",\n"
                         "      \"metadata\": {\n"
                         "        \"name\": \"News\"\n"
                         "      },\n"
                         "      \"streams\": [\n"
                         "        {\n"
                         "          \"stream\": 0,\n"
                         "          \"pid\": 256,\n"
                         "          \"codec\": \"" + codec_description(video) + "\",\n"
                         "          \"codec_type\": \"video\",\n"
                         "          \"codec_name\": \"h264\",\n"
                         "          \"fps\": 25,\n"
                         "          \"guessed_time_base\": 25,\n"
                         "          \"container_time_base\": 90000,\n"
                         "          \"codec_time_base\": 50,\n"
                         "          \"disposition\": \"\",\n"
                         "          \"metadata\": {\n"
                         "\n"
                         "          }\n"
                         "        }\n"
                         "      ]\n"
                         "    }\n"
                         "  ],\n"
                         "  \"streams\": [\n"
                         "        {\n"
                         "          \"stream\": 1,\n"
                         "          \"pid\": 257,\n"
                         "          \"lang\": \"eng\",\n"
                         "          \"codec\": \"" + codec_description(audio) + "\",\n"
                         "          \"codec_type\": \"audio\",\n"
                         "          \"codec_name\": \"aac\",\n"
                         "          \"disposition\": \"\",\n"
                         "          \"metadata\": {\n"
                         "\n"
                         "          }\n"
                         "        }\n"
                         "  ]\n"
                         "}\n";
  std::string doc = document_of(ic.get());
  EXPECT_EQ(doc, expected);
  // The three blank lines inside empty metadata objects count towards the 54; the final line break
  // does not open another line.
  EXPECT_EQ(split_lines(doc).size(), 54u);
  EXPECT_EQ(json_errors({doc}), "");
}

// One entry of the edge case table. A run is searched for anywhere in the document, so an absent
// run must be specific enough not to match an unrelated field.
struct Case {
  const char *name;
  // Edits the source in place. Whatever it leaves alone keeps the defaults of fake_source, such as
  // a start of 1.4 s and a rate of 1500 kb/s.
  std::function<void(AVFormatContext *)> build;
  std::vector<std::string> present;  // exact byte runs of the document
  // The default initialisers here and on the format let an entry stop after its present runs.
  std::vector<std::string> absent{};
  const char *format = "mpegts";
};

void set_meta(AVDictionary **m, std::initializer_list<std::pair<const char *, std::string>> kv) {
  // With flags 0 the dictionary copies both strings, so the pointer from c_str need not outlive
  // the call. Entries keep their insertion order, which the expected runs rely on.
  for (const auto &[key, value] : kv) av_dict_set(m, key, value.c_str(), 0);
}

// The parentheses matter: with braces this would be a string of two characters. The runs use it
// where ten blanks directly follow the comma after codec_name, with no line break between them.
const std::string kTenBlanks(10, ' ');
// U+FFFD as its three UTF-8 bytes, the replacement for one byte that belongs to no well-formed
// character.
const std::string kFffd = "\xef\xbf\xbd";

// Repeats a text of several bytes, which the count constructor of std::string cannot do; zero
// times gives an empty string.
std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; i++) all += text;
  return all;
}
// Ends at the stream's closing brace without a comma or line break, so it matches the last stream
// of a list as well as an earlier one.
const std::string kEmptyStreamMetadata = "          \"metadata\": {\n\n          }\n        }";

// For entries that test the untouched source, where chapters, programs and streams are all empty.
void no_streams(AVFormatContext *) {}

// The strings used in these runs must be defined above the table, because objects at namespace
// scope in one file are initialised in order of definition.
const Case kCases[] = {
    {"no chapters", no_streams, {"  \"chapters\": [\n  ],\n"}},
    {"one chapter",
     [](AVFormatContext *ic) { add_chapter(ic, {1, 1000}, 0, 5000); },
     {"  \"chapters\": [\n    {\"start\": 0.000000, \"end\": 5.000000}\n  ],\n"}},
    {"two chapters",
     [](AVFormatContext *ic) {
       add_chapter(ic, {1, 1000}, 0, 5000);
       // A different time base from the first chapter shows that each is converted with its own:
       // 450000 / 90000 is 5 s and 945000 / 90000 is 10.5 s.
       add_chapter(ic, {1, 90000}, 450000, 945000);
     },
     {"    {\"start\": 0.000000, \"end\": 5.000000},\n"
      "    {\"start\": 5.000000, \"end\": 10.500000}\n  ],\n"}},
    {"no programs: every stream at the top",
     [](AVFormatContext *ic) {
       add_video(ic);
       add_audio(ic);
     },
     {"  \"programs\": [\n  ],\n  \"streams\": [\n        {\n          \"stream\": 0,\n",
      "\n        },\n        {\n          \"stream\": 1,\n"}},
    {"every stream in a program: empty top-level list",
     [](AVFormatContext *ic) {
       add_video(ic);
       add_audio(ic);
       add_program(ic, 1, {0, 1}, "A");
     },
     {"        },\n        {\n          \"stream\": 1,\n", "\n      ]\n    }\n  ],\n  \"streams\": [\n  ]\n}\n"}},
    {"stream listed by two programs",
     [](AVFormatContext *ic) {
       add_video(ic);
       add_audio(ic);
       add_program(ic, 1, {0}, "A");
       // Stream 0 is written out in full under both programs, and the absent run checks that it
       // does not also head the top-level list, which keeps stream 1 alone.
       add_program(ic, 2, {0}, "B");
     },
     {"      \"name\": \"A\"\n      },\n      \"streams\": [\n        {\n          \"stream\": 0,\n",
      "      \"name\": \"B\"\n      },\n      \"streams\": [\n        {\n          \"stream\": 0,\n",
      "  ],\n  \"streams\": [\n        {\n          \"stream\": 1,\n"},
     {"  ],\n  \"streams\": [\n        {\n          \"stream\": 0,\n"}},
    {"program without streams or name",
     [](AVFormatContext *ic) { add_program(ic, 7, {}); },
     {"      \"pid\": 7,\n      \"name\": \"\",\n      \"metadata\": {\n\n      },\n"
      "      \"streams\": [\n\n      ]\n    }\n  ],\n"}},
    {"no streams", no_streams, {"  ],\n  \"streams\": [\n  ]\n}\n"}},
    {"unknown duration and start",
     [](AVFormatContext *ic) {
       // The three unknowns are written differently: the duration becomes null, the bit rate
       // becomes N/A and the start is left out. The absent run is the bare word start, so this
       // source must have no chapters, whose entries contain it too.
       ic->duration = AV_NOPTS_VALUE;
       ic->start_time = AV_NOPTS_VALUE;
       ic->bit_rate = 0;
     },
     {"  },\n  \"duration\": null,\n  \"bitrate\": \"N/A\",\n"},
     {"start"}},
    {"single precision duration, bit rate below 1000",
     [](AVFormatContext *ic) {
       // 5.312 s has no exact float; the nearest one lies just below it, hence 5311.999798.
       ic->duration = 5312000;
       // Integer division makes 999 / 1000 zero, yet the rate is known, so it is written as 0 kb/s
       // and not as N/A.
       ic->bit_rate = 999;
     },
     {"  \"duration\": 5311.999798,\n", "  \"bitrate\": \"0 kb/s\",\n"}},
    {"whole duration",
     [](AVFormatContext *ic) { ic->duration = 10000000; },
     {"  \"duration\": 10000.000000,\n"}},
    {"start just below zero",
     [](AVFormatContext *ic) { ic->start_time = -500000; },
     {"  \"start\": -0.500000,\n"}},
    {"start below minus one second",
     [](AVFormatContext *ic) { ic->start_time = -1500000; },
     {"  \"start\": -1.500000,\n"}},
    {"start of a few milliseconds",
     [](AVFormatContext *ic) { ic->start_time = 2500; },
     {"  \"start\": 0.002500,\n"}},
    {"start zero", [](AVFormatContext *ic) { ic->start_time = 0; }, {"  \"start\": 0.000000,\n"}},
    {"container aspect ratio overrides an unset codec one",
     [](AVFormatContext *ic) {
       AVStream *st = add_video(ic);
       st->codecpar->width = 1920;
       st->codecpar->height = 1080;
       st->codecpar->sample_aspect_ratio = {0, 1};
       // The container's ratio is shown because it is set and differs from the codec's 0/1. The
       // display ratio is 1920 * 1 to 1080 * 1, reduced to 16:9.
       st->sample_aspect_ratio = {1, 1};
     },
     {kTenBlanks + "\"codec_name\": \"h264\"," + kTenBlanks +
      "\"sample_aspect_ratio\": \"1:1\",\n" + kTenBlanks +
      "\"display_aspect_ratio\": \"16:9\",\n          \"container_time_base\": 90000,\n"}},
    {"PAL 4:3",
     [](AVFormatContext *ic) {
       AVStream *st = add_video(ic, 256, AV_CODEC_ID_MPEG2VIDEO);
       st->codecpar->width = 720;
       st->codecpar->height = 576;
       // This is the shape of one pixel, not of the picture: 720 * 4 to 576 * 3 is 2880:1728,
       // which reduces to 5:3.
       st->sample_aspect_ratio = {4, 3};
     },
     {"\"sample_aspect_ratio\": \"4:3\",\n          \"display_aspect_ratio\": \"5:3\",\n"}},
    {"display aspect ratio beyond 1024 is kept exact",
     [](AVFormatContext *ic) {
       AVStream *st = add_video(ic);
       // 1921 and 1080 share no factor, so a reduction limited to terms of 1024 would have to
       // approximate the ratio.
       st->codecpar->width = 1921;
       st->codecpar->height = 1080;
       st->sample_aspect_ratio = {1, 1};
     },
     {"\"display_aspect_ratio\": \"1921:1080\",\n"}},
    {"codec aspect ratio 0/0 differs from the container's",
     [](AVFormatContext *ic) {
       AVStream *st = add_video(ic);
       // Comparing with 0/0 has no defined result, and that must count as different. The default
       // picture of 320 by 240 with square pixels then gives 4:3.
       st->codecpar->sample_aspect_ratio = {0, 0};
       st->sample_aspect_ratio = {1, 1};
     },
     {"\"sample_aspect_ratio\": \"1:1\",\n          \"display_aspect_ratio\": \"4:3\",\n"}},
    {"equal or unset aspect ratios are not shown",
     [](AVFormatContext *ic) {
       AVStream *equal = add_video(ic);
       // Both sides are set but equal, while the next stream has an unset container ratio. The
       // absent run is the common tail of both field names, so it covers sample and display ratios
       // in both streams.
       equal->codecpar->sample_aspect_ratio = equal->sample_aspect_ratio = {4, 3};
       add_video(ic, 258)->sample_aspect_ratio = {0, 1};
     },
     {},
     {"aspect_ratio"}},
    {"all four video rates",
     [](AVFormatContext *ic) {
       AVStream *st = add_video(ic);
       // 30000/1001 is 29.97 and 60000/1001 is 59.94. The codec time base 1001/60000 is inverted
       // before it is written, so it also gives 59.94.
       st->avg_frame_rate = {30000, 1001};
       st->r_frame_rate = {60000, 1001};
       st->time_base = {1, 1000};
       set_codec_time_base(st, {1001, 60000});
     },
     {"\"codec_name\": \"h264\",\n          \"fps\": 29.97,\n          \"guessed_time_base\": 59.94,\n"
      "          \"container_time_base\": 1000,\n          \"codec_time_base\": 59.94,\n"
      "          \"disposition\""}},
    {"rates with a zero part are left out",
     [](AVFormatContext *ic) {
       AVStream *st = add_video(ic);
       // A zero in either part is enough to drop a rate. The container time base survives because
       // add_video set it to 1/90000.
       st->avg_frame_rate = {0, 0};
       st->r_frame_rate = {25, 0};
       set_codec_time_base(st, {1, 0});
     },
     {"\"codec_name\": \"h264\",\n          \"container_time_base\": 90000,\n          \"disposition\""},
     {"fps", "guessed_time_base", "codec_time_base"}},
    {"audio never has rates",
     [](AVFormatContext *ic) {
       AVStream *st = add_audio(ic);
       // The rates are set on purpose, so their absence must come from the media type and not from
       // missing values.
       st->avg_frame_rate = st->r_frame_rate = {25, 1};
       set_codec_time_base(st, {1, 48000});
     },
     {"\"codec_name\": \"aac\",\n          \"disposition\""},
     {"fps", "time_base"}},
    {"dispositions in bit order, unlisted bits silent",
     [](AVFormatContext *ic) {
       // FORCED is named first here but written last, since the output follows the bits from
       // lowest to highest.
       add_audio(ic)->disposition = AV_DISPOSITION_FORCED | AV_DISPOSITION_DEFAULT;
       add_audio(ic, 258)->disposition = AV_DISPOSITION_ATTACHED_PIC;
       // Sets the ten lowest bits, which are the ten with a written name; the attached picture bit
       // of the stream before lies just above them and yields an empty text.
       add_audio(ic, 259)->disposition = 0x3ff;
     },
     {"\"disposition\": \" (default) (forced)\",\n", "\"disposition\": \"\",\n",
      "\"disposition\": \" (default) (dub) (original) (comment) (lyrics) (karaoke) (forced)"
      " (hearing impaired) (visual impaired) (clean effects)\",\n"}},
    {"language alone becomes lang",
     [](AVFormatContext *ic) { set_meta(&add_audio(ic)->metadata, {{"language", "eng"}}); },
     {"          \"lang\": \"eng\",\n", "\"disposition\": \"\",\n" + kEmptyStreamMetadata}},
    {"a lone Language is hidden whatever its case",
     [](AVFormatContext *ic) { set_meta(&add_audio(ic)->metadata, {{"Language", "ger"}}); },
     {"          \"lang\": \"ger\",\n", "\"disposition\": \"\",\n" + kEmptyStreamMetadata}},
    {"Language beside other keys is shown",
     [](AVFormatContext *ic) {
       // The lookup for lang ignores case, but only the exact key language is left out when other
       // keys are present, so Language appears in both places.
       set_meta(&add_audio(ic)->metadata, {{"Language", "ger"}, {"title", "Director"}});
     },
     {"          \"lang\": \"ger\",\n",
      "          \"metadata\": {\n            \"Language\": \"ger\",\n"
      "            \"title\": \"Director\"\n          }\n        }"}},
    {"exact language key beside others is left out of metadata",
     [](AVFormatContext *ic) {
       set_meta(&add_audio(ic)->metadata, {{"language", "fre"}, {"title", "Dub"}});
     },
     {"          \"lang\": \"fre\",\n",
      "          \"metadata\": {\n            \"title\": \"Dub\"\n          }\n        }"},
     {"\"language\""}},
    {"LANGUAGE beside other keys",
     [](AVFormatContext *ic) {
       set_meta(&add_audio(ic)->metadata, {{"LANGUAGE", "spa"}, {"title", "T"}});
     },
     {"          \"lang\": \"spa\",\n", "            \"LANGUAGE\": \"spa\",\n"}},
    {"container metadata holding only a language",
     [](AVFormatContext *ic) { set_meta(&ic->metadata, {{"language", "eng"}}); },
     {"  \"metadata\": {\n\n  },\n"}},
    {"long, empty and escaped values",
     [](AVFormatContext *ic) {
       // The 300 bytes are cut to 255. The literal for ctl is split after \x0c because the letter
       // c that follows is a hex digit and would be read as part of the escape.
       set_meta(&ic->metadata, {{"long", std::string(300, 'x')},
                                {"empty", ""},
                                {"ctl", "a\nb\x0b\r\x08\x0c" "c\t\"q\""},
                                {"k\"ey", "v"}});
     },
     {"  \"metadata\": {\n    \"long\": \"" + std::string(255, 'x') + "\",\n"
      "    \"empty\": \"\",\n"
      "    \"ctl\": \"a\\nb\\u000b\\r\\b\\fc\\t\\\"q\\\"\",\n"
      "    \"k\\\"ey\": \"v\"\n  },\n"}},
    {"a character that would not fit whole is left out by the cut",
     [](AVFormatContext *ic) {
       // The two bytes of the accented letter would end at 256, one past the cut, so the value
       // stops at 254 and the tail goes too.
       set_meta(&ic->metadata, {{"title", std::string(254, 'y') + "\xc3\xa9 tail"}});
     },
     {"    \"title\": \"" + std::string(254, 'y') + "\"\n  },\n"}},
    {"bytes outside UTF-8 in keys, values and lang: U+FFFD, one source byte each for the cut",
     [](AVFormatContext *ic) {
       // The cut counts source bytes: 255 of the 300 are kept, and each then becomes three bytes,
       // 765 in the document.
       set_meta(&ic->metadata, {{"latin1", std::string(300, '\xe9')}, {"k\xe9y", "caf\xe9"}});
       set_meta(&add_audio(ic)->metadata, {{"language", "e\xbdg"}});
     },
     {"    \"latin1\": \"" + repeated(kFffd, 255) + "\",\n    \"k" + kFffd + "y\": \"caf" + kFffd + "\"\n  },\n",
      "          \"lang\": \"e" + kFffd + "g\",\n"}},
    {"stream ids shown only for formats that have them",
     [](AVFormatContext *ic) {
       // The stream's id of 1 differs from the program's 3, so the absent run can only match a
       // stream id. The program's own id is still written for this format.
       add_video(ic, 1);
       add_program(ic, 3, {}, "P");
     },
     {"      \"pid\": 3,\n", "          \"stream\": 0,\n          \"codec\": "},
     {"\"pid\": 1,"},
     "matroska"},
    {"media type the library has no name for",
     [](AVFormatContext *ic) { add_stream(ic, AVMEDIA_TYPE_UNKNOWN, AV_CODEC_ID_NONE, 300); },
     {"          \"codec_type\": \"unknown\",\n          \"codec_name\": \"none\",\n"}},
};

TEST(MediaJsonDocument, EdgeCases) {
  std::vector<std::string> documents;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSource ic = fake_source(c.format);
    c.build(ic.get());
    std::string doc = document_of(ic.get());
    for (const std::string &run : c.present) EXPECT_NE(doc.find(run), std::string::npos) << run;
    for (const std::string &run : c.absent) EXPECT_EQ(doc.find(run), std::string::npos) << run;
    EXPECT_TRUE(doc.ends_with("\n}\n"));
    // HasFailure looks at the whole test, not at one entry, so the loop stops at the first failing
    // entry and prints its document once.
    if (HasFailure()) {
      ADD_FAILURE() << "document:\n" << doc;
      return;
    }
    documents.push_back(doc);
  }
  // Reached only when every entry passed its own checks; the documents are then parsed in one
  // batch.
  EXPECT_EQ(json_errors(documents), "");
}

}  // namespace
