// WebVTT segments: cue text from each source format, UTF-8 repair, the timestamp map and the file.
#include "webvtt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the WebVTT helpers by comparing their exact output with expected strings and numbers. A
// table pairs raw subtitle packets with the cue text that cue_payload must return, and the tests
// after it cover text repair, time formatting, the window test for cues and the finished segment.
// Cue times and window bounds are in 90 kHz ticks, while vtt_timestamp and the map take
// milliseconds, hence the factors of 90. The tests share no state, so they can run in any order.
struct PayloadCase {
  const char *name;
  TextFormat format;
  std::string packet;
  std::string payload;
};

// Builds a sample as a two-byte big-endian length, the text, then the boxes, which the length does
// not count: the 10 bytes of "Hi & <bye>" give 00 0A. The length holds at most 65535.
std::string mov_text(const std::string &text, const std::string &boxes = "") {
  // The casts are required, since a braced list refuses to narrow size_t to char.
  return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)} + text + boxes;
}

TEST(WebVtt, CuePayloadOfEachFormat) {
  // Packets holding zero bytes pass their length explicitly, or the string would end at the first
  // one. Literals are split after some hex escapes because a following a or b would be read as
  // another hex digit.
  const std::vector<PayloadCase> cases = {
      {"SubRip markup kept", TextFormat::subrip, "Hello <i>world</i> <B>bold</B> <u>u</u>", "Hello <i>world</i> <b>bold</b> <u>u</u>"},
      {"SubRip font dropped", TextFormat::subrip, "Last <font color=\"red\">line</font>", "Last line"},
      {"SubRip text escaped", TextFormat::subrip, "a < b > c & d", "a &lt; b &gt; c &amp; d"},
      {"SubRip arrow cannot end the timing", TextFormat::subrip, "x --> y", "x --&gt; y"},
      {"SubRip unknown tag is text", TextFormat::subrip, "<script>", "&lt;script&gt;"},
      {"SubRip override block dropped", TextFormat::subrip, "{\\an8}Top", "Top"},
      {"SubRip CRLF and blank lines", TextFormat::subrip, "one\r\n\r\ntwo\r\n", "one\ntwo"},
      {"ASS fields skipped, switches kept", TextFormat::ass,
       "0,0,Default,,0,0,0,,{\\i1}Hola{\\i0} {\\c&H0000FF&}mundo\\Nsegunda", "<i>Hola</i> mundo\nsegunda"},
      {"ASS bold by weight, left open", TextFormat::ass, "1,0,Default,,0,0,0,,{\\b700\\pos(1,2)}Negrita", "<b>Negrita</b>"},
      {"ASS \\bord is no bold, \\h a no-break space", TextFormat::ass, "2,0,D,,0,0,0,,{\\bord2}a\\hb", "a\xC2\xA0" "b"},
      {"ASS drawing dropped", TextFormat::ass, "3,0,D,,0,0,0,,{\\p1}m 0 0 l 10 10{\\p0}text", "text"},
      {"ASS commas in the text stay", TextFormat::ass, "4,0,D,Name,0,0,0,fx,one, two", "one, two"},
      {"ASS without its fields", TextFormat::ass, "no fields", ""},
      {"ASS escaped", TextFormat::ass, "5,0,D,,0,0,0,,a<b&c", "a&lt;b&amp;c"},
      {"mov_text with style boxes after", TextFormat::mov_text, mov_text("Hi & <bye>", std::string("\0\0\0\x0cstyl\0\0\0\0", 12)),
       "Hi &amp; &lt;bye&gt;"},
      {"mov_text empty sample", TextFormat::mov_text, mov_text(""), ""},
      {"mov_text length past the packet", TextFormat::mov_text, std::string("\0\x20" "ab", 4), "ab"},
      {"WebVTT passed on, blank lines out", TextFormat::webvtt, "<v Bob>Hi</v>\n\nthere", "<v Bob>Hi</v>\nthere"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const PayloadCase &c : cases) EXPECT_EQ(cue_payload(c.format, c.packet), c.payload) << c.name;
}

TEST(WebVtt, TextIsAlwaysUtf8) {
  EXPECT_EQ(utf8_text("caf\xC3\xA9"), "caf\xC3\xA9");               // UTF-8 kept
  EXPECT_EQ(utf8_text("caf\xE9"), "caf\xC3\xA9");                   // Latin-1 é
  EXPECT_EQ(utf8_text("\x93quoted\x94"), "\xE2\x80\x9Cquoted\xE2\x80\x9D");  // Windows-1252 quotes
  EXPECT_EQ(utf8_text("\x81"), "\xEF\xBF\xBD");                     // nothing at 0x81
  EXPECT_EQ(utf8_text("\xC3"), "\xC3\x83");                         // a character cut short
  // Each byte is converted by itself as Windows-1252: ED gives í, A0 a no-break space, 80 the euro
  // sign.
  EXPECT_EQ(utf8_text("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xE2\x82\xAC");  // an encoded surrogate is no character
  EXPECT_EQ(utf8_text(std::string("a\0b\r\n", 5)), "ab\n");
}

TEST(WebVtt, TimestampsAndTheMap) {
  EXPECT_EQ(vtt_timestamp(0), "00:00:00.000");
  // 3600000 + 2 * 60000 + 3 * 1000 + 4.
  EXPECT_EQ(vtt_timestamp(3723004), "01:02:03.004");
  // Hours grow to a third digit instead of wrapping.
  EXPECT_EQ(vtt_timestamp(360000000), "100:00:00.000");
  EXPECT_EQ(vtt_timestamp(-5), "00:00:00.000");
  EXPECT_EQ(timestamp_map_mpegts(0), 0);
  EXPECT_EQ(timestamp_map_mpegts(10000), 900000);
  // On the 33-bit clock: a negative offset wraps below 2^33, a large one around it.
  EXPECT_EQ(timestamp_map_mpegts(-1000), (int64_t{1} << 33) - 90000);
  // The first millisecond to wrap: 8589934620 ticks less 8589934592 leaves 28.
  EXPECT_EQ(timestamp_map_mpegts(95443718), 95443718 * int64_t{90} - (int64_t{1} << 33));
}

TEST(WebVtt, CuesThatSpanAJoinBelongToBothWindows) {
  const Cue cue{3500 * 90, 4500 * 90, "x"};
  EXPECT_TRUE(cue_overlaps(cue, 0, 4000 * 90));
  EXPECT_TRUE(cue_overlaps(cue, 4000 * 90, 8000 * 90));
  // One that ends where a window opens, or starts where it closes, is not in it.
  EXPECT_FALSE(cue_overlaps(cue, 4500 * 90, 8000 * 90));
  EXPECT_FALSE(cue_overlaps(cue, 0, 3500 * 90));
}

TEST(WebVtt, FileWithAndWithoutCues) {
  EXPECT_EQ(format_webvtt(10000, {}), "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n");
  // 45 ticks are half a millisecond and print as 000. The second cue starts and ends at 2000 ms,
  // so its printed end moves on by one millisecond.
  const std::vector<Cue> cues = {{45, 180000, "one"}, {180000, 180000, "two\nlines"}};
  EXPECT_EQ(format_webvtt(0, cues),
            "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n"
            "\n00:00:00.000 --> 00:00:02.000\none\n"
            "\n00:00:02.000 --> 00:00:02.001\ntwo\nlines\n");
}

}  // namespace
