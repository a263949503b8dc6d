// Every audio and text subtitle stream of a source as an HLS rendition: the master playlist
// against its source, each rendition's playlist, and each rendition's segments side by side: the
// video once, each audio gapless, each cue in every window it shows in, WebVTT that a strict
// reading accepts.
#include "audio_grid.h"
#include "media_json.h"
#include "run.h"
#include "webvtt.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

namespace {

const std::string kSharedMedia = TSCARVE_TEST_SOURCE_DIR "/../../shared/media";
constexpr int64_t kOffsetMs = 10000;
constexpr int64_t kOffsetTicks = kOffsetMs * 90;

struct Segment {
  std::string uri;
  int64_t dts = 0;
  int64_t dur = 0;
  double extinf = 0;
};

bool all_digits(const std::string &text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// [N/]DTS_DUR.ts or .vtt
bool read_uri(const std::string &uri, int64_t *dts, int64_t *dur) {
  std::string rest = uri.substr(uri.find('/') == std::string::npos ? 0 : uri.find('/') + 1);
  const size_t dot = rest.rfind('.');
  const size_t bar = rest.find('_');
  if (dot == std::string::npos || bar == std::string::npos || bar > dot) return false;
  const std::string ext = rest.substr(dot);
  std::string first = rest.substr(0, bar);
  const std::string second = rest.substr(bar + 1, dot - bar - 1);
  const bool negative = !first.empty() && first[0] == '-';
  if ((ext != ".ts" && ext != ".vtt") || !all_digits(negative ? first.substr(1) : first) || !all_digits(second))
    return false;
  *dts = std::stoll(first);
  *dur = std::stoll(second);
  return true;
}

std::vector<Segment> segments_of(const std::string &playlist) {
  std::vector<Segment> out;
  double extinf = 0;
  for (const std::string &line : split_lines(playlist)) {
    int64_t dts = 0;
    int64_t dur = 0;
    if (line.rfind("#EXTINF:", 0) == 0) extinf = std::stod(line.substr(8));
    else if (!line.empty() && line[0] != '#' && read_uri(line, &dts, &dur)) out.push_back({line, dts, dur, extinf});
  }
  return out;
}

// The lines of a playlist without its URIs: what two playlists of the same windows share.
std::string without_uris(const std::string &playlist) {
  std::string out;
  for (const std::string &line : split_lines(playlist))
    if (line.empty() || line[0] == '#') out += line + "\n";
  return out;
}

// The attributes of one tag line, quotes taken off.
std::map<std::string, std::string> attributes(const std::string &line) {
  std::map<std::string, std::string> out;
  const std::string body = line.substr(line.find(':') + 1);
  size_t at = 0;
  while (at < body.size()) {
    const size_t eq = body.find('=', at);
    if (eq == std::string::npos) break;
    const std::string name = body.substr(at, eq - at);
    size_t end = eq + 1;
    std::string value;
    if (end < body.size() && body[end] == '"') {
      const size_t close = body.find('"', end + 1);
      value = body.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      end = std::min(body.find(',', end), body.size());
      value = body.substr(eq + 1, end - eq - 1);
    }
    out[name] = value;
    at = end + 1;
  }
  return out;
}

struct Master {
  std::vector<std::map<std::string, std::string>> media;
  std::map<std::string, std::string> variant;
  std::string variantUri;
};

Master master_of(const std::string &text) {
  Master m;
  const std::vector<std::string> lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind("#EXT-X-MEDIA:", 0) == 0) m.media.push_back(attributes(lines[i]));
    if (lines[i].rfind("#EXT-X-STREAM-INF:", 0) == 0) {
      m.variant = attributes(lines[i]);
      if (i + 1 < lines.size()) m.variantUri = lines[i + 1];
    }
  }
  return m;
}

struct VttCue {
  int64_t startMs;
  int64_t endMs;
  std::string text;
};

