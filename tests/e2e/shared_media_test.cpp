// The real files of the shared media folder, cut as a server would: each file with video on a
// keyframe grid of 2 s, each audio-only file on a fixed 2 s grid. The windows together hold
// every frame (every audio packet) exactly once, and none is empty; transcoded audio-only files
// join into one gapless AAC grid. No window has a PES before its first PCR.
#include "audio_grid.h"
#include "common.h"
#include "plan.h"
#include "run.h"
#include "ts_bytes.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace {

const std::string kSharedMedia = TSCARVE_TEST_SOURCE_DIR "/../../shared/media";

// What a cut would be driven by, read from outside: the first video stream that is a real
// picture stream (no attached cover, known size), else the preferred audio stream.
struct Driver {
  int index = -1;
  bool video = false;
  bool transcoded = false;  // audio that is not AAC
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::vector<int64_t> pts;  // 90 kHz, read order
  std::vector<bool> key;
};

Driver read_driver(const std::string &path) {
  Driver d;
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext *ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return d;
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    avformat_close_input(&ctx);
    return d;
  }
  int audio = -1;
  for (unsigned i = 0; i < ctx->nb_streams && d.index < 0; i++) {
    const AVStream *st = ctx->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
        st->codecpar->width > 0) {
      d.index = static_cast<int>(i);
      d.video = true;
    }
  }
  for (unsigned i = 0; i < ctx->nb_streams && d.index < 0; i++) {
    const AVStream *st = ctx->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || st->codecpar->sample_rate <= 0) continue;
    if (audio < 0) audio = static_cast<int>(i);
    const AVDictionaryEntry *lang = av_dict_get(st->metadata, "language", nullptr, 0);
    if (lang && strstr(lang->value, "eng")) audio = static_cast<int>(i);
    if (lang && strstr(lang->value, "eng")) break;
  }
  if (d.index < 0) d.index = audio;
  if (d.index >= 0) d.codec = ctx->streams[d.index]->codecpar->codec_id;
  if (d.index >= 0 && !d.video) d.transcoded = ctx->streams[d.index]->codecpar->codec_id != AV_CODEC_ID_AAC;
  if (d.index >= 0) {
    const AVRational tb = ctx->streams[d.index]->time_base;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
      if (pkt->stream_index == d.index) {
        d.pts.push_back(pkt->pts == AV_NOPTS_VALUE ? pkt->pts : av_rescale_q(pkt->pts, tb, AVRational{1, 90000}));
        d.key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&ctx);
  return d;
}

// The default policy encodes video anew where the container does not carry it for its clients.
bool cut_transcodes(const Driver &d, OutputFormat format) {
  return d.video && video_fate(d.codec, VideoMode::automatic, format) == VideoFate::transcode;
}

std::vector<int64_t> trace_ms(const std::string &err, bool video) {
  return numbers_after(err, video ? "isVideo: 1; ms:" : "isVideo: 0; ms:");
}

// How the joined windows differ from the source: counts, and the first place they part.
std::string difference(const std::vector<int64_t> &joined, const std::vector<int64_t> &want, const std::string &unit) {
  size_t at = 0;
  while (at < joined.size() && at < want.size() && joined[at] == want[at]) at++;
  return std::to_string(joined.size()) + " " + unit + "s written for " + std::to_string(want.size()) +
         ", first difference at " + unit + " " + std::to_string(at);
}

struct Window {
  int64_t dts, dur;
};

// What one file gave: the windows cut, the first that failed and why.
struct Outcome {
  size_t windows = 0;
  std::string failure;
  std::string result = "every packet once";
};

