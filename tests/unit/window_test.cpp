// The range window and the number rules, driven by tables of packets and values.
#include "audio_window.h"
#include "common.h"
#include "source.h"
#include "timestamps.h"
#include "tscarve.h"
#include "window.h"

#include <gtest/gtest.h>

#include <algorithm>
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
                       std::vector<std::string> *events = nullptr, bool audioDrives = false) {
  WindowState w = window_start(startMs, durationMs, hasAudio, audioDrives);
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
      {"negative keyframes open and close like any other", -5000, 1000, false,
       {{V, true, -6000}, {V, false, -5500}, {V, true, -2000}, {V, false, -1000}, {V, true, 0}, {V, true, 2000}},
       "ddwwd|"},
      {"a keyframe at -1 ms opens the window", -1, 2000, false,
       {{V, true, -1}, {V, false, 39}, {V, true, 1998}, {V, false, 2038}, {V, true, 3998}},
       "wwwwd|"},
      {"keyframe at the opening keyframe's ms never closes, also at -1", -1, 0, false,
       {{V, true, -1}, {V, true, -1}, {V, true, 40}},
       "wwd|"},
      {"frames that are no keyframe never close the window", 0, 1000, false,
       {{V, true, 0}, {V, false, 1000}, {V, false, 2000}, {V, true, 3000}},
       "wwwd|"},
      // Audio after a video window is judged on its frames' ends (AudioOwnership below); the window
      // only says whether it is open, and never finishes on audio by itself.
      {"audio waits for the window to open, then passes whatever its time", 1000, 1000, true,
       {{A, false, 900}, {V, true, 1000}, {A, false, 900}, {V, true, 2000}, {A, false, 2500}},
       "dwwdw"},
      {"other media written while the window is open", 0, 1000, true,
       {{V, true, 0}, {O, false, 10}, {V, true, 2000}, {O, false, 2010}, {A, false, 2020}},
       "wwdww"},
      {"packets of streams without output move the window but are not written", 0, 1000, true,
       {{V, true, 0, false}, {A, false, 10}, {V, false, 40, false}, {V, true, 2000, false}, {A, false, 2001, false}},
       "dwddd"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run_window(c.startMs, c.durationMs, c.hasAudio, c.packets), c.expected) << c.name;
  }
}