// HH:MM:SS.mmm, hours at least two digits.
bool is_vtt_time(const std::string &t) {
  const size_t n = t.size();
  return n >= 12 && all_digits(t.substr(0, n - 10)) && t[n - 10] == ':' && all_digits(t.substr(n - 9, 2)) &&
         t[n - 7] == ':' && all_digits(t.substr(n - 6, 2)) && t[n - 4] == '.' && all_digits(t.substr(n - 3));
}

int64_t vtt_ms(const std::string &t) {
  return std::stoll(t.substr(0, t.size() - 10)) * 3600000 + std::stoll(t.substr(t.size() - 9, 2)) * 60000 +
         std::stoll(t.substr(t.size() - 6, 2)) * 1000 + std::stoll(t.substr(t.size() - 3));
}

// A strict reading: the header, the timestamp map, then blocks of a timing line and at least one
// line of text, one empty line apart; UTF-8 throughout. Empty `error` when it reads.
std::vector<VttCue> read_vtt(const std::string &file, int64_t *mpegts, std::string &error) {
  std::vector<VttCue> cues;
  for (size_t i = 0; i < file.size();) {
    const size_t n = utf8_char_length(std::string_view(file).substr(i));
    if (n == 0) {
      error = "not UTF-8 at byte " + std::to_string(i);
      return cues;
    }
    i += n;
  }
  const std::vector<std::string> lines = split_lines(file);
  const std::string mapStart = "X-TIMESTAMP-MAP=MPEGTS:";
  const std::string mapEnd = ",LOCAL:00:00:00.000";
  const bool mapped = lines.size() >= 2 && lines[1].rfind(mapStart, 0) == 0 && lines[1].size() > mapStart.size() + mapEnd.size() &&
                      lines[1].ends_with(mapEnd) &&
                      all_digits(lines[1].substr(mapStart.size(), lines[1].size() - mapStart.size() - mapEnd.size()));
  if (lines.empty() || lines[0] != "WEBVTT" || !mapped) {
    error = "no WEBVTT header with a timestamp map";
    return cues;
  }
  *mpegts = std::stoll(lines[1].substr(mapStart.size()));
  // START --> END
  const auto timing = [](const std::string &line) {
    const size_t arrow = line.find(" --> ");
    return arrow != std::string::npos && is_vtt_time(line.substr(0, arrow)) && is_vtt_time(line.substr(arrow + 5));
  };
  size_t i = 2;
  while (i < lines.size()) {
    if (lines[i] != "" || i + 1 >= lines.size() || !timing(lines[i + 1])) {
      error = "line " + std::to_string(i + 1) + ": " + lines[i] + " where an empty line and a timing line belong";
      return cues;
    }
    const size_t arrow = lines[i + 1].find(" --> ");
    VttCue cue{vtt_ms(lines[i + 1].substr(0, arrow)), vtt_ms(lines[i + 1].substr(arrow + 5)), ""};
    if (cue.endMs <= cue.startMs) error = "a cue that ends before it starts: " + lines[i + 1];
    i += 2;
    for (; i < lines.size() && lines[i] != ""; i++) {
      if (lines[i].find("-->") != std::string::npos) error = "\"-->\" in a cue's text: " + lines[i];
      cue.text += (cue.text.empty() ? "" : "\n") + lines[i];
    }
    if (cue.text.empty()) error = "a cue without text at line " + std::to_string(i);
    if (!error.empty()) return cues;
    cues.push_back(cue);
  }
  if (!file.empty() && file.back() != '\n') error = "no line feed at the end";
  return cues;
}

