// Audio that is not AAC, cut from outside: the AAC stream that comes out, its stamps read
// straight from the PES headers, the lines on standard error and the ways the path stops.
#include "audio_grid.h"
#include "common.h"
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

constexpr int kAacFrameSamples = 1024;
constexpr int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};

struct AdtsFrame {
  int objectType = 0;  // 2 is AAC LC
  int sampleRate = 0;
  int channels = 0;
};

// One PES of the audio stream: the stamp in its header and the ADTS frames it carries.
struct AudioPes {
  int64_t pts = 0;
  std::vector<AdtsFrame> frames;
};

// Reads the audio PES of a TS byte by byte, so that each stamp is the one the tool wrote and
// not one that a demuxer's parser filled in between two headers.
std::vector<AudioPes> audio_pes(const std::string &ts) {
  std::vector<AudioPes> pes;
  std::vector<std::string> payloads;
  int audioPid = -1;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const auto *p = reinterpret_cast<const uint8_t *>(ts.data() + off);
    const int pid = ((p[1] & 0x1f) << 8) | p[2];
    const bool unitStart = p[1] & 0x40;
    const int control = (p[3] >> 4) & 3;
    size_t at = 4;
    if (control & 2) at += 1 + p[4];
    if (!(control & 1) || at >= 188) continue;
    const uint8_t *pay = p + at;
    const size_t size = 188 - at;
    if (unitStart && size >= 9 && pay[0] == 0 && pay[1] == 0 && pay[2] == 1 && (pay[3] & 0xe0) == 0xc0) {
      audioPid = pid;
      // An empty PES without a stamp only pads the PID's continuity counter.
      if (!(pay[7] & 0x80) && size == 9u + pay[8]) continue;
      if (size < 14) {
        ADD_FAILURE() << "audio PES header cut short";
        continue;
      }
      EXPECT_TRUE(pay[7] & 0x80) << "audio PES without PTS";
      const uint8_t *b = pay + 9;
      const int64_t pts = (int64_t{b[0] >> 1 & 7} << 30) | (int64_t{b[1]} << 22) | (int64_t{b[2] >> 1} << 15) |
                          (int64_t{b[3]} << 7) | (b[4] >> 1);
      pes.push_back({pts, {}});
      const size_t header = 9 + pay[8];
      payloads.emplace_back(reinterpret_cast<const char *>(pay + header), size - header);
    } else if (pid == audioPid) {
      payloads.back().append(reinterpret_cast<const char *>(pay), size);
    }
  }
  for (size_t i = 0; i < pes.size(); i++) {
    const auto *d = reinterpret_cast<const uint8_t *>(payloads[i].data());
    size_t at = 0;
    while (at + 7 <= payloads[i].size()) {
      const uint8_t *h = d + at;
      if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0) {
        ADD_FAILURE() << "no ADTS sync in PES " << i;
        break;
      }
      const int rateIndex = (h[2] >> 2) & 0xf;
      pes[i].frames.push_back({((h[2] >> 6) & 3) + 1, rateIndex < 13 ? kAdtsRates[rateIndex] : 0,
                               ((h[2] & 1) << 2) | (h[3] >> 6)});
      const int length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
      if (length < 7) break;
      at += length;
    }
  }
  return pes;
}

int64_t frame_count(const std::vector<AudioPes> &pes) {
  int64_t n = 0;
  for (const auto &p : pes) n += static_cast<int64_t>(p.frames.size());
  return n;
}