// Without video the chosen audio drives: it opens at the first audio packet at or after the
// start and closes before the first at or after the end, so windows side by side hold each
// packet once.
TEST(Window, AudioAloneDrivesItsWindow) {
  const std::vector<WindowCase> cases = {
      {"opens at the first packet at or after the start, closes before the first at the end", 1000, 1000, true,
       {{A, true, 957}, {A, true, 1000}, {A, true, 1021}, {A, true, 1979}, {A, true, 2000}, {A, true, 2021}},
       "dwwwd|"},
      {"the key bit is not needed", 1000, 100, true,
       {{A, false, 990}, {A, false, 1011}, {A, false, 1032}, {A, false, 1120}},
       "dwwd|"},
      {"at least the opening packet, also for a window of nothing", 1000, -500, true,
       {{A, true, 1000}, {A, true, 1021}},
       "wd|"},
      {"other media written while it is open", 0, 50, true,
       {{O, false, -10}, {A, true, 0}, {O, false, 10}, {A, true, 21}, {A, true, 64}},
       "dwwwd|"},
      {"negative times alike", -1000, 500, true,
       {{A, true, -1021}, {A, true, -1000}, {A, true, -500}},
       "dwd|"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> events;
    EXPECT_EQ(run_window(c.startMs, c.durationMs, c.hasAudio, c.packets, &events, true), c.expected) << c.name;
    EXPECT_EQ(count_if(events.begin(), events.end(), [](const std::string &e) { return e.rfind("start", 0) == 0; }), 1)
        << c.name << ": only the opening packet is reported";
  }

  // Windows side by side on a 100 ms grid over packets every 21.3 ms: each packet exactly once.
  std::vector<In> packets;
  for (int i = 0; i < 100; i++) packets.push_back({A, true, i * 64 / 3});
  std::string joined;
  for (int64_t start = 0; start < 2200; start += 100) {
    std::string part = run_window(start, 100, true, packets, nullptr, true);
    for (char v : part)
      if (v == 'w') joined += 'w';
  }
  EXPECT_EQ(joined, std::string(100, 'w'));
}

TEST(Window, EmptyWindowTellsPastTheEndFromNoKeyframe) {
  WindowState w = window_start(4000, 1000, false);
  window_step(w, WindowPacket{V, true, 2000, true});
  window_step(w, WindowPacket{V, false, 3960, true});
  EXPECT_FALSE(w.startReached) << "nothing read at or after the start: past the end";
  window_step(w, WindowPacket{V, false, 4000, true});
  EXPECT_TRUE(w.startReached);
  EXPECT_FALSE(window_open(w)) << "frames after the start, but no keyframe";
}

// The landing of a seek: early enough only once a boundary shown at or before the start is read,
// however early the packets before it are decoded.
TEST(Window, SeekLandingIsEarlyEnoughOnlyOnceAKeyframeProvesIt) {
  struct Case {
    const char *name;
    bool boundaryRead;
    int64_t shown;
    bool decodedPastStart;
    LandingVerdict verdict;
  } cases[] = {
      {"no keyframe read yet, nothing decoded after the start", false, 0, false, LandingVerdict::wait},
      {"no keyframe before a packet decoded after the start: none later can prove it", false, 0, true,
       LandingVerdict::too_late},
      {"keyframe before the start", true, 11000, false, LandingVerdict::early_enough},
      {"keyframe at the start, read after packets decoded past it", true, 12000, true, LandingVerdict::early_enough},
      {"keyframe a millisecond after it: one at the start may lie behind", true, 12001, false,
       LandingVerdict::too_late},
      {"keyframe long after it", true, 14000, false, LandingVerdict::too_late},
  };
  for (const auto &c : cases) {
    const LandingFacts facts{12000, c.boundaryRead, c.shown, c.decodedPastStart};
    EXPECT_EQ(judge_landing(facts), c.verdict) << c.name;
  }

  // A keyframe that the demuxer gives no DTS after the seek: its leading pictures need the DTS
  // that only an earlier landing gives them.
  struct DtsCase {
    const char *name;
    bool dtsSince;
    bool leading;
    bool readEnded;
    LandingVerdict verdict;
  } dtsCases[] = {
      {"nothing read after it yet", false, false, false, LandingVerdict::wait},
      {"a picture with a DTS follows: the demuxer knows them again", true, false, false,
       LandingVerdict::early_enough},
      {"a leading picture without DTS", false, true, false, LandingVerdict::too_late},
      {"the source ends after it", false, false, true, LandingVerdict::early_enough},
  };
  for (const auto &c : dtsCases) {
    LandingFacts facts{12000, true, 12000, false};
    facts.boundaryWithoutDts = true;
    facts.dtsSinceBoundary = c.dtsSince;
    facts.leadingWithoutDts = c.leading;
    facts.readEnded = c.readEnded;
    EXPECT_EQ(judge_landing(facts), c.verdict) << c.name;
  }

  // Transcoded video: an open GOP's leading pictures are decoded from the keyframe before, so a
  // landing whose first keyframe opens the window itself must show that it has none.
  struct GopCase {
    const char *name;
    int64_t shown;
    bool afterRead;
    bool leading;
    bool readEnded;
    LandingVerdict verdict;
  } gopCases[] = {
      {"keyframe at the start, nothing after it read yet", 12000, false, false, false, LandingVerdict::wait},
      {"keyframe at the start, then a picture shown after it: closed GOP", 12000, true, false, false,
       LandingVerdict::early_enough},
      {"keyframe at the start, then a leading picture", 12000, true, true, false, LandingVerdict::too_late},
      {"keyframe at the start, the source ends after it", 12000, false, false, true, LandingVerdict::early_enough},
      {"keyframe before the start: its GOP is decoded ahead", 11000, true, true, false,
       LandingVerdict::early_enough},
  };
  for (const auto &c : gopCases) {
    LandingFacts facts{12000, true, c.shown, false};
    facts.gopBeforeNeeded = true;
    facts.afterBoundaryRead = c.afterRead;
    facts.leadingAfterBoundary = c.leading;
    facts.readEnded = c.readEnded;
    EXPECT_EQ(judge_landing(facts), c.verdict) << c.name;
    facts.gopBeforeNeeded = false;
    EXPECT_EQ(judge_landing(facts), c.shown <= 12000 ? LandingVerdict::early_enough : LandingVerdict::too_late)
        << c.name << ", copied";
  }

  // Audio that follows the window: its first packet read must begin where the window may need it.
  struct AudioCase {
    const char *name;
    bool keyframeProven;
    bool audioRead;
    int64_t audioStart;
    bool readEnded;
    LandingVerdict verdict;
  } audioCases[] = {
      {"keyframe proven, no audio read yet", true, false, 0, false, LandingVerdict::wait},
      {"keyframe proven, the source ends without audio", true, false, 0, true, LandingVerdict::early_enough},
      {"audio from before the start", true, true, 1079000, false, LandingVerdict::early_enough},
      {"audio from the start's first tick", true, true, 1080000, false, LandingVerdict::early_enough},
      {"audio a tick later: stored ahead of its video, its first frames lie behind", true, true, 1080001, false,
       LandingVerdict::too_late},
      {"early audio does not prove a keyframe read after the start", false, true, 1000000, false,
       LandingVerdict::wait},
      {"the source ends before any keyframe: nothing proves the landing", false, true, 1000000, true,
       LandingVerdict::too_late},
  };
  for (const auto &c : audioCases) {
    LandingFacts facts{12000, true, c.keyframeProven ? 11000 : 0, false};
    facts.boundaryRead = c.keyframeProven;
    facts.audioNeeded = true;
    facts.audioRead = c.audioRead;
    facts.audioStartTicks = c.audioStart;
    facts.audioNeededTicks = 1080000;
    facts.readEnded = c.readEnded;
    EXPECT_EQ(judge_landing(facts), c.verdict) << c.name;
  }

  EXPECT_EQ(next_seek_back_ms(0, 12000, 11990, 80), 260) << "twice the reordering and a margin";
  EXPECT_EQ(next_seek_back_ms(0, 12000, 12500, 80), 760) << "and as far as the landing overshot";
  EXPECT_EQ(next_seek_back_ms(260, 12000, 11990, 80), 520) << "then twice as far each time";
  EXPECT_EQ(next_seek_back_ms(INT64_MAX / 2 + 1, 0, 0, 0), INT64_MAX);
  EXPECT_EQ(next_seek_back_ms(0, INT64_MIN, 0, 80), INT64_MAX) << "a landing past a start at the end of the range";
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

// What the muxer would refuse is mended; only the source's own faults are reported.
TEST(TimestampMend, DtsNotAboveTheLastMovesOnPtsBelowDtsBecomesDts) {
  struct Step {
    int64_t pts, dts, wantPts, wantDts;
    bool dtsBelow, ptsBelow;  // reported
  };
  const std::vector<Step> steps = {
      {100, 100, 100, 100, false, false},  // first
      {100, 100, 101, 101, false, false},  // equal: one tick on, pts kept not below dts
      {300, 100, 300, 102, false, false},  // equal again to the source's previous dts
      {300, 101, 300, 103, false, false},  // rising in the source but overtaken by the mends
      {400, 200, 400, 200, false, false},  // rising past everything: untouched
      {150, 150, 201, 201, true, false},   // below the previous one: one tick past it
      {300, 190, 300, 202, false, false},  // rising again after it: overtaken, unreported
      {260, 300, 300, 300, false, true},   // pts below dts: becomes the dts
      {250, 240, 301, 301, true, false},   // pts below the mended dts follows it, unreported
      {340, 400, 400, 400, false, true},
      {AV_NOPTS_VALUE, 500, AV_NOPTS_VALUE, 500, false, false},
      {AV_NOPTS_VALUE, 450, AV_NOPTS_VALUE, 501, true, false},  // an unset pts stays unset
      {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, false, false},
      {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, false, false},  // no tick left: left to the muxer
  };
  DtsTrack track;
  for (const auto &s : steps) {
    int64_t pts = s.pts, dts = s.dts;
    const TimestampMend mend = mend_timestamps(track, pts, dts);
    EXPECT_EQ(pts, s.wantPts) << s.pts << " " << s.dts;
    EXPECT_EQ(dts, s.wantDts) << s.pts << " " << s.dts;
    EXPECT_EQ(mend.dtsBelowPrevious, s.dtsBelow) << s.pts << " " << s.dts;
    EXPECT_EQ(mend.ptsBelowDts, s.ptsBelow) << s.pts << " " << s.dts;
    EXPECT_EQ(mend.reported(), s.dtsBelow || s.ptsBelow);
  }
  // Without a DTS nothing is mended, however low the PTS.
  int64_t pts = 5, dts = AV_NOPTS_VALUE;
  EXPECT_FALSE(mend_timestamps(track, pts, dts).reported());
  EXPECT_EQ(pts, 5);
  EXPECT_EQ(dts, AV_NOPTS_VALUE);
}

// A DTS more than a second above its stream's course waits for the next packet: where that one
// comes back to the course, or the source ends, the jump was a damaged header and is put one step
// past the packet before it; where it goes on near the jump, the stream is on a new clock.
TEST(TimestampMend, AJumpIsLoneUnlessTheNextPacketGoesOnFromIt) {
  constexpr int64_t kEnd = AV_NOPTS_VALUE;  // the source ends
  constexpr int64_t kMin = 60 * 90000;
  struct Packet {
    int64_t pts, dts, wantPts, wantDts;
    bool far;  // reported as far above
  };
  struct Case {
    const char *name;
    std::vector<Packet> packets;
  };
  const std::vector<Case> cases = {
      {"lone spike, its reorder kept",
       {{7200, 0, 7200, 0, false},
        {10800, 3600, 10800, 3600, false},
        {kMin + 14400, kMin + 7200, 14400, 7200, true},
        {14400, 10800, 14400, 10800, false}}},
      {"hole: the next packet goes on from the jump",
       {{0, 0, 0, 0, false},
        {3600, 3600, 3600, 3600, false},
        {kMin, kMin, kMin, kMin, false},
        {kMin + 3600, kMin + 3600, kMin + 3600, kMin + 3600, false},
        {kMin + 7200, kMin + 7200, kMin + 7200, kMin + 7200, false}}},
      {"a second exactly is no jump", {{0, 0, 0, 0, false}, {90000, 90000, 90000, 90000, false}}},
      {"a jump as the source ends: nothing shows it damaged",
       {{0, 0, 0, 0, false}, {3600, 3600, 3600, 3600, false}, {kMin, kMin, kMin, kMin, false}}},
      {"slides two seconds apart: each goes on from the one before",
       {{0, 0, 0, 0, false}, {180000, 180000, 180000, 180000, false}, {360000, 360000, 360000, 360000, false},
        {540000, 540000, 540000, 540000, false}}},
      {"two spikes in a row, far apart: both lone",
       {{0, 0, 0, 0, false},
        {3600, 3600, 3600, 3600, false},
        {kMin, kMin, 7200, 7200, true},
        {kMin / 2, kMin / 2, 10800, 10800, true},
        {14400, 14400, 14400, 14400, false}}},
      {"spike before any step: one tick on, its PTS below its DTS kept sane",
       {{0, 0, 0, 0, false}, {kMin - 100, kMin, 1, 1, true}, {3600, 3600, 3600, 3600, false}}},
      {"spike whose PTS lies far above its DTS: as far as a jump",
       {{0, 0, 0, 0, false},
        {3600, 3600, 3600, 3600, false},
        {3 * kMin, kMin, 7200 + 90000, 7200, true},
        {10800, 10800, 10800, 10800, false}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DtsTrack track;
    std::vector<Packet> out;
    // As the step takes them: a jump waits for the packet after it.
    const Packet *waiting = nullptr;
    auto take = [&](const Packet &p, bool lone) {
      int64_t pts = p.pts, dts = p.dts;
      const TimestampMend mend = mend_timestamps(track, pts, dts, lone);
      out.push_back({pts, dts, 0, 0, mend.dtsFarAbove});
    };
    for (size_t i = 0; i <= c.packets.size(); i++) {
      const int64_t dts = i < c.packets.size() ? c.packets[i].dts : kEnd;
      if (waiting) take(*waiting, lone_jump(waiting->dts, dts));
      waiting = nullptr;
      if (i == c.packets.size()) break;
      if (jumps_off_course(track, dts)) {
        waiting = &c.packets[i];
        continue;
      }
      take(c.packets[i], false);
    }
    ASSERT_EQ(out.size(), c.packets.size());
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i].pts, c.packets[i].wantPts) << i;
      EXPECT_EQ(out[i].dts, c.packets[i].wantDts) << i;
      EXPECT_EQ(out[i].far, c.packets[i].far) << i;
    }
  }
}

}  // namespace