// The strict reading that the segments must pass turns these away.
TEST(Renditions, TheStrictReadingRefusesBrokenWebVtt) {
  const std::string head = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n";
  for (const std::string &bad : {std::string("WEBVTT\n"), head + "\n00:00.000 --> 00:00:01.000\nshort hours\n",
                                 head + "\n00:00:01.000 --> 00:00:01.000\nno length\n",
                                 head + "\n00:00:00.000 --> 00:00:01.000\n\n", head + "00:00:00.000 --> 00:00:01.000\nx\n",
                                 head + "\n00:00:00.000 --> 00:00:01.000\na --> b\n", head + "\n00:00:00.000 --> 00:00:01.000\n\xE9\n"}) {
    int64_t mpegts = -1;
    std::string error;
    read_vtt(bad, &mpegts, error);
    EXPECT_NE(error, "") << bad;
  }
  int64_t mpegts = -1;
  std::string error;
  const std::vector<VttCue> cues = read_vtt(head + "\n00:00:00.500 --> 00:00:01.000\none\ntwo\n", &mpegts, error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].startMs, 500);
  EXPECT_EQ(cues[0].text, "one\ntwo");
}

// What a source holds, on the 90 kHz clock of the written timestamps (OFFSET not added).
struct Source {
  MediaFacts facts;
  std::vector<int64_t> keys;  // the first video's keyframe pts
  int64_t ticks(const PacketFacts &p, int64_t t) const {
    return av_rescale_q(t, facts.streams[p.stream].time_base, AVRational{1, 90000});
  }
};

Source read_source(const std::string &path) {
  Source s{read_media(path, true), {}};
  const StreamFacts *video = s.facts.first_of_type(AVMEDIA_TYPE_VIDEO);
  if (video)
    for (const PacketFacts &p : s.facts.of_stream(video->index))
      if (p.key() && p.pts != AV_NOPTS_VALUE) s.keys.push_back(s.ticks(p, p.pts));
  std::sort(s.keys.begin(), s.keys.end());
  return s;
}

// The window a segment's cut makes, in 90 kHz source time: from the first key at or after DTS to
// the first at or after DTS + DUR (without video: DTS and DTS + DUR).
std::pair<int64_t, int64_t> window_of(const Source &s, const Segment &seg) {
  if (s.keys.empty()) return {seg.dts * 90, (seg.dts + seg.dur) * 90};
  auto open = std::find_if(s.keys.begin(), s.keys.end(), [&](int64_t k) { return k / 90 >= seg.dts; });
  auto close = std::find_if(s.keys.begin(), s.keys.end(), [&](int64_t k) { return k / 90 >= seg.dts + seg.dur; });
  return {open == s.keys.end() ? INT64_MAX : *open, close == s.keys.end() ? INT64_MAX : *close};
}

// How one rendition's segments, cut side by side, differ from its source stream; empty when
// they tile it: the video and copied audio hold every packet once, transcoded audio one gapless
// AAC grid, and each subtitle window the cues that show in it.
struct Tiling {
  std::string failure;
  int64_t peakBitsPerSecond = 0;
  size_t segments = 0;
};

