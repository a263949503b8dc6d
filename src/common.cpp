/*
 * Clamps overflowing 64-bit arithmetic to the ends of the range and formats error, check and trace
 * text, keeping no state.
 */
#include "common.h"

#include <cinttypes>
#include <cstdio>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Only operands of one sign can overflow, so b alone picks the end: INT64_MAX + 1 gives
  // INT64_MAX.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // Neither factor is zero here, so the signs decide: INT64_MAX * -2 gives INT64_MIN.
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

void report_failed_check(const char *condition, const char *unit, int line) {
  // Only logs, despite the panic level; the caller still has to stop.
  av_log(nullptr, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", condition, unit, line);
}

std::string error_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof text);
  return text;
}

void print_trace_line(bool isVideo, bool isKey, int64_t ms) {
  fprintf(stderr, "\x1b[1;3%dmwrite frame isKeyframe:%2d; isVideo:%2d; ms:%10" PRId64 "\x1b[0m\n", isVideo ? 1 : 4,
          isKey ? 1 : 0, isVideo ? 1 : 0, ms);
}
