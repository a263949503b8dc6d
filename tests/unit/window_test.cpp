// The range window and the number rules, driven by tables of packets and values.
#include "common.h"
#include "source.h"
#include "timestamps.h"
#include "tscarve.h"
#include "window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr MediaKind V = MediaKind::video;
constexpr MediaKind A = MediaKind::audio;
constexpr MediaKind O = MediaKind::other;

struct In {
  MediaKind kind;
  bool key;
  int64_t ms;
  bool has_output = true;
};

// One letter per packet: w written, d dropped; then '|' when the window finished after it.
std::string run_window(int64_t startMs, int64_t durationMs, bool hasAudio, const std::vector<In> &packets,
                       std::vector<std::string> *events = nullptr) {
  WindowState w = window_start(startMs, durationMs, hasAudio);
  std::string out;
  for (const auto &p : packets) {
    if (window_finished(w)) break;
    WindowStep step = window_step(w, WindowPacket{p.kind, p.key, p.ms, p.has_output});
    if (events && step.start_frame) events->push_back("start " + std::to_string(p.ms));
    if (events && step.skip_report)
      events->push_back("skip " + std::to_string(step.skipFromMs) + "-" + std::to_string(step.skipToMs));
    out += step.verdict == Verdict::write ? 'w' : 'd';
  }
  if (window_finished(w)) out += '|';
  return out;
}

struct WindowCase {
  const char *name;
  int64_t startMs, durationMs;
  bool hasAudio;
  std::vector<In> packets;
  const char *expected;
};

TEST(Window, DecidesEachPacket) {
  const std::vector<WindowCase> cases = {
      {"video only, one GOP kept, closing keyframe dropped", 2000, 2000, false,
       {{V, true, 0}, {V, false, 1000}, {V, true, 2000}, {V, false, 3000}, {V, true, 4000}, {V, false, 5000}},
       "ddwwd|"},
      {"opening keyframe never closes the window, even past the end", 0, 0, false,
       {{V, true, 0}, {V, false, 40}, {V, true, 2000}},
       "wwd|"},
      {"keyframe at the opening keyframe's ms never closes", 0, 0, false,
       {{V, true, 0}, {V, true, 0}, {V, false, 40}, {V, true, 80}},
       "wwwd|"},
      {"negative keyframe never opens the window", -5000, 1000, false,
       {{V, true, -2000}, {V, false, -1000}, {V, true, 0}, {V, true, 2000}},
       "ddwd|"},
      {"frames that are no keyframe never close the window", 0, 1000, false,
       {{V, true, 0}, {V, false, 1000}, {V, false, 2000}, {V, true, 3000}},
       "wwwd|"},
      {"audio before the start is dropped even inside the window; audio up to the last keyframe kept", 1000, 1000,
       true,
       {{V, true, 1000}, {A, false, 900}, {A, false, 1000}, {V, false, 1040}, {V, true, 2000},
        {A, false, 1900}, {A, false, 2000}, {A, false, 2001}},
       "wdwwdwwd|"},
      {"audio read before the closing keyframe is kept even beyond it", 0, 1000, true,
       {{V, true, 0}, {A, false, 2500}, {V, true, 2000}, {A, false, 2000}, {A, false, 2100}},
       "wwdwd|"},
      {"a keyframe after the video closed moves the audio limit", 0, 1000, true,
       {{V, true, 0}, {V, true, 2000}, {V, true, 4000}, {A, false, 3000}, {A, false, 4000}, {A, false, 4001}},
       "wddwwd|"},
      {"audio opening the stream waits for the keyframe", 0, 1000, true,
       {{A, false, 0}, {A, false, 20}, {V, true, 40}, {A, false, 30}},
       "ddww"},
      {"other media written while the window is open", 0, 1000, true,
       {{V, true, 0}, {O, false, 10}, {V, true, 2000}, {O, false, 2010}, {A, false, 2020}},
       "wwdwd|"},
      {"packets of streams without output move the window but are not written", 0, 1000, true,
       {{V, true, 0, false}, {A, false, 10}, {V, false, 40, false}, {V, true, 2000, false}, {A, false, 2001}},
       "dwddd|"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run_window(c.startMs, c.durationMs, c.hasAudio, c.packets), c.expected) << c.name;
  }
}