Tiling tile(const std::string &path, const Source &src, int stream, const std::vector<Segment> &segs) {
  Tiling t;
  const StreamFacts &st = src.facts.streams[stream];
  std::vector<int64_t> joined;
  for (const Segment &seg : segs) {
    RunResult r = run_tscarve({path, std::to_string(seg.dts), std::to_string(seg.dur), std::to_string(stream),
                               std::to_string(kOffsetMs)});
    t.segments++;
    const std::string where = seg.uri + ": ";
    if (r.status != 0) return {where + "status " + std::to_string(r.status) + ", " + last_line(r.err)};
    if (seg.extinf > 0)
      t.peakBitsPerSecond = std::max(t.peakBitsPerSecond, static_cast<int64_t>(r.out.size() * 8 / seg.extinf));
    if (st.type == AVMEDIA_TYPE_SUBTITLE) {
      int64_t mpegts = -1;
      std::string error;
      const std::vector<VttCue> cues = read_vtt(r.out, &mpegts, error);
      if (!error.empty()) return {where + error};
      if (mpegts != kOffsetTicks) return {where + "MPEGTS " + std::to_string(mpegts)};
      const auto [open, close] = window_of(src, seg);
      std::vector<std::pair<int64_t, int64_t>> want;
      for (const PacketFacts &p : src.facts.of_stream(stream)) {
        const int64_t start = src.ticks(p, p.pts);
        const int64_t end = start + src.ticks(p, p.duration);
        // mov_text clears the screen with empty samples, which are no cues.
        const bool empty = st.codec == AV_CODEC_ID_MOV_TEXT && p.data.size() <= 2;
        if (!empty && end > open && start < close) want.push_back({start / 90, (end + 89) / 90});
      }
      std::vector<std::pair<int64_t, int64_t>> got;
      for (const VttCue &c : cues) got.push_back({c.startMs, c.endMs});
      if (got != want)
        return {where + std::to_string(got.size()) + " cues, the source has " + std::to_string(want.size()) +
                " that show in the window"};
      continue;
    }
    const MediaFacts cut = read_media_bytes(r.out);
    if (cut.streams.size() != 1) return {where + std::to_string(cut.streams.size()) + " streams written"};
    for (const PacketFacts &p : cut.packets) joined.push_back(p.pts - kOffsetTicks);
  }
  if (st.type == AVMEDIA_TYPE_SUBTITLE) return t;
  if (st.type == AVMEDIA_TYPE_AUDIO && st.codec != AV_CODEC_ID_AAC) {
    // The sound before the first window's picture belongs to no window.
    DecodedAudio decoded = decode_audio(path, stream);
    if (!src.keys.empty()) decoded.first = std::max(decoded.first, src.keys.front());
    t.failure = aac_grid_failure(joined, decoded);
    return t;
  }
  // Every packet once, from the first one written (video before the first keyframe, and audio
  // that ends on it, belongs to no window).
  std::vector<int64_t> want;
  for (const PacketFacts &p : src.facts.of_stream(stream))
    if (p.pts != AV_NOPTS_VALUE) want.push_back(src.ticks(p, p.pts));
  if (st.type == AVMEDIA_TYPE_VIDEO) std::sort(want.begin(), want.end());
  std::vector<int64_t> got = joined;
  if (st.type == AVMEDIA_TYPE_VIDEO) std::sort(got.begin(), got.end());
  auto from = std::find(want.begin(), want.end(), got.empty() ? 0 : got.front());
  want.erase(want.begin(), from);
  if (got != want)
    t.failure = std::to_string(got.size()) + " packets joined for the source's " + std::to_string(want.size());
  return t;
}

RunResult master_run(const std::string &path, const char *target = "4000") {
  return run_tscarve({"--master", path, target});
}

