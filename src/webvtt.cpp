/*
 * Turns subtitle packets of four text formats into WebVTT cue text, and a list of cues into a
 * whole WebVTT file. cue_payload is the way in for a packet: utf8_text repairs the encoding, a
 * converter for the format maps or escapes the markup, and drop_empty_lines runs last, since
 * conversion can itself leave lines empty. format_webvtt relies on that result, because a blank
 * line inside a payload would end its cue. No state is kept between calls.
 */
#include "webvtt.h"

#include "media_json.h"

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace {

// Writes one code point as one to four UTF-8 bytes: 0x20AC, the euro sign, becomes E2 82 AC. The
// value is not checked for surrogates or for the upper limit of Unicode.
void append_code_point(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Windows-1252's characters at 0x80..0x9F; 0: none there (U+FFFD is written).
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Only the text is folded to lower case, so `word` must be given in lower case. Folding is limited
// to ASCII letters, and a word that would run past the end does not match.
bool starts_with_nocase(std::string_view text, size_t at, const char *word) {
  const size_t n = strlen(word);
  if (at + n > text.size()) return false;
  for (size_t k = 0; k < n; k++) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// Lines without the empty ones, joined by line feeds, without a trailing one.
std::string drop_empty_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  // The test is <= so that the piece after the last line feed is visited too; start then equals
  // the size and the piece is empty.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    bool blank = true;
    for (char c : line)
      if (c != ' ' && c != '\t') blank = false;
    // Only spaces and tabs count as blank. A line holding a no-break space stays, and kept lines
    // keep their own indentation.
    if (!blank) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// SubRip: <i>, <b>, <u> are WebVTT's too; <font ...> and {\...} overrides are dropped; any other
// '<' is text.
std::string subrip_payload(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '<') {
      bool kept = false;
      for (const char *tag : {"i>", "b>", "u>", "/i>", "/b>", "/u>"}) {
        if (starts_with_nocase(text, i + 1, tag)) {
          out += '<';
          for (const char *t = tag; *t; t++) out += *t;
          // Lands on the tag's '>', and the loop's own i++ steps past it. The tag was written from
          // the list, so <I> comes out as <i>.
          i += strlen(tag);
          kept = true;
          break;
        }
      }
      if (kept) continue;
      const size_t close = text.find('>', i);
      if (close != std::string_view::npos && (starts_with_nocase(text, i + 1, "font") ||
                                              starts_with_nocase(text, i + 1, "/font"))) {
        i = close;
        continue;
      }
      // No known tag, or a font tag that is never closed: "a < b" becomes "a &lt; b", as a bare
      // '<' would open a tag in WebVTT.
      out += "&lt;";
    } else if (c == '{' && i + 1 < text.size() && text[i + 1] == '\\' && text.find('}', i) != std::string_view::npos) {
      i = text.find('}', i);
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// The number after an override tag's name, e.g. 1 in \i1; -1 when none.
int tag_value(std::string_view block, size_t at) {
  // -1 stays only if no digit follows, which keeps \i0 (0) apart from \bord (-1).
  int value = -1;
  while (at < block.size() && block[at] >= '0' && block[at] <= '9') {
    value = (value < 0 ? 0 : value * 10) + (block[at] - '0');
    at++;
  }
  return value;
}

// ASS/SSA: the Dialogue fields before the text are skipped; of the override tags, \i, \b and \u
// become WebVTT's, \N and \n line breaks, \h a no-break space; drawings are dropped.
std::string ass_payload(std::string_view packet) {
  // ReadOrder, Layer, Style, Name, MarginL, MarginR, MarginV, Effect, Text
  size_t at = 0;
  // Exactly eight commas are skipped, so commas in the text survive: "0,0,Default,,0,0,0,,Hi, you"
  // gives "Hi, you". A packet with fewer commas yields nothing.
  for (int field = 0; field < 8; field++) {
    const size_t comma = packet.find(',', at);
    if (comma == std::string_view::npos) return {};
    at = comma + 1;
  }
  std::string_view text = packet.substr(at);
  std::string out;
  bool open[3] = {false, false, false};  // i, b, u
  const char names[3] = {'i', 'b', 'u'};
  bool drawing = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '{') {
      const size_t close = text.find('}', i);
      // An override block that never closes ends the text here; tags opened before it are still
      // closed below.
      if (close == std::string_view::npos) break;
      std::string_view block = text.substr(i + 1, close - i - 1);
      for (size_t k = 0; k < block.size(); k++) {
        if (block[k] != '\\' || k + 1 >= block.size()) continue;
        const char name = block[k + 1];
        if (name == 'p') {
          const int v = tag_value(block, k + 2);
          // \p1 starts a drawing and \p0 ends it. \pos has no digit after the p, gives -1 and
          // changes nothing.
          if (v >= 0) drawing = v > 0;
          continue;
        }
        for (int t = 0; t < 3; t++) {
          if (name != names[t]) continue;
          const int v = tag_value(block, k + 2);
          if (v < 0) break;  // \bord, \blur, \be...: not a switch
          const bool on = v != 0;
          // Tags are written only on a change, so a repeated \i1 opens no second <i>. Any nonzero
          // value switches on, as \b700 does.
          if (on != open[t]) {
            out += on ? "<" : "</";
            out += names[t];
            out += '>';
            open[t] = on;
          }
        }
      }
      i = close;
      continue;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'N' || text[i + 1] == 'n')) {
      if (!drawing) out += '\n';
      i++;
      continue;
    }
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'h') {
      if (!drawing) out += "\xC2\xA0";
      i++;
      continue;
    }
    // Drawing commands are coordinates, not words. Blocks in braces are still read above, which is
    // how \p0 gets seen.
    if (drawing) continue;
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  // Closes whatever the packet left on, in the order u, b, i.
  for (int t = 2; t >= 0; t--) {
    if (!open[t]) continue;
    out += "</";
    out += names[t];
    out += '>';
  }
  return out;
}

}  // namespace

