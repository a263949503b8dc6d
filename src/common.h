// Helpers every unit may use: saturating arithmetic, the output's 90 kHz clock and the
// setup-check report. Includes nothing of the tool's own.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <string>

// Every timestamp of the MPEG-TS output counts this clock.
constexpr int64_t kTsTicksPerSecond = 90000;
constexpr int64_t kTsTicksPerMs = kTsTicksPerSecond / 1000;
constexpr AVRational kTsTimeBase{1, static_cast<int>(kTsTicksPerSecond)};

// Exit statuses besides 0 (done), 1 (no such stream), 254 (usage) and 255 (could not open).
constexpr int kSetupCheckFailedStatus = 3;  // the "Assertion ..." line
constexpr int kEmptyWindowStatus = 4;       // the cut holds nothing: no keyframe at or after DTS
constexpr int kEndedEarlyStatus = 5;        // what was written is complete, but the run ended early

int64_t saturating_add(int64_t a, int64_t b);
int64_t saturating_mul(int64_t a, int64_t b);

// Milliseconds of a 90 kHz timestamp, as the progress and trace lines print them.
inline int64_t ts_ticks_to_ms(int64_t ticks) { return ticks / kTsTicksPerMs; }
inline int64_t ms_to_ts_ticks(int64_t ms) { return saturating_mul(ms, kTsTicksPerMs); }

// The library's text for an error code.
std::string error_text(int error);

// The trace line of one written packet: red for video, blue for the rest; `ms` on the source's clock.
void print_trace_line(bool isVideo, bool isKey, int64_t ms);

// Prints the setup-check stop line ("Assertion ... failed at UNIT:LINE") through the library's
// logger. `unit` and `line` are what callers match on, not a place in these sources.
void report_failed_check(const char *condition, const char *unit, int line);