TEST(Renditions, MasterPlaylistAgainstItsSource) {
  struct Case {
    const char *source;
    std::vector<std::string> media;  // TYPE NAME LANGUAGE CHANNELS DEFAULT FORCED URI
    std::string codecs, resolution, frameRate, subtitles, variantUri;
    std::vector<std::string> leftOut = {};  // the lines of standard error that name a stream left out
  };
  const std::vector<Case> cases = {
      {"rend.mkv",
       {"AUDIO English en 2 YES - 1.m3u8", "AUDIO Castellano es 2 NO - 2.m3u8", "AUDIO French fr 2 NO - 3.m3u8",
        "SUBTITLES English en - NO NO 4.m3u8", "SUBTITLES Spanish es - NO NO 5.m3u8",
        "SUBTITLES English_(forced) en - NO YES 6.m3u8"},
       "avc1.4d400d,mp4a.40.2", "320x240", "25.000", "subs", "0.m3u8"},
      {"rend_mov_text.mp4", {"AUDIO English en 2 YES - 1.m3u8", "SUBTITLES English en - NO NO 2.m3u8"},
       "avc1.4d400d,mp4a.40.2", "320x240", "25.000", "subs", "0.m3u8"},
      {"rend_audio_only.mka", {"AUDIO German de 2 YES - 0.m3u8", "AUDIO Italian it 2 NO - 1.m3u8"}, "mp4a.40.2", "",
       "", "", "0.m3u8"},
      // Only the audio of the video's programme: the other programme's English is no rendition.
      {"sel_two_programmes.ts", {"AUDIO French fr 1 YES - 1.m3u8"}, "avc1.4d400d,mp4a.40.2", "320x240", "25.000", "",
       "0.m3u8"},
      // E-AC-3 5.1 written as stereo AAC, preferred for its language; DVB subtitles left out.
      {"rend_dvb.ts", {"AUDIO German de 2 NO - 1.m3u8", "AUDIO English en 2 YES - 2.m3u8"}, "avc1.4d400d,mp4a.40.2",
       "320x240", "25.000", "", "0.m3u8",
       {"subtitle stream dvb_subtitle:3 left out: bitmap subtitles have no WebVTT form"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    const RunResult r = master_run(media(c.source));
    ASSERT_EQ(r.status, 0) << r.err;
    const Master m = master_of(r.out);
    std::vector<std::string> got;
    const auto value = [](const std::map<std::string, std::string> &a, const char *k) {
      auto it = a.find(k);
      std::string v = it == a.end() ? "-" : it->second;
      std::replace(v.begin(), v.end(), ' ', '_');
      return v;
    };
    for (const auto &a : m.media) {
      got.push_back(value(a, "TYPE") + " " + value(a, "NAME") + " " + value(a, "LANGUAGE") + " " +
                    value(a, "CHANNELS") + " " + value(a, "DEFAULT") + " " + value(a, "FORCED") + " " + value(a, "URI"));
      EXPECT_EQ(value(a, "AUTOSELECT"), "YES");
      EXPECT_EQ(value(a, "GROUP-ID"), value(a, "TYPE") == "AUDIO" ? "audio" : "subs");
    }
    EXPECT_EQ(got, c.media);
    std::vector<std::string> leftOut;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
      if (line.find("left out") != std::string::npos) leftOut.push_back(line);
    EXPECT_EQ(leftOut, c.leftOut);
    EXPECT_EQ(value(m.variant, "CODECS"), c.codecs);
    EXPECT_EQ(m.variant.count("RESOLUTION") ? m.variant.at("RESOLUTION") : "", c.resolution);
    EXPECT_EQ(m.variant.count("FRAME-RATE") ? m.variant.at("FRAME-RATE") : "", c.frameRate);
    EXPECT_EQ(m.variant.count("SUBTITLES") ? m.variant.at("SUBTITLES") : "", c.subtitles);
    EXPECT_EQ(value(m.variant, "AUDIO"), "audio");
    EXPECT_EQ(m.variantUri, c.variantUri);
    EXPECT_LE(std::stoll(m.variant.at("AVERAGE-BANDWIDTH")), std::stoll(m.variant.at("BANDWIDTH")));
  }
}

// Each rendition's playlist has the windows of index.m3u8; its segments tile the stream; the
// variant's BANDWIDTH covers the dearest combination of what the segments really take. Windows of
// one GOP (2 s) too, where what every segment spends on its counters' padding weighs most; and
// audio whose last window of a second is 5 ms long, which its EXTINF rounds down.
TEST(Renditions, EachRenditionTilesAndTheBandwidthCoversIt) {
  for (const char *target : {"4000", "1000"})
  for (const char *name : {"rend.mkv", "rend_mov_text.mp4", "rend_audio_only.mka", "rend_dvb.ts", "sel_cover.m4a"}) {
    SCOPED_TRACE(std::string(name) + " at " + target);
    const std::string path = media(name);
    const Source src = read_source(path);
    const RunResult master = master_run(path, target);
    ASSERT_EQ(master.status, 0) << master.err;
    const Master m = master_of(master.out);
    const std::string index = run_tscarve({"--playlist", path, target}).out;
    std::vector<std::string> uris{m.variantUri};
    for (const auto &a : m.media)
      if (std::find(uris.begin(), uris.end(), a.at("URI")) == uris.end()) uris.push_back(a.at("URI"));
    std::map<std::string, int64_t> peak;  // of each group, the dearest rendition
    for (const std::string &uri : uris) {
      const int stream = std::stoi(uri);
      const RunResult list = run_tscarve({"--playlist", path, target, std::to_string(stream)});
      ASSERT_EQ(list.status, 0) << list.err;
      EXPECT_EQ(without_uris(list.out), without_uris(index)) << uri;
      const std::vector<Segment> segs = segments_of(list.out);
      const bool vtt = src.facts.streams[stream].type == AVMEDIA_TYPE_SUBTITLE;
      for (const Segment &s : segs)
        EXPECT_EQ(s.uri, std::to_string(stream) + "/" + std::to_string(s.dts) + "_" + std::to_string(s.dur) +
                             (vtt ? ".vtt" : ".ts"));
      const Tiling t = tile(path, src, stream, segs);
      std::cout << "| " << name << " at " << target << " | stream " << stream << " | " << t.segments << " segments | "
                << (t.failure.empty() ? "tiles" : t.failure) << " |\n";
      EXPECT_EQ(t.failure, "") << uri;
      const std::string group = uri == m.variantUri && !src.keys.empty() ? "video" : vtt ? "subs" : "audio";
      peak[group] = std::max(peak[group], t.peakBitsPerSecond);
    }
    int64_t real = 0;
    for (const auto &[group, bits] : peak) real += bits;
    const int64_t bandwidth = std::stoll(m.variant.at("BANDWIDTH"));
    EXPECT_GE(bandwidth, real);
    EXPECT_LE(bandwidth, real * 5 / 4) << "the real peak is " << real;
  }
}

TEST(Renditions, WebVttOfEachTextFormat) {
  const std::string header = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n";
  const Source src = read_source(media("rend.mkv"));
  const std::vector<Segment> segs = segments_of(run_tscarve({"--playlist", media("rend.mkv"), "4000", "4"}).out);
  ASSERT_EQ(segs.size(), 3u);
  // Where the fixture's cues lie: the muxer moves them with the video's start.
  const int64_t shift = src.keys.front() / 90;
  const auto at = [&](int64_t ms) { return vtt_timestamp(ms + shift); };
  const auto cut = [&](const char *source, const Segment &s, int stream) {
    return run_tscarve({media(source), std::to_string(s.dts), std::to_string(s.dur), std::to_string(stream), "10000"});
  };
  struct Case {
    const char *name;
    const char *source;
    size_t segment;
    int stream;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"SubRip: markup, escaping, the cue across the join", "rend.mkv", 0, 4,
       header + "\n" + at(500) + " --> " + at(2000) + "\nHello <i>world</i> &amp; friends\n\n" + at(3500) + " --> " +
           at(4500) + "\nAcross the join\n"},
      {"the cue across the join again, after it", "rend.mkv", 1, 4,
       header + "\n" + at(3500) + " --> " + at(4500) + "\nAcross the join\n\n" + at(6000) + " --> " + at(7000) +
           "\na &lt; b &gt; c\n"},
      {"ASS: switches kept, colour and position dropped", "rend.mkv", 1, 5,
       header + "\n" + at(5000) + " --> " + at(6500) + "\n<b>Negrita</b> y m\xC3\xA1s\n"},
      {"a window without a cue", "rend.mkv", 2, 5, header},
      {"Latin-1 SubRip as UTF-8", "rend.mkv", 0, 6, header + "\n" + at(2000) + " --> " + at(3000) + "\nSign: caf\xC3\xA9\n"},
      {"mov_text", "rend_mov_text.mp4", 1, 2,
       header + "\n00:00:03.500 --> 00:00:04.500\nAcross the join\n\n00:00:06.000 --> 00:00:07.000\na  c\n"},
  };
  for (const Case &c : cases) {
    const std::vector<Segment> own =
        segments_of(run_tscarve({"--playlist", media(c.source), "4000", std::to_string(c.stream)}).out);
    ASSERT_GT(own.size(), c.segment) << c.name;
    const RunResult r = cut(c.source, own[c.segment], c.stream);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.file) << c.name;
    EXPECT_NE(r.err.find("Writing subtitle stream"), std::string::npos) << c.name;
  }
  // Past the end: nothing to cut, as for a TS window.
  const RunResult past = run_tscarve({media("rend.mkv"), "60000", "4000", "4", "10000"});
  EXPECT_EQ(past.status, 4);
  EXPECT_EQ(past.out, "");
  EXPECT_EQ(last_line(past.err), "empty window: DTS is past the end of the source");
}