std::string utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Dropping CR turns CR LF line ends into the bare line feeds that drop_empty_lines splits on.
    if (c == 0 || c == '\r') {
      i++;
      continue;
    }
    const size_t n = utf8_char_length(bytes.substr(i));
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    uint32_t cp = c;
    // Bytes from 0xA0 up equal their code points, so a lone 0xE9 is written as C3 A9; only 0x80 to
    // 0x9F need the table.
    if (c >= 0x80 && c <= 0x9F) cp = kCp1252High[c - 0x80] ? kCp1252High[c - 0x80] : 0xFFFD;
    append_code_point(out, cp);
    i++;
  }
  return out;
}

std::string escape_cue_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string cue_payload(TextFormat format, std::string_view packet) {
  switch (format) {
    case TextFormat::subrip:
      return drop_empty_lines(subrip_payload(utf8_text(packet)));
    case TextFormat::ass:
      return drop_empty_lines(ass_payload(utf8_text(packet)));
    case TextFormat::mov_text: {
      // A 16-bit length, the text, then style boxes.
      if (packet.size() < 2) return {};
      // The stated length is capped below at the bytes present, so a truncated packet gives the
      // text it has.
      const size_t length = (static_cast<unsigned char>(packet[0]) << 8) | static_cast<unsigned char>(packet[1]);
      const std::string_view text = packet.substr(2, std::min(length, packet.size() - 2));
      return drop_empty_lines(escape_cue_text(utf8_text(text)));
    }
    case TextFormat::webvtt:
      // Already cue text; only what would break the file is taken out.
      return drop_empty_lines(utf8_text(packet));
  }
  return {};
}

// 3723004 ms is written as 01:02:03.004. Hours are not wrapped and grow past two digits when
// needed.
std::string vtt_timestamp(int64_t ms) {
  if (ms < 0) ms = 0;
  char text[48];
  snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 3600000,
           ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

int64_t timestamp_map_mpegts(int64_t offsetMs) {
  constexpr int64_t kWrap = int64_t{1} << 33;
  // Offsets beyond the clock's range only matter modulo the wrap.
  const int64_t ticks = (offsetMs % kWrap) * 90 % kWrap;
  return ticks < 0 ? ticks + kWrap : ticks;
}

bool cue_overlaps(const Cue &cue, int64_t openTicks, int64_t closeTicks) {
  // Both comparisons are strict: a cue that ends just as the window opens, or starts just as it
  // closes, is left out.
  return cue.endTicks > openTicks && cue.startTicks < closeTicks;
}

// The offset goes into the timestamp map alone; cue times stay in source time. Without cues the
// result is just the header.
std::string format_webvtt(int64_t offsetMs, const std::vector<Cue> &cues) {
  char line[96];
  snprintf(line, sizeof line, "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:%" PRId64 ",LOCAL:00:00:00.000\n",
           timestamp_map_mpegts(offsetMs));
  std::string text = line;
  for (const Cue &cue : cues) {
    // Ticks to milliseconds, rounded down at the start and up at the end, so a cue never shrinks.
    const int64_t startMs = cue.startTicks >= 0 ? cue.startTicks / 90 : -((-cue.startTicks + 89) / 90);
    // A cue from 100 to 200 ticks runs from 1 ms to 3 ms. Below zero the roundings mirror: -100
    // ticks is -2 ms as a start and -1 ms as an end.
    int64_t endMs = cue.endTicks >= 0 ? (cue.endTicks + 89) / 90 : -(-cue.endTicks / 90);
    // Equal times, such as 90 to 90 ticks, would make a cue of no length; it gets one millisecond.
    if (endMs <= startMs) endMs = startMs + 1;
    // Makes the blank line that separates this cue from the header or from the cue before it.
    text += '\n';
    text += vtt_timestamp(startMs) + " --> " + vtt_timestamp(endMs) + "\n";
    text += cue.payload;
    text += '\n';
  }
  return text;
}