// Each audio frame goes to the window whose opening keyframe it ends after and whose closing
// keyframe it ends at or before; what cannot be decided yet is held.
TEST(AudioOwnership, FramesGoWithTheWindowTheyEndIn) {
  AudioBounds waiting;
  waiting.earliestOpen = 90000;
  AudioBounds open = waiting;
  open.openKnown = true;
  open.open = 90000;
  open.earliestClose = 180000;
  AudioBounds closed = open;
  closed.closeKnown = true;
  closed.close = 200000;
  struct Case {
    const char *name;
    const AudioBounds *bounds;
    int64_t pts, end;
    AudioFate fate;
  } cases[] = {
      {"ends before any keyframe could open: nobody's here", &waiting, 88080, 90000, AudioFate::drop},
      {"could span the opening keyframe: held", &waiting, 88081, 90001, AudioFate::hold},
      {"ends at the opening keyframe: the previous window's", &open, 88080, 90000, AudioFate::drop},
      {"spans the opening keyframe: this window's", &open, 88081, 90001, AudioFate::write},
      {"ends before the earliest close: this window's", &open, 178080, 180000, AudioFate::write},
      {"could span the closing keyframe: held", &open, 178081, 180001, AudioFate::hold},
      {"ends at the closing keyframe: this window's", &closed, 198080, 200000, AudioFate::write},
      {"spans the closing keyframe: the next window's", &closed, 198081, 200001, AudioFate::after},
  };
  for (const Case &c : cases) EXPECT_EQ(audio_fate(*c.bounds, c.pts, c.end), c.fate) << c.name;
}