// The model: AAC frame n of every cut of a source starts at the first sample that the source's
// decoder gives out (after Matroska's codec delay, which its stamps leave to the decoder) plus
// n × 1024 samples, converted to 90 kHz ticks and rounded (and shifted by OFFSET), so that
// separate cuts tile. A cut holds the frames that end after its opening keyframe and at or before
// its closing one: one run of them, and one more after each hole in the source, from the first
// frame of the grid at or after where the source goes on.
struct Grid {
  int64_t anchor = 0;
  int rate = 48000;
  int64_t pts(int64_t n) const { return anchor + std::llround(static_cast<double>(n) * kAacFrameSamples * 90000 / rate); }
  // The frame whose start lies nearest `t`.
  int64_t nearest(int64_t t) const {
    return std::llround(static_cast<double>(t - anchor) * rate / (90000.0 * kAacFrameSamples));
  }
  int64_t first_ending_after(int64_t t) const {
    int64_t n = nearest(t) - 2;
    while (pts(n + 1) <= t) n++;
    return n;
  }
  int64_t first_starting_at_or_after(int64_t t) const {
    int64_t n = nearest(t) - 2;
    while (pts(n) < t) n++;
    return n;
  }
};

Grid source_grid(const std::string &source, int64_t offsetMs, int rate) {
  const DecodedAudio decoded = decode_audio(source);
  EXPECT_TRUE(decoded.ok) << source;
  return {decoded.first + offsetMs * 90, rate};
}

// The opening and closing keyframes of the window from startMs, lengthMs long (source ticks);
// `close` is INT64_MAX when no keyframe closes it.
struct Keys {
  int64_t open = AV_NOPTS_VALUE;
  int64_t close = INT64_MAX;
};
Keys window_keys(const std::string &source, int64_t startMs, int64_t lengthMs) {
  MediaFacts src = read_media(source);
  const StreamFacts *video = src.first_of_type(AVMEDIA_TYPE_VIDEO);
  Keys k;
  for (const auto &p : src.of_stream(video->index)) {
    if (!p.key()) continue;
    const int64_t pts = av_rescale_q(p.pts, video->time_base, AVRational{1, 90000});
    if (k.open == AV_NOPTS_VALUE && pts / 90 >= startMs) k.open = pts;
    else if (k.open != AV_NOPTS_VALUE && pts != k.open && pts / 90 >= startMs + lengthMs) {
      k.close = pts;
      break;
    }
  }
  return k;
}

struct StampRun {
  int64_t first = 0;  // the grid index of its first frame
  int64_t frames = 0;
  bool operator==(const StampRun &o) const { return first == o.first && frames == o.frames; }
};
std::ostream &operator<<(std::ostream &os, const StampRun &r) {
  return os << "{frame " << r.first << ", " << r.frames << " frames}";
}

// Every stamp lies on the grid; a stamp that is not its run's continuation starts the next run.
std::vector<StampRun> stamp_runs(const std::vector<AudioPes> &pes, const Grid &grid) {
  std::vector<StampRun> runs;
  for (const auto &p : pes) {
    const int64_t n = grid.nearest(p.pts);
    EXPECT_EQ(p.pts, grid.pts(n)) << "off the grid";
    if (runs.empty() || n != runs.back().first + runs.back().frames) runs.push_back({n, 0});
    runs.back().frames += static_cast<int64_t>(p.frames.size());
  }
  return runs;
}

// One run: the frames that end after the opening keyframe and at or before the closing one.
void expect_window_frames(const std::vector<AudioPes> &pes, const Grid &grid, const Keys &keys, int64_t offsetMs) {
  const int64_t first = grid.first_ending_after(keys.open + offsetMs * 90);
  const std::vector<StampRun> runs = stamp_runs(pes, grid);
  ASSERT_EQ(runs.size(), 1u) << "second run " << runs[1];
  EXPECT_EQ(runs.front().first, first);
  if (keys.close != INT64_MAX) {
    EXPECT_EQ(runs.front().frames, grid.first_ending_after(keys.close + offsetMs * 90) - first);
  }
}

std::vector<int64_t> audio_trace_ms(const std::string &err) { return numbers_after(err, "isVideo: 0; ms:"); }
std::vector<int64_t> decoded_frame_sizes(const std::string &err) {
  return numbers_after(err, "convert_samples frame_size ");
}
// The "FINISHED RANGE:" line, empty when there is none.
std::string report_line(const std::string &err) {
  const size_t at = err.find("FINISHED RANGE:");
  return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
}

