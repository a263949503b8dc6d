// Playlist mode's windows and text, from plain key lists.
#include "playlist.h"

#include <gtest/gtest.h>

namespace {

// One millisecond of the 90 kHz clock: 4000 ms are 360000 ticks.
constexpr int64_t kMs = 90;  // ticks

// A window runs to the first key at least the target after its start. With keys 0, 6300, 6600,
// 13000 and a target of 4000, the first closes at 6300; the next needs a key from 10300 on and
// closes at 13000. The last has no closing key and gets the target as its duration, wherever the
// source ends.
TEST(Playlist, WindowsOpenOnKeysAtLeastTheTargetApart) {
  struct Case {
    const char *name;
    std::vector<int64_t> keysMs;
    int64_t endMs;
    int64_t targetMs;
    std::vector<std::pair<int64_t, int64_t>> uris;  // DTS, DUR
  } cases[] = {
      {"regular 2 s GOPs, 4 s target", {0, 2000, 4000, 6000, 8000, 10000}, 12000, 4000,
       {{0, 4000}, {4000, 4000}, {8000, 4000}}},
      {"GOPs longer than the target", {0, 6300, 6600, 13000}, 15000, 4000, {{0, 6300}, {6300, 6700}, {13000, 4000}}},
      {"a key exactly the target after the start closes it", {0, 1000, 3999, 4000}, 5000, 4000,
       {{0, 4000}, {4000, 4000}}},
      {"keys before zero", {-3717, -1717, 283, 2283}, 4283, 2000, {{-3717, 2000}, {-1717, 2000}, {283, 2000}, {2283, 2000}}},
      {"one key", {500}, 9000, 4000, {{500, 4000}}},
      {"keys out of order and twice", {4000, 0, 2000, 4000}, 6000, 4000, {{0, 4000}, {4000, 4000}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> keys;
    // Keys and end go in as ticks but the target as milliseconds. The order is left as the case
    // gives it, since sorting and dropping the repeated key is part of what is tested.
    for (int64_t ms : c.keysMs) keys.push_back(ms * kMs);
    const std::vector<PlaylistSegment> segments = plan_playlist(keys, c.endMs * kMs, c.targetMs);
    ASSERT_EQ(segments.size(), c.uris.size());
    for (size_t i = 0; i < segments.size(); i++) {
      EXPECT_EQ(segments[i].startMs, c.uris[i].first) << i;
      EXPECT_EQ(segments[i].durationMs, c.uris[i].second) << i;
      // Spans tile the source from the first key to the end.
      const int64_t next = i + 1 < segments.size() ? segments[i + 1].startMs : c.endMs;
      // Span and duration part ways in the last window: the single key at 500 ms has a duration of
      // 4000 ms but a span of 8500 ms, up to the end at 9000.
      EXPECT_EQ(segments[i].spanTicks, (next - segments[i].startMs) * kMs) << i;
    }
  }
  // Without a key no window can open, even though the source has a length.
  EXPECT_TRUE(plan_playlist({}, 9000, 4000).empty());
}

// The window's millisecond is the 90 kHz pts divided by 90, truncated: the URI carries exactly it,
// and the span keeps the ticks (the key at 4000 ms lies under 4000 ms after 33.37 ms).
TEST(Playlist, UrisCarryTheWindowsMillisecondsAndSpansTheTicks) {
  // The key at 360000 is 356997 ticks after the first, short of the 360000 that 4000 ms take, so
  // the window stays open until 723723. That key is 8041.37 ms, truncated to 8041.
  const std::vector<PlaylistSegment> segments = plan_playlist({3003, 360000, 723723}, 1083083, 4000);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].startMs, 33);
  EXPECT_EQ(segments[0].durationMs, 8041 - 33);
  EXPECT_EQ(segments[0].spanTicks, 723723 - 3003);
  // The last span is what remains, 359360 ticks or about 3993 ms, not the 4000 ms target.
  EXPECT_EQ(segments[1].spanTicks, 1083083 - 723723);
}

TEST(Playlist, TextFollowsTheRfc) {
  // Durations and spans differ on purpose: the URI must come from the first two numbers and EXTINF
  // from the ticks. The middle span is 584960 ticks, 6499.56 ms, which is written as 6.500.
  const std::vector<PlaylistSegment> segments = {{0, 4000, 4000 * kMs}, {4000, 6300, 6499 * kMs + 50},
                                                 {10300, 4000, 1234 * kMs}};
  EXPECT_EQ(target_duration_s(segments), 7) << "6.500 s as written, rounded up";
  EXPECT_EQ(format_playlist(segments),
            "#EXTM3U\n"
            "#EXT-X-VERSION:3\n"
            "#EXT-X-TARGETDURATION:7\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXTINF:4.000,\n0_4000.ts\n"
            "#EXTINF:6.500,\n4000_6300.ts\n"
            "#EXTINF:1.234,\n10300_4000.ts\n"
            "#EXT-X-ENDLIST\n");
  EXPECT_EQ(target_duration_s({{0, 1, 6000 * kMs}}), 6) << "6.000 s stays 6";
  // Stream -1 puts no directory before the names. The format changes the version, the extension
  // and the map line, but not the timing.
  EXPECT_EQ(format_playlist(segments, playlist_names(-1, false, OutputFormat::fmp4)),
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:7\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-MAP:URI=\"init.mp4\"\n"
            "#EXTINF:4.000,\n0_4000.m4s\n"
            "#EXTINF:6.500,\n4000_6300.m4s\n"
            "#EXTINF:1.234,\n10300_4000.m4s\n"
            "#EXT-X-ENDLIST\n");
  // Names left out mean the main MPEG-TS playlist.
  EXPECT_EQ(format_playlist(segments, playlist_names(-1, false, OutputFormat::ts)), format_playlist(segments));
  EXPECT_EQ(target_duration_s({{0, 1, 6001 * kMs}}), 7) << "6.001 s rounds up";
  EXPECT_EQ(target_duration_s({{0, 1, 300 * kMs}}), 1) << "never 0";
}

// A rendition's segments and init segment sit under its stream's number; text subtitles stay
// WebVTT, without an init segment, whatever the format.
TEST(Playlist, NamesFollowTheStreamAndTheFormat) {
  struct Case {
    int stream;
    bool text;
    OutputFormat format;
    // Joined by '|', with '-' where the playlist has no map line.
    const char *firstLines;  // the version, then the map (if any) and the first URI
  } cases[] = {
      {-1, false, OutputFormat::ts, "3|-|0_4000.ts"},
      {-1, false, OutputFormat::fmp4, "7|init.mp4|0_4000.m4s"},
      {2, false, OutputFormat::ts, "3|-|2/0_4000.ts"},
      {2, false, OutputFormat::fmp4, "7|2/init.mp4|2/0_4000.m4s"},
      {4, true, OutputFormat::ts, "3|-|4/0_4000.vtt"},
      {4, true, OutputFormat::fmp4, "3|-|4/0_4000.vtt"},
  };
  for (const Case &c : cases) {
    const std::string text = format_playlist({{0, 4000, 4000 * kMs}}, playlist_names(c.stream, c.text, c.format));
    std::string version, map = "-", uri;
    size_t at = 0;
    // The scan counts on a newline after the last line too, as the full texts above have it.
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.rfind("#EXT-X-VERSION:", 0) == 0) version = line.substr(15);
      // The prefix is 16 characters; taking 17 off the length drops the closing quote as well.
      if (line.rfind("#EXT-X-MAP:URI=\"", 0) == 0) map = line.substr(16, line.size() - 17);
      if (!line.empty() && line[0] != '#' && uri.empty()) uri = line;
    }
    EXPECT_EQ(version + "|" + map + "|" + uri, c.firstLines) << c.stream << (c.text ? " text" : "");
  }
}

}  // namespace
