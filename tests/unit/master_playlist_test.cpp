// The master playlist's attributes over plain per-stream facts: codec strings, rates, languages,
// names, and the playlist itself.
#include "master_playlist.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

RenditionFacts stream(AVMediaType type, AVCodecID codec, std::vector<uint8_t> extra = {}, int profile = -99) {
  RenditionFacts s;
  s.type = type;
  s.codec = codec;
  s.extradata = std::move(extra);
  s.profile = profile;
  return s;
}

struct CodecCase {
  const char *name;
  RenditionFacts stream;
  std::string codecs;
  int channels;
};

TEST(MasterPlaylist, CodecsOfWhatIsWritten) {
  // avcC of High 4.0; the same SPS in Annex B, with an emulation prevention byte further on.
  const std::vector<uint8_t> avcc = {1, 0x64, 0x00, 0x28, 0xFF, 0xE1};
  const std::vector<uint8_t> annexB = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1E, 0, 0, 3, 1, 0, 0, 1, 0x68, 0xEE};
  // hvcC of Main, level 3.1, compatibility flags 0x60000000, constraint byte 0x90.
  std::vector<uint8_t> hvcc = {1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93};
  hvcc.resize(23, 0);
  // The same profile, tier and level in an HEVC SPS (NAL type 33), Main 10 High tier.
  const std::vector<uint8_t> hevcSps = {0, 0, 1, 0x42, 0x01, 0x01, 0x22, 0x20, 0, 0, 3, 0, 0xB0, 0, 0, 3, 0, 0, 0, 120, 0xA0};
  // Copied into fragmented MP4 with the sets in band: the string names avc3/hev1, as the init does.
  RenditionFacts avcInBand = stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, annexB);
  avcInBand.setsInBand = true;
  RenditionFacts hevcInBand = stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC, hevcSps);
  hevcInBand.setsInBand = true;
  RenditionFacts stereoAac = stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {}, FF_PROFILE_AAC_LOW);
  stereoAac.channels = 2;
  RenditionFacts heAac = stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {}, FF_PROFILE_AAC_HE);
  heAac.channels = 6;
  RenditionFacts configAac = stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {0x2B, 0x92});  // object type 5 in the config
  RenditionFacts vp9 = stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9);
  vp9.encodedAsH264 = true;
  vp9.width = 1920;
  vp9.height = 1080;
  vp9.frameRateNum = 30;
  RenditionFacts mpeg2 = stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG2VIDEO, {}, FF_PROFILE_MPEG2_MAIN);
  mpeg2.encodedAsH264 = true;
  mpeg2.width = 320;
  mpeg2.height = 240;
  mpeg2.frameRateNum = 25;
  // VP9 copied into fragmented MP4: the profile from the chroma and depth where the stream states
  // none, the level from the picture size.
  auto vp9Copied = [](int width, int height, int depth, bool chroma420, int profile) {
    RenditionFacts v = stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9, {}, profile);
    v.width = width;
    v.height = height;
    v.bitDepth = depth;
    v.chroma420 = chroma420;
    return v;
  };
  // av1C: marker and version, profile and level, tier, depth and chroma flags.
  const std::vector<uint8_t> av1c = {0x81, 0x00, 0x0C, 0x00};
  const std::vector<uint8_t> av1c10 = {0x81, 0x28, 0xCC, 0x00};  // High profile, level 8 (4.0), High tier, 10-bit
  RenditionFacts ac3 = stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AC3);
  ac3.channels = 6;
  const std::vector<CodecCase> cases = {
      {"H.264 from avcC", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, avcc), "avc1.640028", 0},
      {"H.264 from an Annex B SPS", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, annexB), "avc1.4d401e", 0},
      {"H.264 without parameters", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264), "", 0},
      {"HEVC from hvcC", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC, hvcc), "hvc1.1.6.L93.90", 0},
      {"HEVC from an Annex B SPS", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC, hevcSps), "hvc1.2.4.H120.B0", 0},
      {"H.264 with its sets in band", avcInBand, "avc3.4d401e", 0},
      {"HEVC with its sets in band", hevcInBand, "hev1.2.4.H120.B0", 0},
      {"MPEG-2 Main", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG2VIDEO, {}, FF_PROFILE_MPEG2_MAIN), "mp4v.61", 0},
      {"VP9 copied: no string known", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9), "", 0},
      {"VP9 encoded as H.264, 1080p30", vp9, "avc1.640028", 0},
      {"MPEG-2 encoded as H.264, 240p25", mpeg2, "avc1.64000d", 0},
      {"VP9 copied, 360p", vp9Copied(640, 360, 8, true, -99), "vp09.00.21.08", 0},
      {"VP9 copied, 1080p 10-bit", vp9Copied(1920, 1080, 10, true, -99), "vp09.02.40.10", 0},
      {"VP9 copied, 1080p 4:4:4", vp9Copied(1920, 1080, 8, false, -99), "vp09.01.40.08", 0},
      {"VP9 copied, its profile as stated", vp9Copied(3840, 2160, 8, true, 0), "vp09.00.50.08", 0},
      {"AV1 from av1C", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AV1, av1c), "av01.0.00M.08", 0},
      {"AV1 from av1C, High profile and tier, 10-bit", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AV1, av1c10), "av01.1.08H.10", 0},
      {"AV1 without av1C: no string known", stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AV1, {0x12, 0x00}), "", 0},
      {"AAC LC copied", stereoAac, "mp4a.40.2", 2},
      {"HE-AAC copied, its channels", heAac, "mp4a.40.5", 6},
      {"AAC object type from its config", configAac, "mp4a.40.5", 0},
      {"AC-3 5.1 transcoded: AAC LC stereo", ac3, "mp4a.40.2", 2},
      {"MP3 transcoded", stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3), "mp4a.40.2", 2},
  };
  for (const CodecCase &c : cases) {
    const WrittenForm form = written_form(c.stream);
    EXPECT_EQ(form.codecs, c.codecs) << c.name;
    EXPECT_EQ(form.channels, c.channels) << c.name;
  }
}

