// Probe mode: the JSON description of an opened source, written to standard error as it is
// produced.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

// Writes `text` as the inside of a JSON string (escaped, no quotation marks).
void json_escape_str_print(const char *text);
// Writes `text` as a complete JSON string.
void json_escape_quote_str_print(const char *text);

// Writes the whole document for `ic` (opened, stream information read); `url` is what it was
// opened from.
void av_dump_format2(AVFormatContext *ic, int index, const char *url);