// Each window as MPEG-TS, or as a fragmented MP4 segment read after the source's init segment.
// The fMP4 windows are cut with the segment server's OFFSET of 10 s: below 0 a track fragment
// cannot start, and a picture that an edit list shows before 0 is shown at 0 there.
constexpr int64_t kFmp4OffsetMs = 10000;
Outcome cut_video_file(const std::string &path, const Driver &d, OutputFormat format) {
  Outcome o;
  const bool fmp4 = format == OutputFormat::fmp4;
  const int64_t shift = fmp4 ? kFmp4OffsetMs * 90 : 0;
  const std::string init = fmp4 ? run_tscarve({"--init", path}).out : "";
  // Keyframe grid of 2 s: each window opens on a keyframe and closes on the first keyframe at
  // least 2 s after it.
  std::vector<int64_t> keys;
  for (size_t i = 0; i < d.pts.size(); i++)
    if (d.key[i] && d.pts[i] != AV_NOPTS_VALUE && (keys.empty() || d.pts[i] / 90 >= keys.back() + 2000))
      keys.push_back(d.pts[i] / 90);
  if (keys.empty()) return {0, "no keyframe in the source"};
  std::vector<Window> windows;
  for (size_t i = 0; i < keys.size(); i++) windows.push_back({keys[i], i + 1 < keys.size() ? keys[i + 1] - keys[i] : 100000});

  size_t first = 0;
  while (!(d.key[first] && d.pts[first] != AV_NOPTS_VALUE)) first++;
  const std::vector<int64_t> want(d.pts.begin() + first, d.pts.end());
  std::vector<int64_t> joined;
  for (const Window &w : windows) {
    std::vector<std::string> args{path, std::to_string(w.dts), std::to_string(w.dur)};
    if (fmp4) args.insert(args.begin(), {"--format", "fmp4"});
    if (fmp4) args.insert(args.end(), {"-1", std::to_string(kFmp4OffsetMs)});
    RunResult r = run_tscarve(args);
    o.windows++;
    MediaFacts cut = read_media_bytes(init + r.out);
    const StreamFacts *video = cut.first_of_type(AVMEDIA_TYPE_VIDEO);
    std::vector<int64_t> part;
    if (video)
      for (const auto &p : cut.of_stream(video->index)) part.push_back(p.pts - shift);
    if (r.status != 0 || part.empty()) {
      o.failure = "window " + std::to_string(w.dts) + " " + std::to_string(w.dur) + ": status " +
                  std::to_string(r.status) + ", " + std::to_string(part.size()) + " frames, " + last_line(r.err);
      return o;
    }
    joined.insert(joined.end(), part.begin(), part.end());
    const std::string early = ts_pes_before_pcr(r.out);
    if (!early.empty()) {
      o.failure = "window " + std::to_string(w.dts) + ": a PES before the first PCR, at " + early;
      return o;
    }
  }
  std::vector<int64_t> wantInOrder = want;
  // Video encoded anew holds the same pictures, in the encoder's decoding order.
  if (cut_transcodes(d, format)) {
    std::sort(joined.begin(), joined.end());
    std::sort(wantInOrder.begin(), wantInOrder.end());
  }
  if (joined != wantInOrder) o.failure = difference(joined, wantInOrder, "frame");
  return o;
}

Outcome cut_audio_file(const std::string &path, const Driver &d) {
  Outcome o;
  std::vector<int64_t> want;
  for (int64_t pts : d.pts) want.push_back(pts / 90);
  if (want.empty()) return {0, "no audio packet in the source"};
  std::vector<int64_t> joined;
  std::vector<int64_t> aacPts;
  // From the first packet on, as a playlist lists the windows.
  for (int64_t dts = want.front(); dts <= want.back(); dts += 2000) {
    RunResult r = run_tscarve({path, std::to_string(dts), "2000"});
    o.windows++;
    std::vector<int64_t> part = trace_ms(r.err, false);
    if (r.status != 0 || part.empty() || r.out.empty()) {
      o.failure = "window " + std::to_string(dts) + " 2000: status " + std::to_string(r.status) + ", " +
                  std::to_string(part.size()) + " packets, " + last_line(r.err);
      return o;
    }
    joined.insert(joined.end(), part.begin(), part.end());
    const std::string early = ts_pes_before_pcr(r.out);
    if (!early.empty()) {
      o.failure = "window " + std::to_string(dts) + ": a PES before the first PCR, at " + early;
      return o;
    }
    const std::vector<int64_t> stamps = read_media_bytes(r.out).pts_of_first(AVMEDIA_TYPE_AUDIO);
    aacPts.insert(aacPts.end(), stamps.begin(), stamps.end());
  }
  // Transcoded: one gapless AAC grid over the source's decoded samples. Copied: every packet once.
  if (joined != want) {
    o.failure = difference(joined, want, "packet");
  } else if (d.transcoded) {
    o.failure = aac_grid_failure(aacPts, decode_audio(path, d.index));
    o.result = "every packet once, one AAC grid";
  }
  return o;
}

TEST(SharedMedia, WindowsSideBySideHoldEveryFrameOnce) {
  if (!std::filesystem::is_directory(kSharedMedia)) GTEST_SKIP() << "no shared media folder at " << kSharedMedia;
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(kSharedMedia))
    if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) {
    const std::string name = std::filesystem::path(path).filename().string();
    SCOPED_TRACE(name);
    const Driver d = read_driver(path);
    if (d.index < 0) {
      std::cout << "| " << name << " | nothing to cut | - | skipped |\n";
      continue;
    }
    if (!d.video) {
      const Outcome o = cut_audio_file(path, d);
      std::cout << "| " << name << " | audio, 2 s grid | " << o.windows << " | "
                << (o.failure.empty() ? o.result : o.failure) << " |\n";
      EXPECT_EQ(o.failure, "");
      continue;
    }
    for (OutputFormat format : {OutputFormat::ts, OutputFormat::fmp4}) {
      const char *label = format == OutputFormat::fmp4 ? "fmp4" : "ts";
      SCOPED_TRACE(label);
      const Outcome o = cut_video_file(path, d, format);
      std::cout << "| " << name << " | video, keyframe grid, " << label << " | " << o.windows << " | "
                << (o.failure.empty() ? o.result : o.failure) << " |\n";
      EXPECT_EQ(o.failure, "");
    }
  }
}

}  // namespace
