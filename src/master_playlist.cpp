#include "master_playlist.h"

#include "transcode_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

std::string hex_byte(unsigned v) {
  char text[4];
  snprintf(text, sizeof text, "%02X", v & 0xFF);
  return text;
}

// avc1 (or avc3) strings in lower case, as the encoder's own is written.
std::string avc_string(const char *entry, uint8_t profile, uint8_t flags, uint8_t level) {
  char text[16];
  snprintf(text, sizeof text, "%s.%02x%02x%02x", entry, profile, flags, level);
  return text;
}

// The NAL units of an Annex B buffer, without their start codes.
std::vector<std::vector<uint8_t>> annex_b_units(const std::vector<uint8_t> &data) {
  std::vector<std::vector<uint8_t>> units;
  size_t i = 0;
  size_t start = std::string::npos;
  while (i + 2 < data.size()) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) end--;
        units.emplace_back(data.begin() + start, data.begin() + end);
      }
      i += 3;
      start = i;
    } else {
      i++;
    }
  }
  if (start != std::string::npos && start < data.size()) units.emplace_back(data.begin() + start, data.end());
  return units;
}

// The unit's bytes without its emulation prevention bytes (00 00 03).
std::vector<uint8_t> unescaped(const std::vector<uint8_t> &unit) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : unit) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

std::string avc_codecs(const std::vector<uint8_t> &extra, const char *entry) {
  // avcC: version 1, then profile, its compatibility flags and level.
  if (extra.size() >= 4 && extra[0] == 1) return avc_string(entry, extra[1], extra[2], extra[3]);
  for (const std::vector<uint8_t> &unit : annex_b_units(extra)) {
    if (unit.size() < 4 || (unit[0] & 0x1F) != 7) continue;
    const std::vector<uint8_t> sps = unescaped(unit);
    return avc_string(entry, sps[1], sps[2], sps[3]);
  }
  return {};
}

// `ptl`: the 12 bytes of the general profile, tier and level, as hvcC and the SPS hold them.
std::string hevc_codecs_from_ptl(const uint8_t *ptl, const char *entry) {
  const unsigned space = ptl[0] >> 6;
  const bool highTier = (ptl[0] >> 5) & 1;
  const unsigned profile = ptl[0] & 0x1F;
  uint32_t compat = 0;
  for (int k = 0; k < 4; k++) compat = (compat << 8) | ptl[1 + k];
  uint32_t reversed = 0;
  for (int bit = 0; bit < 32; bit++)
    if (compat & (uint32_t{1} << bit)) reversed |= uint32_t{1} << (31 - bit);
  char text[64];
  snprintf(text, sizeof text, "%s.%s%u.%X.%c%u", entry, space == 0 ? "" : space == 1 ? "A" : space == 2 ? "B" : "C",
           profile, static_cast<unsigned>(reversed), highTier ? 'H' : 'L', static_cast<unsigned>(ptl[11]));
  std::string codecs = text;
  // The constraint bytes, trailing zero bytes left out.
  int last = 5;
  while (last >= 0 && ptl[5 + last] == 0) last--;
  for (int k = 0; k <= last; k++) codecs += "." + hex_byte(ptl[5 + k]);
  return codecs;
}

std::string hevc_codecs(const std::vector<uint8_t> &extra, const char *entry) {
  if (extra.size() >= 13 && extra[0] == 1) return hevc_codecs_from_ptl(extra.data() + 1, entry);
  for (const std::vector<uint8_t> &unit : annex_b_units(extra)) {
    if (unit.size() < 2 || ((unit[0] >> 1) & 0x3F) != 33) continue;
    const std::vector<uint8_t> sps = unescaped(unit);
    // NAL header (2 bytes), then the VPS id, sub-layer count and nesting flag (1 byte).
    if (sps.size() < 3 + 12) return {};
    return hevc_codecs_from_ptl(sps.data() + 3, entry);
  }
  return {};
}