TEST(MasterPlaylist, RatesFromSegmentBytes) {
  // 2 s and 1 s segments (90 kHz): 50 000 B in 2 s is 200 kb/s, 40 000 B in 1 s 320 kb/s.
  const Rates r = rendition_rates({50000, 40000}, {180000, 90000});
  EXPECT_EQ(r.peak, 320000);
  EXPECT_EQ(r.average, 240000);
  // A segment without length counts for neither.
  EXPECT_EQ(rendition_rates({1000, 99999}, {90000, 0}).peak, 8000);
  // A last segment of 5.333 ms, whose EXTINF says 0.005: its 64 packets take 19.25 Mb/s by that,
  // not the 18.05 of its exact length. One that rounds up is taken at its EXTINF too.
  EXPECT_EQ(rendition_rates({90000, 64 * 188}, {90000, 480}).peak, 19251200);
  EXPECT_EQ(rendition_rates({90000, 64 * 188}, {90000, 420}).peak, 19251200);
  EXPECT_EQ(ts_bytes_of_pes(0), 188);
  EXPECT_EQ(ts_bytes_of_pes(184 - 27), 188);
  EXPECT_EQ(ts_bytes_of_pes(184 - 26), 376);
  // Each PID padded to 16 packets at a time; the tables of 1 s as a cut writes them: PAT, PMT and
  // SDT 16 packets each (a second counted up from 1.002 s would give 88 packets).
  EXPECT_EQ(ts_padded_bytes(0), 0);
  EXPECT_EQ(ts_padded_bytes(188), 16 * 188);
  EXPECT_EQ(ts_padded_bytes(17 * 188), 32 * 188);
  EXPECT_EQ(ts_table_bytes(90180), 48 * 188);
  EXPECT_EQ(ts_table_bytes(2 * 90000), 80 * 188);
}

TEST(MasterPlaylist, BandwidthIsTheDearestCombination) {
  RenditionFacts video = stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {1, 0x64, 0, 0x1F});
  video.segmentBytes = {100000, 50000};
  RenditionFacts cheap = stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {}, FF_PROFILE_AAC_LOW);
  cheap.segmentBytes = {10000, 10000};
  RenditionFacts dear = stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {}, FF_PROFILE_AAC_HE);
  dear.segmentBytes = {1000, 30000};
  RenditionFacts sub = stream(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP);
  sub.segmentBytes = {100, 100};
  const std::vector<int64_t> ticks = {90000, 90000};
  const VariantAttributes v = variant_attributes(&video, {cheap, dear}, {sub}, ticks);
  // Peaks: video 800 000, the dearer audio 240 000, the subtitles 800.
  EXPECT_EQ(v.bandwidth, 800000 + 240000 + 800);
  // Averages: video 600 000, the audio whose average is highest 124 000, subtitles 800.
  EXPECT_EQ(v.averageBandwidth, 600000 + 124000 + 800);
  EXPECT_EQ(v.codecs, "avc1.64001f,mp4a.40.2,mp4a.40.5");
  // A video whose string is unknown leaves CODECS out rather than name less than is written.
  const RenditionFacts vp9 = stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9);
  EXPECT_EQ(variant_attributes(&vp9, {cheap}, {}, ticks).codecs, "");
  EXPECT_EQ(variant_attributes(nullptr, {cheap}, {}, ticks).codecs, "mp4a.40.2");
}