TEST(Window, ReportsStartFramesAndTheSkipRun) {
  std::vector<std::string> events;
  // Interleaved audio makes the first skipped value exceed the last.
  std::string verdicts = run_window(4000, 1000, true,
                                    {{A, false, 3990}, {V, true, 2000}, {V, false, 2040}, {A, false, 2010},
                                     {V, true, 4000}, {A, false, 4000}},
                                    &events);
  EXPECT_EQ(verdicts, "ddddww");
  EXPECT_EQ(events, (std::vector<std::string>{"start 2000", "start 4000", "skip 3990-2010"}));

  events.clear();
  run_window(0, 1000, false, {{V, true, 0}, {V, false, 40}}, &events);
  EXPECT_EQ(events, (std::vector<std::string>{"start 0"})) << "no skip report when nothing was skipped";
}

TEST(Numbers, ReadLikeStrtolAndSaturate) {
  struct Case {
    const char *text;
    int64_t value;
  } cases[] = {
      {"1500", 1500},       {"  -42", -42},   {"+7", 7},  {"12abc", 12},  {"abc", 0}, {"", 0},
      {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN}, {"0x10", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(read_number(c.text), c.value) << c.text;

  EXPECT_EQ(open_timeout_us(1000), 11000000);
  EXPECT_EQ(open_timeout_us(5000), 15000000);
  EXPECT_EQ(open_timeout_us(0), 10000000);
  EXPECT_EQ(open_timeout_us(INT64_MAX), INT64_MAX);
  EXPECT_EQ(open_timeout_us(INT64_MIN), INT64_MIN + 10000000);
  // Each step gets at least ten seconds, whatever the window length.
  EXPECT_EQ(step_limit_us(5000), 15000000);
  EXPECT_EQ(step_limit_us(-1), 10000000);
  EXPECT_EQ(step_limit_us(-20000), 10000000);
  EXPECT_EQ(step_limit_us(INT64_MIN), 10000000);
  EXPECT_EQ(saturating_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(saturating_add(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(saturating_mul(INT64_MIN / 2, 90), INT64_MIN);
  EXPECT_EQ(saturating_mul(-3, 90), -270);
  WindowState w = window_start(INT64_MAX - 5, 100, false);
  EXPECT_EQ(w.endMs, INT64_MAX);
}

TEST(EqualDts, EqualPassesOneTickLaterDecreasingIsLeftAlone) {
  struct Step {
    int64_t pts, dts, wantPts, wantDts;
  };
  const std::vector<Step> steps = {
      {100, 100, 100, 100},  // first
      {100, 100, 101, 101},  // equal: one tick on, pts kept not below dts
      {300, 100, 300, 102},  // equal again to the source's previous dts
      {300, 101, 300, 103},  // rising in the source but overtaken by the fixes
      {400, 200, 400, 200},  // rising past everything: untouched
      {150, 150, 150, 150},  // decreasing: left for the muxer to refuse
  };
  DtsTrack track;
  for (const auto &s : steps) {
    int64_t pts = s.pts, dts = s.dts;
    allow_equal_dts(track, pts, dts);
    EXPECT_EQ(pts, s.wantPts) << s.dts;
    EXPECT_EQ(dts, s.wantDts) << s.dts;
  }
  int64_t pts = AV_NOPTS_VALUE, dts = AV_NOPTS_VALUE;
  allow_equal_dts(track, pts, dts);
  EXPECT_EQ(dts, AV_NOPTS_VALUE);
}

}  // namespace