// The start and the end of the source audio packet that the trace line of `traceMs` names, in
// 90 kHz ticks.
std::pair<int64_t, int64_t> source_audio_span(const std::string &source, int64_t traceMs) {
  MediaFacts src = read_media(source);
  const StreamFacts *audio = src.first_of_type(AVMEDIA_TYPE_AUDIO);
  for (const auto &p : src.of_stream(audio->index)) {
    const int64_t pts = av_rescale_q(p.pts, audio->time_base, AVRational{1, 90000});
    if (pts / 90 == traceMs) return {pts, pts + av_rescale_q(p.duration, audio->time_base, AVRational{1, 90000})};
  }
  ADD_FAILURE() << "no source audio packet at " << traceMs << " ms in " << source;
  return {0, 0};
}

// A cut whose source audio has a hole that ends at `resumePts`: one run from the window's first
// frame, and a second from the first frame of the grid at or after `resumePts`, so the audio
// after the hole plays at its source time.
void expect_runs_around_hole(const RunResult &r, const std::string &source, int64_t startMs, int64_t lengthMs,
                             int64_t resumePts) {
  const Grid grid = source_grid(source, 0, 48000);
  const Keys keys = window_keys(source, startMs, lengthMs);
  const std::vector<StampRun> runs = stamp_runs(audio_pes(r.out), grid);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, grid.first_ending_after(keys.open));
  EXPECT_EQ(runs[1].first, grid.first_starting_at_or_after(resumePts));
  EXPECT_GT(runs[0].frames, 0);
  EXPECT_GT(runs[1].frames, 0);
  EXPECT_LE(grid.pts(runs[0].first + runs[0].frames), resumePts) << "the first run ends before the hole does";
  if (keys.close != INT64_MAX) {
    EXPECT_EQ(runs[1].first + runs[1].frames, grid.first_ending_after(keys.close));
  }
}

// Stereo float samples that the ffmpeg program decodes from `input` (with `seek`: the span of T
// seconds from S), mixed to two channels by its own rules.
std::vector<float> decoded_stereo(const std::string &input, double seekS = -1, double lengthS = 0) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
  if (seekS >= 0) argv.insert(argv.end(), {"-ss", std::to_string(seekS), "-t", std::to_string(lengthS)});
  argv.insert(argv.end(), {"-i", input, "-vn", "-ac", "2", "-f", "f32le", "-"});
  RunResult r = run_program(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<float> pcm(r.out.size() / sizeof(float));
  std::memcpy(pcm.data(), r.out.data(), pcm.size() * sizeof(float));
  return pcm;
}

// RMS level in dB of one channel of interleaved stereo samples [from, from + count).
double rms_db(const std::vector<float> &pcm, int channel, size_t from, size_t count) {
  double energy = 0;
  for (size_t i = from; i < from + count; i++) energy += double{pcm[2 * i + channel]} * pcm[2 * i + channel];
  return 10 * std::log10(energy / static_cast<double>(count) + 1e-20);
}

// ffmpeg's decoders find nothing wrong in the cut.
void expect_decodes_cleanly(const std::string &ts, const std::string &name) {
  const std::string path = scratch_path(name + ".ts");
  write_file(path, ts);
  RunResult decode = run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decode.status, 0) << name;
  EXPECT_EQ(decode.err, "") << name;
  std::remove(path.c_str());
}

struct SourceCase {
  const char *file;
  int sampleRate;
  int ac3;            // the second number of the transcoding notice
  int decodedFrame;   // samples per decoded frame; 0 where the source packets differ
  int64_t offsetMs;
};

