#include <gtest/gtest.h>

#include "media_json_support.h"

namespace {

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
      {"\xc3\xa9", "\xc3\xa9"},
      {"\x80\xff", "\x80\xff"},
      {"x\ty\x1bz", "x\\ty\\u001bz"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(capture_stderr([&] { json_escape_str_print(c.in.c_str()); }), c.escaped);
    EXPECT_EQ(capture_stderr([&] { json_escape_quote_str_print(c.in.c_str()); }),
              "\"" + c.escaped + "\"");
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