TEST(MasterPlaylist, LanguagesAndNames) {
  const std::vector<std::pair<std::string, std::string>> tags = {
      {"eng", "en"}, {"fre", "fr"}, {"fra", "fr"}, {"ger", "de"}, {"DEU", "de"}, {"en", "en"},
      {"und", ""},   {"", ""},      {"tlh", "tlh"}, {"e1", ""},   {"english", ""},
      // Beyond the common languages: the two-letter code of either three-letter form.
      {"geo", "ka"}, {"kat", "ka"}, {"arm", "hy"}, {"mao", "mi"}, {"urd", "ur"}, {"fil", "fil"}};
  for (const auto &[code, tag] : tags) EXPECT_EQ(language_tag(code), tag) << code;
  EXPECT_EQ(language_name("spa"), "Spanish");
  EXPECT_EQ(language_name("geo"), "Georgian");
  EXPECT_EQ(language_name("nbl"), "South Ndebele");
  EXPECT_EQ(language_name("tlh"), "");

  std::vector<RenditionFacts> s(6);
  s[0].language = "eng";
  s[1].language = "eng";
  s[2].title = "Commentary";
  s[2].language = "eng";
  s[3].language = "xyz";
  s[4].language = "eng";
  s[4].forced = true;
  s[5].title = "English";
  EXPECT_EQ(rendition_names(s, "Audio"), (std::vector<std::string>{"English", "English (2)", "Commentary", "Audio 4",
                                                                    "English (forced)", "English (3)"}));
}

TEST(MasterPlaylist, PrintsRenditionsAndTheVariant) {
  RenditionFacts video = stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {1, 0x64, 0, 0x28});
  video.index = 0;
  video.width = 1920;
  video.height = 1080;
  video.frameRateNum = 30000;
  video.frameRateDen = 1001;
  video.segmentBytes = {1000000};
  RenditionFacts en = stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {}, FF_PROFILE_AAC_LOW);
  en.index = 1;
  en.channels = 2;
  en.language = "eng";
  en.segmentBytes = {25000};
  RenditionFacts es = stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AC3);
  es.index = 2;
  es.channels = 6;
  es.language = "spa";
  es.title = "Castellano \"5.1\"";
  es.segmentBytes = {50000};
  RenditionFacts sub = stream(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP);
  sub.index = 4;
  sub.forced = true;
  sub.segmentBytes = {200};
  MasterPlan plan;
  plan.video = &video;
  plan.audio = {en, es};
  plan.preferredAudio = 0;
  plan.subtitles = {sub};
  plan.segmentTicks = {4 * 90000};
  EXPECT_EQ(format_master(plan),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",LANGUAGE=\"en\",CHANNELS=\"2\","
            "DEFAULT=YES,AUTOSELECT=YES,URI=\"1.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Castellano 5.1\",LANGUAGE=\"es\",CHANNELS=\"2\","
            "DEFAULT=NO,AUTOSELECT=YES,URI=\"2.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Subtitles 1 (forced)\",DEFAULT=NO,AUTOSELECT=YES,"
            "FORCED=YES,URI=\"4.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2100400,AVERAGE-BANDWIDTH=2100400,CODECS=\"avc1.640028,mp4a.40.2\","
            "RESOLUTION=1920x1080,FRAME-RATE=29.970,AUDIO=\"audio\",SUBTITLES=\"subs\"\n0.m3u8\n");

  // Audio alone: the variant is the preferred audio's playlist.
  MasterPlan audioOnly;
  audioOnly.audio = {en, es};
  audioOnly.preferredAudio = 1;
  audioOnly.segmentTicks = {4 * 90000};
  const std::string text = format_master(audioOnly);
  EXPECT_NE(text.find("NAME=\"Castellano 5.1\",LANGUAGE=\"es\",CHANNELS=\"2\",DEFAULT=YES"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-STREAM-INF:BANDWIDTH=100000,AVERAGE-BANDWIDTH=100000,CODECS=\"mp4a.40.2\",AUDIO=\"audio\"\n"
                      "2.m3u8\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("SUBTITLES"), std::string::npos);
}

}  // namespace