const SourceCase kSourcesWithVideo[] = {
    {"tx_ac3.mkv", 48000, 1, 1536, 0},    // 5.1
    {"tx_mp2.ts", 44100, 0, 1152, 7000},  // the 2089-tick step, shifted
    {"tx_mp3.mp4", 22050, 0, 576, 0},     // mono, 4179-tick step
    {"tx_flac.mkv", 32000, 0, 0, 0},
    {"tx_opus.mkv", 48000, 0, 960, -1500},
    {"tx_pcm.mov", 16000, 0, 0, 0},  // mono
};

TEST(TranscodeCut, EverySourceCodecGivesStereoAacOnTheModelClock) {
  for (const auto &c : kSourcesWithVideo) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args{media(c.file), "2000", "4000"};
    if (c.offsetMs != 0) args.insert(args.end(), {"-1", std::to_string(c.offsetMs)});
    RunResult r = run_tscarve(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_occurrences(r.err, "Transcoding audio stream aac:1 ac3:" + std::to_string(c.ac3) + "\n"), 1);

    // One decoded frame per source packet for these codecs, each announced once; what fills the
    // window's first AAC frame before the opening keyframe is decoded too, without a trace line.
    const std::vector<int64_t> traceMs = audio_trace_ms(r.err);
    const std::vector<int64_t> decoded = decoded_frame_sizes(r.err);
    ASSERT_FALSE(traceMs.empty());
    EXPECT_GE(decoded.size(), traceMs.size());
    EXPECT_LE(decoded.size(), traceMs.size() + 2);
    // The Opus decoder takes its pre-skip off the first frame after the seek.
    if (c.decodedFrame)
      for (size_t i = 0; i < decoded.size(); i++)
        if (i > 0 || decoded[i] > c.decodedFrame) {
          EXPECT_EQ(decoded[i], c.decodedFrame) << i;
        }

    MediaFacts cut = read_media_bytes(r.out);
    ASSERT_TRUE(cut.opened);
    ASSERT_EQ(cut.streams.size(), 2u);
    const StreamFacts *aac = cut.first_of_type(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(aac->codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(aac->profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(aac->channels, 2);
    EXPECT_EQ(aac->sample_rate, c.sampleRate);

    const std::vector<AudioPes> pes = audio_pes(r.out);
    ASSERT_FALSE(pes.empty());
    for (const auto &p : pes)
      for (const auto &f : p.frames) {
        EXPECT_EQ(f.objectType, 2);
        EXPECT_EQ(f.sampleRate, c.sampleRate);
        EXPECT_EQ(f.channels, 2);
      }
    expect_window_frames(pes, source_grid(media(c.file), c.offsetMs, c.sampleRate), window_keys(media(c.file), 2000, 4000),
                         c.offsetMs);
    // The sound starts with the picture or up to one AAC frame before it.
    const int64_t picture = cut.of_stream(cut.first_of_type(AVMEDIA_TYPE_VIDEO)->index)[0].pts;
    EXPECT_LE(pes.front().pts, picture);
    EXPECT_GT(pes.front().pts + av_rescale(kAacFrameSamples, 90000, c.sampleRate), picture);
    expect_decodes_cleanly(r.out, c.file);
  }
}

// Without video the audio drives the window: its own packets open and close it, and the AAC
// stream starts with the frame of the source's grid that spans DTS.
TEST(TranscodeCut, AudioOnlySourcesAreCutOnTheirOwnPackets) {
  const std::pair<const char *, int> sources[] = {
      {"tx_ac3_audio.ac3", 1}, {"tx_mp2_audio.mp2", 0}, {"tx_mp3_audio.mp3", 0},
      {"tx_flac_audio.mka", 0}, {"tx_opus_audio.mka", 0}, {"tx_pcm_audio.wav", 0}};
  for (const auto &[file, ac3] : sources) {
    SCOPED_TRACE(file);
    RunResult r = run_tscarve({media(file), "2000", "4000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_occurrences(r.err, "Transcoding audio stream aac:1 ac3:" + std::to_string(ac3) + "\n"), 1);
    EXPECT_EQ(count_occurrences(r.err, "FINISHED RANGE:"), 1);
    const std::vector<int64_t> traceMs = audio_trace_ms(r.err);
    ASSERT_FALSE(traceMs.empty());
    EXPECT_GE(traceMs.front(), 2000);
    EXPECT_LT(traceMs.front(), 2100);
    EXPECT_LT(traceMs.back(), 6000);
    EXPECT_GE(traceMs.back(), 5900);
    const std::vector<AudioPes> pes = audio_pes(r.out);
    ASSERT_FALSE(pes.empty());
    const Grid grid = source_grid(media(file), 0, read_media(media(file)).first_of_type(AVMEDIA_TYPE_AUDIO)->sample_rate);
    EXPECT_EQ(pes.front().pts, grid.pts(grid.first_ending_after(2000 * 90))) << "the AAC stream starts with the frame that spans DTS";
  }
}

// The first window's AAC starts with the source's first decoded sample, however the container
// stamps the codec delay before it (Matroska's Opus: 6.5 ms before the first sample; Ogg's and
// MP3's: already past it), so the sound starts with the first picture or before it.
TEST(TranscodeCut, TheFirstWindowStartsWithTheFirstDecodedSample) {
  for (const char *file : {"tx_opus.mkv", "tx_opus_audio.mka", "vt_vp9.webm", "ag_opus.opus", "tx_mp3_audio.mp3",
                           "tx_ac3.mkv", "tx_mp2.ts"}) {
    SCOPED_TRACE(file);
    // An offset keeps the stamps of a source that starts before 0 from wrapping.
    const RunResult r = run_tscarve({media(file), "-1000", "2000", "-1", "10000"});
    ASSERT_EQ(r.status, 0) << last_line(r.err);
    const std::vector<AudioPes> pes = audio_pes(r.out);
    ASSERT_FALSE(pes.empty());
    EXPECT_EQ(pes.front().pts, decode_audio(media(file)).first + 10000 * 90);
    const MediaFacts cut = read_media_bytes(r.out);
    const StreamFacts *video = cut.first_of_type(AVMEDIA_TYPE_VIDEO);
    if (video) {
      EXPECT_LE(pes.front().pts, cut.of_stream(video->index)[0].pts);
    }
  }
}

// Setup checks that ordinary sources reach: the run stops before anything is written.
TEST(TranscodeCut, SetupChecksStopBeforeAnyOutput) {
  const std::pair<const char *, const char *> cases[] = {
      {"tx_pcm_192k.wav", "avcodec_open2(outCodecCtx, outCodec, ((void*)0)) == 0 failed at tscarve:86"},
      {"tx_no_decoder.mkv", "inputCodec failed at tscarve:82"},
  };
  for (const auto &[file, stop] : cases) {
    SCOPED_TRACE(file);
    RunResult r = run_tscarve({media(file), "0", "1000"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(count_occurrences(r.err, std::string("Assertion ") + stop + "\n"), 1) << r.err;
    EXPECT_EQ(count_occurrences(r.err, "Assertion "), 1);
    EXPECT_TRUE(r.out.empty());
  }
}

// The AC-3 drops to 44100 Hz at 5 s, which the encoder cannot follow: the cut ends there, early;
// the drain and the trailer still come, so everything converted before it is in a readable TS.
TEST(TranscodeCut, RateChangeEndsTheCutAfterDrainAndTrailer) {
  const char *file = "tx_ac3_rate_change.mkv";
  RunResult r = run_tscarve({media(file), "4000", "2000"});
  ASSERT_EQ(r.status, kEndedEarlyStatus) << r.err;
  const std::vector<std::string> lines = split_lines(r.err);
  size_t failed = lines.size();
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i] == "Could not convert input samples (error 'Input changed')") failed = i;
  ASSERT_LT(failed + 1, lines.size()) << r.err;
  EXPECT_EQ(count_occurrences(r.err, "Could not"), 1);
  EXPECT_EQ(lines[failed + 1], "write_packet: Immediate exit requested");
  EXPECT_EQ(count_occurrences(r.err, "FINISHED RANGE"), 0);

  const std::vector<int64_t> traceMs = audio_trace_ms(r.err);
  std::vector<int64_t> decoded = decoded_frame_sizes(r.err);
  ASSERT_FALSE(traceMs.empty());
  EXPECT_GE(traceMs.back(), 4990);
  EXPECT_LT(traceMs.back(), 5100);
  EXPECT_GE(decoded.size(), traceMs.size());
  // One run from the window's first frame, up to the change at 5 s.
  const Grid grid = source_grid(media(file), 0, 48000);
  const std::vector<StampRun> runs = stamp_runs(audio_pes(r.out), grid);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, grid.first_ending_after(window_keys(media(file), 4000, 2000).open));
  // Up to the last AC-3 frame (1536 samples) before the change.
  EXPECT_LE(grid.pts(runs[0].first + runs[0].frames), 5000 * 90 + 2880);
  EXPECT_GT(grid.pts(runs[0].first + runs[0].frames), 4900 * 90);

  MediaFacts cut = read_media_bytes(r.out);
  ASSERT_TRUE(cut.opened);
  EXPECT_EQ(cut.streams.size(), 2u);
  EXPECT_FALSE(cut.packets.empty());
  expect_decodes_cleanly(r.out, file);
}

// The AC-3 frame at 5 s has lost its sync word. The decoder's refusal is reported and that
// packet skipped; the video is the same as from the undamaged source, and the audio after the
// skipped packet plays at its source time.
TEST(TranscodeCut, UndecodablePacketIsSkippedAndTheCutGoesOn) {
  RunResult r = run_tscarve({media("tx_ac3_damaged.mkv"), "4000", "2000"});
  RunResult whole = run_tscarve({media("tx_ac3.mkv"), "4000", "2000"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(count_occurrences(r.err, "Could not"), 1);
  EXPECT_EQ(count_occurrences(r.err, "write_packet:"), 0);
  ASSERT_FALSE(report_line(r.err).empty()) << r.err;
  EXPECT_EQ(report_line(r.err), report_line(whole.err));

  // The packet after the refused one is where the source's audio goes on.
  const std::vector<std::string> lines = split_lines(r.err);
  int64_t resumeMs = -1;
  bool failed = false;
  for (const std::string &line : lines) {
    if (line.rfind("Could not decode frame (error '", 0) == 0 && line.back() == ')') failed = true;
    const std::vector<int64_t> audioMs = audio_trace_ms(line);
    if (failed && !audioMs.empty()) {
      resumeMs = audioMs.front();
      break;
    }
  }
  ASSERT_TRUE(failed) << r.err;
  ASSERT_GE(resumeMs, 5000);
  ASSERT_LT(resumeMs, 5100);
  expect_runs_around_hole(r, media("tx_ac3_damaged.mkv"), 4000, 2000,
                          source_audio_span(media("tx_ac3_damaged.mkv"), resumeMs).first);

  MediaFacts cut = read_media_bytes(r.out);
  MediaFacts wholeCut = read_media_bytes(whole.out);
  ASSERT_TRUE(cut.opened);
  const std::vector<PacketFacts> video = cut.of_stream(cut.first_of_type(AVMEDIA_TYPE_VIDEO)->index);
  const std::vector<PacketFacts> wholeVideo = wholeCut.of_stream(wholeCut.first_of_type(AVMEDIA_TYPE_VIDEO)->index);
  ASSERT_EQ(video.size(), wholeVideo.size());
  for (size_t i = 0; i < video.size(); i++) EXPECT_EQ(video[i].pts, wholeVideo[i].pts) << i;
  expect_decodes_cleanly(r.out, "damaged");
}

// The AC-3 has no audio from 2 to 3 s (1.4 s later on the TS clock): the stamps jump with it.
TEST(TranscodeCut, AudioAfterAHoleInTheSourceKeepsItsSourceTime) {
  const std::string source = media("tx_gap.ts");
  RunResult r = run_tscarve({source, "1000", "5000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_occurrences(r.err, "Could not"), 0) << r.err;

  // The first source packet that starts more than an AAC frame after the previous one ended.
  MediaFacts src = read_media(source);
  const StreamFacts *audio = src.first_of_type(AVMEDIA_TYPE_AUDIO);
  const std::vector<PacketFacts> sound = src.of_stream(audio->index);
  int64_t resumePts = -1;
  for (size_t i = 1; i < sound.size() && resumePts < 0; i++)
    if (sound[i].pts - sound[i - 1].pts - sound[i - 1].duration > 1920) resumePts = sound[i].pts;
  ASSERT_EQ(av_cmp_q(audio->time_base, AVRational{1, 90000}), 0);
  ASSERT_GT(resumePts, 0);
  expect_runs_around_hole(r, source, 1000, 5000, resumePts);
  // The window ends after the hole, with the source's audio up to it.
  EXPECT_GT(audio_trace_ms(r.err).back(), resumePts / 90 + 2000);
  expect_decodes_cleanly(r.out, "gap");
}

// 64 to 66 s windows at rates whose AAC frame is no whole number of ticks: the stamps count
// samples, so the last frame ends where its samples do in the source, not 25 ms (44.1 kHz) or
// 9 ms (22.05 kHz) early.
TEST(TranscodeCut, LongWindowsDoNotDriftAt44100And22050Hz) {
  const std::pair<const char *, int> sources[] = {{"tx_long_44k.ts", 44100}, {"tx_long_22k.mkv", 22050}};
  for (const auto &[file, rate] : sources) {
    SCOPED_TRACE(file);
    RunResult r = run_tscarve({media(file), "1000", "65000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int64_t> traceMs = audio_trace_ms(r.err);
    const std::vector<int64_t> decoded = decoded_frame_sizes(r.err);
    ASSERT_FALSE(traceMs.empty());
    const std::vector<AudioPes> pes = audio_pes(r.out);
    ASSERT_GT(frame_count(pes), 60 * rate / kAacFrameSamples);
    const Grid grid = source_grid(media(file), 0, rate);
    const Keys keys = window_keys(media(file), 1000, 65000);
    expect_window_frames(pes, grid, keys, 0);
    // The source's clock: the last frame ends within one frame before the closing keyframe, where
    // the source's audio is too, not 25 ms (44.1 kHz) or 9 ms (22.05 kHz) early.
    const AudioPes &last = pes.back();
    const int64_t end = last.pts + av_rescale(static_cast<int64_t>(last.frames.size()) * kAacFrameSamples, 90000, rate);
    EXPECT_LE(end, keys.close);
    EXPECT_GT(end + av_rescale(kAacFrameSamples, 90000, rate), keys.close);
  }
}

// 3.0 (L R C): the centre is mixed into both sides, as the ffmpeg program's own downmix does,
// from the start and after a change from stereo midway.
TEST(TranscodeCut, DeclaredLayoutIsDownmixedLikeTheFfmpegProgramDoes) {
  struct Span {
    double fromS, lengthS;
  };
  struct Case {
    const char *file;
    const char *startMs, *durationMs;
    std::vector<Span> spans;
  };
  const Case cases[] = {
      {"tx_ac3_30.mkv", "2000", "4000", {{2.5, 3.0}}},
      // Stereo up to 5 s, 3.0 after it.
      {"tx_ac3_to_30.mkv", "2000", "6000", {{2.5, 2.0}, {5.5, 2.0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    RunResult r = run_tscarve({media(c.file), c.startMs, c.durationMs});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_occurrences(r.err, "Could not"), 0) << r.err;
    const std::vector<AudioPes> pes = audio_pes(r.out);
    ASSERT_FALSE(pes.empty());
    const std::string cutPath = scratch_path("layout.ts");
    write_file(cutPath, r.out);
    const std::vector<float> cut = decoded_stereo(cutPath);
    std::remove(cutPath.c_str());
    for (const Span &span : c.spans) {
      SCOPED_TRACE(span.fromS);
      const std::vector<float> reference = decoded_stereo(media(c.file), span.fromS, span.lengthS);
      const size_t count = static_cast<size_t>(span.lengthS * 48000);
      const auto from = static_cast<size_t>(std::llround((span.fromS * 90000 - static_cast<double>(pes.front().pts)) * 48000 / 90000));
      ASSERT_GE(reference.size(), 2 * count);
      ASSERT_GE(cut.size(), 2 * (from + count));
      for (int channel = 0; channel < 2; channel++) {
        const double want = rms_db(reference, channel, 0, count);
        EXPECT_GT(want, -30.0) << "the reference is near silence";
        EXPECT_NEAR(rms_db(cut, channel, from, count), want, 1.0) << "channel " << channel;
      }
    }
  }
}

// The AC-3 turns from 5.1 to stereo at 5 s, inside the window: the frames on both sides of the
// change are converted and encoded.
TEST(TranscodeCut, ChannelCountChangeMidwayIsFollowed) {
  RunResult r = run_tscarve({media("tx_ac3_switch.mkv"), "2000", "6000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_occurrences(r.err, "Could not"), 0) << r.err;
  const std::vector<int64_t> traceMs = audio_trace_ms(r.err);
  const std::vector<int64_t> decoded = decoded_frame_sizes(r.err);
  ASSERT_FALSE(traceMs.empty());
  EXPECT_GT(traceMs.back(), 7000);
  EXPECT_GE(decoded.size(), traceMs.size());
  expect_window_frames(audio_pes(r.out), source_grid(media("tx_ac3_switch.mkv"), 0, 48000),
                       window_keys(media("tx_ac3_switch.mkv"), 2000, 6000), 0);
  expect_decodes_cleanly(r.out, "switch");
}

// STREAM on the AC-3 stream: the video still opens and closes the window, only AAC is written,
// and it is the same AAC as in the cut with both streams.
TEST(TranscodeCut, StreamSelectingTheTranscodedAudioKeepsTheVideoWindow) {
  RunResult both = run_tscarve({media("tx_ac3.mkv"), "2000", "4000"});
  RunResult alone = run_tscarve({media("tx_ac3.mkv"), "2000", "4000", "1"});
  ASSERT_EQ(both.status, 0);
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(count_occurrences(alone.err, "isVideo: 1"), 0);
  EXPECT_EQ(audio_trace_ms(alone.err), audio_trace_ms(both.err));
  ASSERT_FALSE(report_line(both.err).empty()) << both.err;
  EXPECT_EQ(report_line(alone.err), report_line(both.err));

  MediaFacts cut = read_media_bytes(alone.out);
  ASSERT_EQ(cut.streams.size(), 1u);
  EXPECT_EQ(cut.streams[0].codec, AV_CODEC_ID_AAC);
  const std::vector<AudioPes> pesAlone = audio_pes(alone.out);
  const std::vector<AudioPes> pesBoth = audio_pes(both.out);
  ASSERT_EQ(pesAlone.size(), pesBoth.size());
  for (size_t i = 0; i < pesAlone.size(); i++) {
    EXPECT_EQ(pesAlone[i].pts, pesBoth[i].pts) << i;
    EXPECT_EQ(pesAlone[i].frames.size(), pesBoth[i].frames.size()) << i;
  }
}

}  // namespace