// vp09.PP.LL.DD as the MP4 muxer's vpcC gives them: a profile the stream does not state follows
// from its chroma and depth, and the level from the picture size alone (the muxer is given no
// frame rate).
std::string vp9_codecs(const RenditionFacts &s) {
  int profile = s.profile;
  if (profile < 0 || profile > 3) profile = (s.chroma420 ? 0 : 1) + (s.bitDepth > 8 ? 2 : 0);
  const int64_t size = int64_t{s.width} * s.height;
  struct Level {
    int64_t size;
    int level;
  };
  constexpr Level kLevels[] = {{36864, 10},   {73728, 11},   {122880, 20},  {245760, 21},  {552960, 30},
                               {983040, 31},  {2228224, 40}, {8912896, 50}, {35651584, 60}};
  int level = 0;
  for (const Level &l : kLevels) {
    if (size > 0 && size <= l.size) {
      level = l.level;
      break;
    }
  }
  if (level == 0) return {};
  char text[32];
  snprintf(text, sizeof text, "vp09.%02d.%02d.%02d", profile, level, s.bitDepth);
  return text;
}

// av01.P.LLT.DD from the av1C record: profile, level, tier, bit depth.
std::string av1_codecs(const std::vector<uint8_t> &extra) {
  if (extra.size() < 4 || extra[0] != 0x81) return {};
  const unsigned profile = extra[1] >> 5;
  const unsigned level = extra[1] & 0x1F;
  const bool highTier = (extra[2] >> 7) & 1;
  const bool highDepth = (extra[2] >> 6) & 1;
  const bool twelveBit = (extra[2] >> 5) & 1;
  char text[32];
  snprintf(text, sizeof text, "av01.%u.%02u%c.%02d", profile, level, highTier ? 'H' : 'M',
           highDepth ? (twelveBit ? 12 : 10) : 8);
  return text;
}

// The audio object type of copied AAC: from the profile, else the AudioSpecificConfig.
int aac_object_type(const RenditionFacts &s) {
  if (s.profile >= 0 && s.profile != FF_PROFILE_UNKNOWN) return s.profile + 1;
  if (!s.extradata.empty()) {
    const int aot = s.extradata[0] >> 3;
    if (aot == 31 && s.extradata.size() >= 2) return 32 + (((s.extradata[0] & 7) << 3) | (s.extradata[1] >> 5));
    if (aot > 0) return aot;
  }
  return 2;
}

struct Language {
  const char *codes;  // the ISO 639-2 codes (B and T), then the ISO 639-1 code
  const char *tag;
  const char *name;
};