// Transcoded, the window's AAC frames start up to one AAC frame before the opening keyframe, so the
// source frames that fill the first one (and one frame more, for the decoder) are decoded too; the
// transcoder keeps the AAC frames from running past the close, so nothing waits once the window
// is open.
TEST(AudioOwnership, TranscodedAudioFeedsTheWindowsAacFrames) {
  AudioBounds waiting;
  waiting.transcoded = true;
  waiting.aacFrame = 1920;
  waiting.earliestOpen = 90000;
  AudioBounds open = waiting;
  open.openKnown = true;
  open.open = 90000;
  open.feedFrom = 88320;  // the first AAC frame that ends after the keyframe starts here
  open.earliestClose = 180000;
  AudioBounds closed = open;
  closed.closeKnown = true;
  closed.close = 200000;
  struct Case {
    const char *name;
    const AudioBounds *bounds;
    int64_t pts, end;
    AudioFate fate;
  } cases[] = {
      {"ends two AAC frames before the earliest keyframe: dropped", &waiting, 83280, 86160, AudioFate::drop},
      {"may be needed for the first AAC frame: held", &waiting, 83281, 86161, AudioFate::hold},
      {"ends before the first AAC frame starts", &open, 85440, 88320, AudioFate::drop},
      {"fills the first AAC frame, ends before the keyframe", &open, 85441, 88321, AudioFate::lead_in},
      {"ends on the keyframe", &open, 87120, 90000, AudioFate::lead_in},
      {"spans the keyframe", &open, 87121, 90001, AudioFate::write},
      {"past the earliest close, close unknown: fed, the transcoder waits", &open, 190000, 192880, AudioFate::write},
      {"spans the closing keyframe: fed for the last AAC frame", &closed, 199999, 202879, AudioFate::write},
      {"starts at the closing keyframe: the next window's", &closed, 200000, 202880, AudioFate::after},
  };
  for (const Case &c : cases) EXPECT_EQ(audio_fate(*c.bounds, c.pts, c.end), c.fate) << c.name;
}

