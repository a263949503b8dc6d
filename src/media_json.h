// Probe mode: the JSON description of an opened source, written to standard error as it is
// produced.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstddef>
#include <string_view>

// Length of the well-formed UTF-8 character that `bytes` starts with (1 to 4), or 0 when it is
// empty or its first byte begins none: a stray continuation byte, an overlong form, an encoded surrogate,
// a code point above U+10FFFF, or a sequence cut short.
size_t utf8_char_length(std::string_view bytes);
// How many bytes of `value` to keep so that at most `limit` are kept and no character is
// split. A byte that begins no character counts as one.
size_t utf8_cut_length(std::string_view value, size_t limit);

// Writes `text` as the inside of a JSON string (escaped, no quotation marks). The result is
// always UTF-8: each byte that belongs to no well-formed character is written as U+FFFD.
void json_escape_str_print(const char *text);
// Writes `text` as a complete JSON string.
void json_escape_quote_str_print(const char *text);

// Writes the whole document for `ic` (opened, stream information read); `url` is what it was
// opened from.
void av_dump_format2(AVFormatContext *ic, int index, const char *url);