// Every language that ISO 639-1 names: RFC 5646 takes its two-letter code, never the three-letter ones.
constexpr Language kLanguages[] = {
    {"aar", "aa", "Afar"},
    {"abk", "ab", "Abkhazian"},
    {"ave", "ae", "Avestan"},
    {"afr", "af", "Afrikaans"},
    {"aka", "ak", "Akan"},
    {"amh", "am", "Amharic"},
    {"arg", "an", "Aragonese"},
    {"ara", "ar", "Arabic"},
    {"asm", "as", "Assamese"},
    {"ava", "av", "Avaric"},
    {"aym", "ay", "Aymara"},
    {"aze", "az", "Azerbaijani"},
    {"bak", "ba", "Bashkir"},
    {"bel", "be", "Belarusian"},
    {"bul", "bg", "Bulgarian"},
    {"bih", "bh", "Bihari languages"},
    {"bis", "bi", "Bislama"},
    {"bam", "bm", "Bambara"},
    {"ben", "bn", "Bengali"},
    {"tib bod", "bo", "Tibetan"},
    {"bre", "br", "Breton"},
    {"bos", "bs", "Bosnian"},
    {"cat", "ca", "Catalan"},
    {"che", "ce", "Chechen"},
    {"cha", "ch", "Chamorro"},
    {"cos", "co", "Corsican"},
    {"cre", "cr", "Cree"},
    {"cze ces", "cs", "Czech"},
    {"chu", "cu", "Church Slavic"},
    {"chv", "cv", "Chuvash"},
    {"wel cym", "cy", "Welsh"},
    {"dan", "da", "Danish"},
    {"ger deu", "de", "German"},
    {"div", "dv", "Divehi"},
    {"dzo", "dz", "Dzongkha"},
    {"ewe", "ee", "Ewe"},
    {"gre ell", "el", "Greek"},
    {"eng", "en", "English"},
    {"epo", "eo", "Esperanto"},
    {"spa", "es", "Spanish"},
    {"est", "et", "Estonian"},
    {"baq eus", "eu", "Basque"},
    {"per fas", "fa", "Persian"},
    {"ful", "ff", "Fulah"},
    {"fin", "fi", "Finnish"},
    {"fij", "fj", "Fijian"},
    {"fao", "fo", "Faroese"},
    {"fre fra", "fr", "French"},
    {"fry", "fy", "Western Frisian"},
    {"gle", "ga", "Irish"},
    {"gla", "gd", "Scottish Gaelic"},
    {"glg", "gl", "Galician"},
    {"grn", "gn", "Guarani"},
    {"guj", "gu", "Gujarati"},
    {"glv", "gv", "Manx"},
    {"hau", "ha", "Hausa"},
    {"heb", "he", "Hebrew"},
    {"hin", "hi", "Hindi"},
    {"hmo", "ho", "Hiri Motu"},
    {"hrv", "hr", "Croatian"},
    {"hat", "ht", "Haitian"},
    {"hun", "hu", "Hungarian"},
    {"arm hye", "hy", "Armenian"},
    {"her", "hz", "Herero"},
    {"ina", "ia", "Interlingua"},
    {"ind", "id", "Indonesian"},
    {"ile", "ie", "Interlingue"},
    {"ibo", "ig", "Igbo"},
    {"iii", "ii", "Sichuan Yi"},
    {"ipk", "ik", "Inupiaq"},
    {"ido", "io", "Ido"},
    {"ice isl", "is", "Icelandic"},
    {"ita", "it", "Italian"},
    {"iku", "iu", "Inuktitut"},
    {"jpn", "ja", "Japanese"},
    {"jav", "jv", "Javanese"},
    {"geo kat", "ka", "Georgian"},
    {"kon", "kg", "Kongo"},
    {"kik", "ki", "Kikuyu"},
    {"kua", "kj", "Kuanyama"},
    {"kaz", "kk", "Kazakh"},
    {"kal", "kl", "Kalaallisut"},
    {"khm", "km", "Central Khmer"},
    {"kan", "kn", "Kannada"},
    {"kor", "ko", "Korean"},
    {"kau", "kr", "Kanuri"},
    {"kas", "ks", "Kashmiri"},
    {"kur", "ku", "Kurdish"},
    {"kom", "kv", "Komi"},
    {"cor", "kw", "Cornish"},
    {"kir", "ky", "Kyrgyz"},
    {"lat", "la", "Latin"},
    {"ltz", "lb", "Luxembourgish"},
    {"lug", "lg", "Ganda"},
    {"lim", "li", "Limburgan"},
    {"lin", "ln", "Lingala"},
    {"lao", "lo", "Lao"},
    {"lit", "lt", "Lithuanian"},
    {"lub", "lu", "Luba-Katanga"},
    {"lav", "lv", "Latvian"},
    {"mlg", "mg", "Malagasy"},
    {"mah", "mh", "Marshallese"},
    {"mao mri", "mi", "Maori"},
    {"mac mkd", "mk", "Macedonian"},
    {"mal", "ml", "Malayalam"},
    {"mon", "mn", "Mongolian"},
    {"mar", "mr", "Marathi"},
    {"may msa", "ms", "Malay"},
    {"mlt", "mt", "Maltese"},
    {"bur mya", "my", "Burmese"},
    {"nau", "na", "Nauru"},
    {"nob", "nb", "Norwegian Bokmål"},
    {"nde", "nd", "North Ndebele"},
    {"nep", "ne", "Nepali"},
    {"ndo", "ng", "Ndonga"},
    {"dut nld", "nl", "Dutch"},
    {"nno", "nn", "Norwegian Nynorsk"},
    {"nor", "no", "Norwegian"},
    {"nbl", "nr", "South Ndebele"},
    {"nav", "nv", "Navajo"},
    {"nya", "ny", "Chichewa"},
    {"oci", "oc", "Occitan"},
    {"oji", "oj", "Ojibwa"},
    {"orm", "om", "Oromo"},
    {"ori", "or", "Oriya"},
    {"oss", "os", "Ossetian"},
    {"pan", "pa", "Punjabi"},
    {"pli", "pi", "Pali"},
    {"pol", "pl", "Polish"},
    {"pus", "ps", "Pashto"},
    {"por", "pt", "Portuguese"},
    {"que", "qu", "Quechua"},
    {"roh", "rm", "Romansh"},
    {"run", "rn", "Rundi"},
    {"rum ron", "ro", "Romanian"},
    {"rus", "ru", "Russian"},
    {"kin", "rw", "Kinyarwanda"},
    {"san", "sa", "Sanskrit"},
    {"srd", "sc", "Sardinian"},
    {"snd", "sd", "Sindhi"},
    {"sme", "se", "Northern Sami"},
    {"sag", "sg", "Sango"},
    {"sin", "si", "Sinhala"},
    {"slo slk", "sk", "Slovak"},
    {"slv", "sl", "Slovenian"},
    {"smo", "sm", "Samoan"},
    {"sna", "sn", "Shona"},
    {"som", "so", "Somali"},
    {"alb sqi", "sq", "Albanian"},
    {"srp", "sr", "Serbian"},
    {"ssw", "ss", "Swati"},
    {"sot", "st", "Southern Sotho"},
    {"sun", "su", "Sundanese"},
    {"swe", "sv", "Swedish"},
    {"swa", "sw", "Swahili"},
    {"tam", "ta", "Tamil"},
    {"tel", "te", "Telugu"},
    {"tgk", "tg", "Tajik"},
    {"tha", "th", "Thai"},
    {"tir", "ti", "Tigrinya"},
    {"tuk", "tk", "Turkmen"},
    {"tgl", "tl", "Tagalog"},
    {"tsn", "tn", "Tswana"},
    {"ton", "to", "Tongan"},
    {"tur", "tr", "Turkish"},
    {"tso", "ts", "Tsonga"},
    {"tat", "tt", "Tatar"},
    {"twi", "tw", "Twi"},
    {"tah", "ty", "Tahitian"},
    {"uig", "ug", "Uyghur"},
    {"ukr", "uk", "Ukrainian"},
    {"urd", "ur", "Urdu"},
    {"uzb", "uz", "Uzbek"},
    {"ven", "ve", "Venda"},
    {"vie", "vi", "Vietnamese"},
    {"vol", "vo", "Volapük"},
    {"wln", "wa", "Walloon"},
    {"wol", "wo", "Wolof"},
    {"xho", "xh", "Xhosa"},
    {"yid", "yi", "Yiddish"},
    {"yor", "yo", "Yoruba"},
    {"zha", "za", "Zhuang"},
    {"chi zho", "zh", "Chinese"},
    {"zul", "zu", "Zulu"},
};