// A decoder that declares a pre-roll longer than one AAC frame (Opus: 80 ms) is fed that much
// ahead of the window's first AAC frame.
TEST(AudioOwnership, ADecodersPreRollIsFedAheadOfTheFirstAacFrame) {
  AudioBounds waiting;
  waiting.transcoded = true;
  waiting.aacFrame = 1920;
  waiting.preRoll = 7200;
  waiting.earliestOpen = 90000;
  EXPECT_EQ(audio_fate(waiting, 79080, 80880), AudioFate::drop);
  EXPECT_EQ(audio_fate(waiting, 79081, 80881), AudioFate::hold);
  AudioBounds open = waiting;
  open.openKnown = true;
  open.open = 90000;
  open.feedFrom = 88320 - 7200;
  EXPECT_EQ(audio_fate(open, 79320, 81120), AudioFate::drop);
  EXPECT_EQ(audio_fate(open, 79321, 81121), AudioFate::lead_in);
}

// A keyframe opens a window for a DTS when its millisecond, the 90 kHz pts divided by 90 and
// truncated, is at least DTS: for negative times that takes 89 ticks below the value as well.
TEST(AudioOwnership, FirstTickOfAMillisecond) {
  for (int64_t ms : {-5001, -5000, -1, 0, 1, 12000}) {
    const int64_t tick = first_tick_of_ms(ms);
    EXPECT_GE(tick / 90, ms) << ms;
    EXPECT_LT((tick - 1) / 90, ms) << ms;
  }
}
