#include <gtest/gtest.h>

#include "media_json_support.h"

namespace {

// What each kind of byte string becomes. U+FFFD stands for each byte that belongs to no
// well-formed UTF-8 character.
#define FFFD "\xef\xbf\xbd"

TEST(MediaJsonWriters, EscapesEachByteClass) {
  struct Case {
    std::string in;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b", "\\b"},
      {"\f", "\\f"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"\x01", "\\u0001"},
      {"\x07", "\\u0007"},
      {"\x0b", "\\u000b"},
      {"\x0e", "\\u000e"},
      {"\x1b", "\\u001b"},
      {"\x1f", "\\u001f"},
      {" /\x7f", " /\x7f"},
      {"x\ty\x1bz", "x\\ty\\u001bz"},
      // Well-formed characters of each length, at the edges of their ranges.
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xc2\x80 \xdf\xbf", "\xc2\x80 \xdf\xbf"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf", "\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf"},
      {"\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac"},
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
      {FFFD, FFFD},
      // Stray continuation bytes, and bytes that never begin a character.
      {"\x80\xff", FFFD FFFD},
      {"a\xbf" "b", "a" FFFD "b"},
      {"\xfe", FFFD},
      {"Caf\xe9 cr\xe8me", "Caf" FFFD " cr" FFFD "me"},
      // Overlong forms.
      {"\xc0\xaf", FFFD FFFD},
      {"\xc1\xbf", FFFD FFFD},
      {"\xe0\x80\xaf", FFFD FFFD FFFD},
      {"\xe0\x9f\xbf", FFFD FFFD FFFD},
      {"\xf0\x8f\xbf\xbf", FFFD FFFD FFFD FFFD},
      // Encoded surrogates.
      {"\xed\xa0\x80", FFFD FFFD FFFD},
      {"\xed\xbf\xbf", FFFD FFFD FFFD},
      // Above U+10FFFF.
      {"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"\xf5\x80\x80\x80", FFFD FFFD FFFD FFFD},
      // Sequences cut short: by the end of the text, by a byte that does not continue them.
      {"\xc3", FFFD},
      {"\xe2\x82", FFFD FFFD},
      {"\xf0\x9f\x8e", FFFD FFFD FFFD},
      {"\xc3x", FFFD "x"},
      {"\xc3\xc3\xa9", FFFD "\xc3\xa9"},
      {"\xe2\x82\"", FFFD FFFD "\\\""},
      {"\xf0\x9f\x1b", FFFD FFFD "\\u001b"},
      {"\xe2\n", FFFD "\\n"},
      {"\xc3\\", FFFD "\\\\"},
      // All at once.
      {"\"\xc3\xa9\\\t\xf0\x9f\x8e\xac\x01\x80\xed\xa0\x80q", "\\\"\xc3\xa9\\\\\\t\xf0\x9f\x8e\xac\\u0001" FFFD FFFD FFFD FFFD "q"},
  };
  std::vector<std::string> quoted;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(capture_stderr([&] { json_escape_str_print(c.in.c_str()); }), c.escaped);
    quoted.push_back(capture_stderr([&] { json_escape_quote_str_print(c.in.c_str()); }));
    EXPECT_EQ(quoted.back(), "\"" + c.escaped + "\"");
  }
  // Each quoted text is a JSON document of its own, which a strict reader must accept.
  EXPECT_EQ(json_errors(quoted), "");
}

TEST(MediaJsonWriters, Utf8CharacterLengths) {
  struct Case {
    std::string bytes;
    size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {std::string(1, '\0'), 1},
      {"\x7f", 1},
      {"\xc3\xa9tail", 2},
      {"\xc2\x80", 2},
      {"\xdf\xbf", 2},
      {"\xe2\x82\xac", 3},
      {"\xe0\xa0\x80", 3},
      {"\xed\x9f\xbf", 3},
      {"\xf0\x90\x80\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},
      {"\x80", 0},
      {"\xbf\xbf", 0},
      {"\xc0\x80", 0},
      {"\xc1\xbf", 0},
      {"\xe0\x9f\xbf", 0},
      {"\xf0\x8f\xbf\xbf", 0},
      {"\xed\xa0\x80", 0},
      {"\xf4\x90\x80\x80", 0},
      {"\xf5\x80\x80\x80", 0},
      {"\xff", 0},
      {"\xc3", 0},
      {"\xc3x", 0},
      {"\xe2\x82", 0},
      {"\xe2\x82x", 0},
      {"\xe2x\xac", 0},
      {"\xf0\x9f\x8e", 0},
      {"\xf0\x9f\x8e\xc3", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_char_length(c.bytes), c.length);
  }
}

// The cut counts source bytes: a byte outside UTF-8 (written as three) counts as one, and a
// character that would not fit whole is left out.
TEST(MediaJsonWriters, CutLengths) {
  struct Case {
    std::string value;
    size_t limit;
    size_t kept;
  };
  const std::string y254(254, 'y');
  const Case cases[] = {
      {"", 255, 0},
      {std::string(255, 'x'), 255, 255},
      {std::string(300, 'x'), 255, 255},
      {y254 + "\xc3\xa9", 255, 254},
      {y254.substr(1) + "\xc3\xa9", 255, 255},
      {y254.substr(1) + "\xe2\x82\xac", 255, 253},
      {y254.substr(2) + "\xe2\x82\xac", 255, 255},
      {y254.substr(2) + "\xf0\x9f\x8e\xac", 255, 252},
      {y254.substr(3) + "\xf0\x9f\x8e\xac", 255, 255},
      {y254 + "\xc3x", 255, 255},
      {y254 + "\xe2\x82\xac", 255, 254},
      {y254 + "\xe2\x82", 255, 255},
      {std::string(300, '\xe9'), 255, 255},
      {"\xc3\xa9", 1, 0},
      {"a\xc3\xa9", 2, 1},
      {"a\xc3\xa9", 3, 3},
      {"a\xc3\xa9", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(utf8_cut_length(c.value, c.limit), c.kept);
  }
}

// The number forms are reached through a video stream's frame rate, the way the document
// uses them.
TEST(MediaJsonWriters, RateNumberForms) {
  struct Case {
    AVRational rate;
    const char *written;
  };
  const Case cases[] = {
      {{25, 1}, "25"},           {{30000, 1001}, "29.97"}, {{24000, 1001}, "23.98"},
      {{90000, 1}, "90000"},     {{15, 2}, "7.50"},        {{29999, 1000}, "30"},
      {{51, 10000}, "0.01"},     {{1, 200}, "0.0050"},     {{1, 1000}, "0.0010"},
      {{-25, 1}, "-25.00"},
      // 2900.5001 narrows to 2900.5, which rounds to even: whole, though not to the hundredth.
      {{29005001, 1000000}, "29"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    FakeSource ic = fake_source("mpegts");
    add_video(ic.get())->avg_frame_rate = c.rate;
    std::string doc = document_of(ic.get());
    EXPECT_NE(doc.find(std::string(",\n          \"fps\": ") + c.written + ",\n"),
              std::string::npos)
        << doc;
  }
}

}  // namespace