std::string lower(const std::string &text) {
  std::string out = text;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const Language *find_language(const std::string &iso639) {
  const std::string code = lower(iso639);
  if (code.empty()) return nullptr;
  for (const Language &l : kLanguages) {
    if (code == l.tag) return &l;
    const char *p = l.codes;
    while (*p) {
      if (strncmp(p, code.c_str(), 3) == 0 && code.size() == 3) return &l;
      p += 3;
      if (*p == ' ') p++;
    }
  }
  return nullptr;
}

bool all_letters(const std::string &text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A quoted-string attribute value may hold neither a double quote nor a line break.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text)
    if (c != '"' && c != '\n' && c != '\r') out += c;
  return out + "\"";
}

void append_codec(std::vector<std::string> &list, const std::string &codec) {
  if (std::find(list.begin(), list.end(), codec) == list.end()) list.push_back(codec);
}

}  // namespace

int64_t ts_bytes_of_pes(int64_t payload) {
  // A PES header with PTS and DTS (19 bytes), and 8 bytes of adaptation field (PCR) on the first.
  constexpr int64_t kHeaders = 19 + 8;
  return (payload + kHeaders + 183) / 184 * 188;
}

int64_t ts_padded_bytes(int64_t bytes) {
  constexpr int64_t kRun = 16 * 188;
  return (std::max<int64_t>(bytes, 0) + kRun - 1) / kRun * kRun;
}

int64_t ts_table_bytes(int64_t spanTicks) {
  const int64_t span = std::max<int64_t>(spanTicks, 0);
  // One more than the periods that fit, and one for a repeat that comes early. Measured over 418
  // segments of every rendition of 23 sources at 1 and 4 s: never fewer, 311 times exactly.
  const int64_t patOrPmt = 2 + (span * 10 + 89999) / 90000;
  const int64_t sdt = 2 + (span * 2 + 89999) / 90000;
  return 2 * ts_padded_bytes(patOrPmt * 188) + ts_padded_bytes(sdt * 188);
}