TEST(Renditions, CommandLineOfTheNewForms) {
  const std::string path = media("rend.mkv");
  EXPECT_EQ(run_tscarve({"--playlist", path, "4000", "7"}).status, 1);
  EXPECT_EQ(last_line(run_tscarve({"--playlist", path, "4000", "7"}).err), "Invalid stream index selected");
  EXPECT_EQ(run_tscarve({"--master", path}).status, 254);
  EXPECT_EQ(run_tscarve({"--master", path, "4000", "1"}).status, 254);
  EXPECT_EQ(run_tscarve({"--master", "--playlist", path, "4000"}).status, 254);
  const RunResult missing = run_tscarve({"--master", "/nonexistent.mkv", "4000"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_NE(missing.err.find("avformat_open_input failed"), std::string::npos);
  // Options before MRI in any order.
  EXPECT_EQ(run_tscarve({"--video", "copy", "--master", path, "4000"}).out, master_run(path).out);
}

// Every file of the shared media with more than one audio stream or a text subtitle: its master
// playlist, and each rendition's segments side by side.
TEST(SharedMedia, RenditionsOfEveryFileWithThemTile) {
  if (!std::filesystem::is_directory(kSharedMedia)) GTEST_SKIP() << "no shared media folder at " << kSharedMedia;
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(kSharedMedia))
    if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  size_t swept = 0;
  for (const std::string &path : files) {
    const std::string name = std::filesystem::path(path).filename().string();
    const Source src = read_source(path);
    int audio = 0;
    int text = 0;
    for (const StreamFacts &s : src.facts.streams) {
      audio += s.type == AVMEDIA_TYPE_AUDIO;
      text += s.codec == AV_CODEC_ID_SUBRIP || s.codec == AV_CODEC_ID_ASS || s.codec == AV_CODEC_ID_MOV_TEXT ||
              s.codec == AV_CODEC_ID_WEBVTT;
    }
    if (audio < 2 && text == 0) continue;
    SCOPED_TRACE(name);
    swept++;
    // Windows of a second: the files last a few seconds, and their renditions should join.
    const RunResult master = master_run(path, "1000");
    ASSERT_EQ(master.status, 0) << master.err;
    const Master m = master_of(master.out);
    std::vector<std::string> uris{m.variantUri};
    for (const auto &a : m.media)
      if (std::find(uris.begin(), uris.end(), a.at("URI")) == uris.end()) uris.push_back(a.at("URI"));
    for (const std::string &uri : uris) {
      const int stream = std::stoi(uri);
      const std::vector<Segment> segs = segments_of(run_tscarve({"--playlist", path, "1000", std::to_string(stream)}).out);
      const Tiling t = tile(path, src, stream, segs);
      std::cout << "| " << name << " | stream " << stream << " | " << t.segments << " segments | "
                << (t.failure.empty() ? "tiles" : t.failure) << " |\n";
      EXPECT_EQ(t.failure, "") << uri;
    }
  }
  EXPECT_GT(swept, 0u);
}

}  // namespace
