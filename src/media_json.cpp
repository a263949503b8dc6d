#include "media_json.h"

// Filled in with probe mode.
void json_escape_str_print(const char *) {}
void json_escape_quote_str_print(const char *) {}
void av_dump_format2(AVFormatContext *, int, const char *) {}