WrittenForm written_form(const RenditionFacts &s) {
  WrittenForm form;
  if (s.type == AVMEDIA_TYPE_AUDIO) {
    form.transcoded = s.codec != AV_CODEC_ID_AAC;
    form.channels = form.transcoded ? 2 : s.channels;
    form.codecs = "mp4a.40." + std::to_string(form.transcoded ? 2 : aac_object_type(s));
    return form;
  }
  if (s.type != AVMEDIA_TYPE_VIDEO) return form;
  form.width = s.width;
  form.height = s.height;
  if (s.encodedAsH264) {
    form.transcoded = true;
    form.width = h264_picture_size(s.width);
    form.height = h264_picture_size(s.height);
    const int level = h264_level_idc(form.width, form.height, AVRational{s.frameRateNum, s.frameRateDen});
    if (level > 0) form.codecs = h264_codecs_string(level);
    return form;
  }
  switch (s.codec) {
    case AV_CODEC_ID_H264:
      form.codecs = avc_codecs(s.extradata, s.setsInBand ? "avc3" : "avc1");
      break;
    case AV_CODEC_ID_HEVC:
      form.codecs = hevc_codecs(s.extradata, s.setsInBand ? "hev1" : "hvc1");
      break;
    case AV_CODEC_ID_MPEG2VIDEO:
      // The MPEG-4 object types of MPEG-2 video's profiles: 0x60 Simple ... 0x65 4:2:2.
      form.codecs = s.profile >= 0 && s.profile <= 5 ? "mp4v." + hex_byte(0x65 - s.profile) : "mp4v.61";
      break;
    case AV_CODEC_ID_MPEG1VIDEO:
      form.codecs = "mp4v.6B";
      break;
    case AV_CODEC_ID_MPEG4:
      form.codecs = "mp4v.20";
      break;
    case AV_CODEC_ID_VP9:
      form.codecs = vp9_codecs(s);
      break;
    case AV_CODEC_ID_AV1:
      form.codecs = av1_codecs(s.extradata);
      break;
    default:
      break;
  }
  return form;
}

Rates rendition_rates(const std::vector<int64_t> &segmentBytes, const std::vector<int64_t> &segmentTicks) {
  Rates r;
  int64_t bytes = 0;
  int64_t ticks = 0;
  for (size_t i = 0; i < segmentBytes.size() && i < segmentTicks.size(); i++) {
    if (segmentTicks[i] <= 0) continue;
    bytes += segmentBytes[i];
    ticks += segmentTicks[i];
    // Over the duration its EXTINF gives (whole milliseconds, rounded), which is what a client
    // divides by: a short last segment rounded down is dearer than its exact length says.
    // Rounded up: a client that fetches at the rate given must never fall behind.
    const int64_t shownMs = (segmentTicks[i] + 45) / 90;
    const int64_t shown = shownMs > 0 ? shownMs * 90 : segmentTicks[i];
    const int64_t rate = (segmentBytes[i] * 8 * 90000 + shown - 1) / shown;
    r.peak = std::max(r.peak, rate);
  }
  if (ticks > 0) r.average = (bytes * 8 * 90000 + ticks - 1) / ticks;
  return r;
}

VariantAttributes variant_attributes(const RenditionFacts *video, const std::vector<RenditionFacts> &audio,
                                     const std::vector<RenditionFacts> &subtitles,
                                     const std::vector<int64_t> &segmentTicks) {
  VariantAttributes v;
  std::vector<std::string> codecs;
  bool known = true;
  if (video) {
    const Rates r = rendition_rates(video->segmentBytes, segmentTicks);
    v.bandwidth += r.peak;
    v.averageBandwidth += r.average;
    const WrittenForm form = written_form(*video);
    v.width = form.width;
    v.height = form.height;
    if (form.codecs.empty()) known = false;
    else append_codec(codecs, form.codecs);
  }
  // Renditions of one group are alternatives: the combination that costs most is the one with
  // the dearest of each group.
  for (const std::vector<RenditionFacts> *group : {&audio, &subtitles}) {
    Rates most;
    for (const RenditionFacts &s : *group) {
      const Rates r = rendition_rates(s.segmentBytes, segmentTicks);
      most.peak = std::max(most.peak, r.peak);
      most.average = std::max(most.average, r.average);
      if (group == &audio) append_codec(codecs, written_form(s).codecs);
    }
    v.bandwidth += most.peak;
    v.averageBandwidth += most.average;
  }
  if (known) {
    for (const std::string &c : codecs) v.codecs += (v.codecs.empty() ? "" : ",") + c;
  }
  return v;
}

