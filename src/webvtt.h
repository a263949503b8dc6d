// WebVTT segments of text subtitles: cue text from the source's formats, the timestamp map and
// the file itself, as pure functions of plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class TextFormat { subrip, ass, mov_text, webvtt };

// The text as UTF-8: well-formed UTF-8 characters are kept, every other byte is read as
// Windows-1252 (which holds Latin-1), so an 8-bit file keeps its accents. NUL and CR are dropped.
std::string utf8_text(std::string_view bytes);

// `&`, `<` and `>` as WebVTT character references.
std::string escape_cue_text(std::string_view text);

// The WebVTT cue payload of one subtitle packet as the library hands it over: italic, bold and
// underline are kept, every other styling is dropped, and so are empty lines (a blank line would
// end the cue). Empty when nothing is left to show.
std::string cue_payload(TextFormat format, std::string_view packet);

// HH:MM:SS.mmm (hours at least two digits); a time before 0 is written as 0.
std::string vtt_timestamp(int64_t ms);

// The MPEGTS value that the WebVTT LOCAL time 0 maps to: the 90 kHz timestamp that the cuts of
// the same window write for source time 0 (OFFSET included), on the 33-bit clock.
int64_t timestamp_map_mpegts(int64_t offsetMs);

struct Cue {
  int64_t startTicks;  // 90 kHz, source time
  int64_t endTicks;
  std::string payload;
};

// Whether a cue shows during the window [openTicks, closeTicks): a cue that spans a join belongs
// to both windows.
bool cue_overlaps(const Cue &cue, int64_t openTicks, int64_t closeTicks);

// The WebVTT file: header, timestamp map, then the cues with their source times in
// milliseconds.
std::string format_webvtt(int64_t offsetMs, const std::vector<Cue> &cues);