std::string language_tag(const std::string &iso639) {
  const Language *l = find_language(iso639);
  if (l) return l->tag;
  const std::string code = lower(iso639);
  if (code == "und" || code == "mul" || code == "zxx" || code == "mis") return {};
  // RFC 5646 takes the ISO 639-2 codes that have no two-letter code as they are.
  if ((code.size() == 2 || code.size() == 3) && all_letters(code)) return code;
  return {};
}

std::string language_name(const std::string &iso639) {
  const Language *l = find_language(iso639);
  return l ? l->name : "";
}

std::vector<std::string> rendition_names(const std::vector<RenditionFacts> &streams, const std::string &fallback) {
  std::vector<std::string> names;
  for (size_t i = 0; i < streams.size(); i++) {
    std::string name = streams[i].title;
    if (name.empty()) name = language_name(streams[i].language);
    if (name.empty()) name = fallback + " " + std::to_string(i + 1);
    if (streams[i].forced && streams[i].title.empty()) name += " (forced)";
    std::string unique = name;
    for (int n = 2; std::find(names.begin(), names.end(), unique) != names.end(); n++)
      unique = name + " (" + std::to_string(n) + ")";
    names.push_back(unique);
  }
  return names;
}

std::string rendition_playlist_uri(int index) { return std::to_string(index) + ".m3u8"; }

std::string format_master(const MasterPlan &plan) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  const std::vector<std::string> audioNames = rendition_names(plan.audio, "Audio");
  for (size_t i = 0; i < plan.audio.size(); i++) {
    const RenditionFacts &s = plan.audio[i];
    const bool preferred = static_cast<int>(i) == plan.preferredAudio;
    text += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=" + quoted(audioNames[i]);
    const std::string tag = language_tag(s.language);
    if (!tag.empty()) text += ",LANGUAGE=" + quoted(tag);
    const WrittenForm form = written_form(s);
    if (form.channels > 0) text += ",CHANNELS=" + quoted(std::to_string(form.channels));
    text += preferred ? ",DEFAULT=YES,AUTOSELECT=YES" : ",DEFAULT=NO,AUTOSELECT=YES";
    text += ",URI=" + quoted(rendition_playlist_uri(s.index)) + "\n";
  }
  const std::vector<std::string> subtitleNames = rendition_names(plan.subtitles, "Subtitles");
  for (size_t i = 0; i < plan.subtitles.size(); i++) {
    const RenditionFacts &s = plan.subtitles[i];
    text += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=" + quoted(subtitleNames[i]);
    const std::string tag = language_tag(s.language);
    if (!tag.empty()) text += ",LANGUAGE=" + quoted(tag);
    text += ",DEFAULT=NO,AUTOSELECT=YES";
    text += s.forced ? ",FORCED=YES" : ",FORCED=NO";
    text += ",URI=" + quoted(rendition_playlist_uri(s.index)) + "\n";
  }

  const VariantAttributes v = variant_attributes(plan.video, plan.audio, plan.subtitles, plan.segmentTicks);
  char line[160];
  snprintf(line, sizeof line, "#EXT-X-STREAM-INF:BANDWIDTH=%" PRId64 ",AVERAGE-BANDWIDTH=%" PRId64,
           std::max<int64_t>(v.bandwidth, 1), std::max<int64_t>(v.averageBandwidth, 1));
  text += line;
  if (!v.codecs.empty()) text += ",CODECS=" + quoted(v.codecs);
  if (v.width > 0 && v.height > 0) {
    snprintf(line, sizeof line, ",RESOLUTION=%dx%d", v.width, v.height);
    text += line;
  }
  if (plan.video && plan.video->frameRateNum > 0 && plan.video->frameRateDen > 0) {
    // Three decimals, rounded, without the C library's floating point.
    const int64_t milli = (int64_t{plan.video->frameRateNum} * 1000 * 2 + plan.video->frameRateDen) /
                          (2 * int64_t{plan.video->frameRateDen});
    snprintf(line, sizeof line, ",FRAME-RATE=%" PRId64 ".%03" PRId64, milli / 1000, milli % 1000);
    text += line;
  }
  if (!plan.audio.empty()) text += ",AUDIO=\"audio\"";
  if (!plan.subtitles.empty()) text += ",SUBTITLES=\"subs\"";
  text += "\n";
  // Without video the variant is the preferred audio rendition's playlist.
  if (plan.video) text += rendition_playlist_uri(plan.video->index) + "\n";
  else if (!plan.audio.empty()) text += rendition_playlist_uri(plan.audio[plan.preferredAudio].index) + "\n";
  return text;
}
