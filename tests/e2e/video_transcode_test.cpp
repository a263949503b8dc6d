// Video that clients cannot play, transcoded to H.264 window by window, judged from outside: the
// playlist's windows, each cut by its own run, hold every source frame once at its source time,
// each segment opens with an IDR picture that decodes alone, decoding times rise across the joins,
// the ffmpeg program's HLS demuxer reads the joined playlist without a complaint, and each window
// looks like the source decoded and deinterlaced over the same frames.
#include "audio_grid.h"
#include "run.h"
#include "ts_bytes.h"
#include "ts_reader.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace {

constexpr int64_t kOffsetTicks = 10000 * 90;  // the cuts use OFFSET 10000, as the server does
constexpr double kLeastPsnr = 38.0;
const std::string kSharedMedia = TSCARVE_TEST_SOURCE_DIR "/../../shared/media";
const std::string kFfmpeg = "/usr/bin/ffmpeg";

int64_t to_90k(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 90000}); }

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Entry {
  std::string uri;
  int64_t dts = 0;
  int64_t dur = 0;
};

std::vector<Entry> playlist_entries(const std::string &text) {
  std::vector<Entry> entries;
  for (const std::string &line : split_lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    long long dts = 0, dur = 0;
    if (sscanf(line.c_str(), "%lld_%lld.ts", &dts, &dur) == 2)
      entries.push_back({line, dts, dur});
    else
      ADD_FAILURE() << "playlist line " << line;
  }
  return entries;
}

// The stream a cut takes as its video: the first picture stream with a size that is no cover.
const StreamFacts *cut_video(const MediaFacts &m) {
  for (const StreamFacts &s : m.streams)
    if (s.type == AVMEDIA_TYPE_VIDEO && !s.attached_pic && s.width > 0) return &s;
  return nullptr;
}

AVRational square_if_unset(AVRational sar) { return sar.num > 0 ? sar : AVRational{1, 1}; }

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<uint8_t> &d) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < d.size(); i++) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      types.push_back(d[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

// Empty when the access unit is an IDR picture with an SPS and a PPS before its first slice.
std::string idr_fault(const std::vector<uint8_t> &accessUnit) {
  bool sps = false, pps = false;
  for (int type : nal_types(accessUnit)) {
    sps |= type == 7;
    pps |= type == 8;
    if (type < 1 || type > 5) continue;
    if (type != 5) return "its first slice is of NAL type " + std::to_string(type) + ", not IDR";
    return sps && pps ? "" : "no SPS and PPS before its IDR slice";
  }
  return "no slice in it";
}

// The video trace lines of a cut, as the packets they stand for: key flag and ms, in write order.
std::vector<std::pair<bool, int64_t>> video_traces(const std::string &err) {
  std::vector<std::pair<bool, int64_t>> traces;
  for (const std::string &line : split_lines(err)) {
    if (line.find("isVideo: 1;") == std::string::npos) continue;
    const std::vector<int64_t> ms = numbers_after(line, "ms:");
    traces.emplace_back(line.find("isKeyframe: 1;") != std::string::npos, ms.empty() ? INT64_MIN : ms[0]);
  }
  return traces;
}

std::string difference(const std::vector<int64_t> &got, const std::vector<int64_t> &want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
  std::string text = std::to_string(got.size()) + " frames for " + std::to_string(want.size());
  if (at < got.size() || at < want.size())
    text += "; first difference at frame " + std::to_string(at) + ": " +
            (at < got.size() ? std::to_string(got[at]) : "none") + " for " +
            (at < want.size() ? std::to_string(want[at]) : "none");
  return text;
}

// The segment's pictures against the source's shown from `first` to `last` (source PTS, 90 kHz),
// with the ffmpeg program's psnr filter: the source decoded from its start (so an open GOP's
// leading pictures are whole) and deinterlaced as the cut does it. Each source picture is paired
// with the segment's of the same time; one that the source's decoder cannot give (leading
// pictures of a source's first GOP, which refer to a GOP before the file) is not compared.
struct Quality {
  size_t frames = 0;     // source pictures compared
  double psnr = 0;       // over the window: from the mean squared error of all its pictures
  double worst = 0;      // the worst picture's
  std::string fault;     // what the ffmpeg program said, if anything
};

Quality window_quality(const std::string &segment, const std::string &source, int sourceIndex, int64_t first,
                       int64_t last, const std::string &fitSource = "") {
  Quality q;
  const std::string stats = segment + ".psnr";
  char select[128];
  snprintf(select, sizeof select, "select='between(t,%.6f,%.6f)'", (first - 45) / 90000.0, (last + 45) / 90000.0);
  const std::string graph = "[0:v:0]setpts=PTS-" + std::to_string(kOffsetTicks / 90000) + "/TB[got];[1:" +
                            std::to_string(sourceIndex) +
                            "]yadif=mode=send_frame:parity=auto:deint=interlaced,format=yuv420p," + fitSource + select +
                            "[want];[want][got]psnr=stats_file=" + stats + ":shortest=1:repeatlast=0[compared]";
  RunOptions slow;
  slow.timeout_seconds = 280;
  // The cut writes pictures as they are stored: no turn by a display matrix on either side.
  const RunResult r = run_program({kFfmpeg, "-nostdin", "-v", "error", "-copyts", "-i", segment, "-noautorotate", "-i",
                                   source, "-filter_complex", graph, "-map", "[compared]", "-f", "null", "-"},
                                  slow);
  if (r.status != 0 || !r.err.empty()) q.fault = "status " + std::to_string(r.status) + ": " + r.err;
  double mse = 0;
  q.worst = INFINITY;
  for (const std::string &line : split_lines(read_file(stats))) {
    const size_t m = line.find("mse_avg:"), p = line.find("psnr_avg:");
    if (m == std::string::npos || p == std::string::npos) continue;
    mse += std::strtod(line.c_str() + m + 8, nullptr);
    q.worst = std::min(q.worst, std::strtod(line.c_str() + p + 9, nullptr));
    q.frames++;
  }
  std::remove(stats.c_str());
  if (q.frames > 0) q.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 * q.frames / mse) : INFINITY;
  return q;
}

struct Row {
  std::string uri;
  size_t pictures = 0;  // written
  Quality quality;
};

void print_table(const std::string &label, const std::vector<Row> &rows) {
  std::cout << "PSNR of " << label << " against its source (dB)\n| window | pictures | compared | PSNR | worst picture |\n";
  for (const Row &r : rows) {
    char line[160];
    snprintf(line, sizeof line, "| %s | %zu | %zu | %.2f | %.2f |\n", r.uri.c_str(), r.pictures, r.quality.frames,
             r.quality.psnr, r.quality.worst);
    std::cout << line;
  }
}

// Cuts every window of `path`'s playlist (TARGET 2000) with `options`, as the segment server
// would, and judges each segment and their joins. `fixture`: the quality must reach kLeastPsnr
// and the audio must tile; a real file's table is only printed.
void check_transcoded_playlist(const std::string &path, const std::vector<std::string> &options,
                               const std::string &label, bool fixture) {
  const MediaFacts src = read_media(path);
  ASSERT_TRUE(src.opened) << path;
  const StreamFacts *video = cut_video(src);
  ASSERT_NE(video, nullptr) << path;
  const std::string progress =
      "Transcoding video stream " + std::string(avcodec_get_name(video->codec)) + ":" + std::to_string(video->index) + " to h264\n";
  // Every frame from the first keyframe on, once, at its source time.
  std::vector<int64_t> want;
  int64_t firstKey = INT64_MAX;
  for (const PacketFacts &p : src.of_stream(video->index)) {
    if (p.key() && p.pts != AV_NOPTS_VALUE && firstKey == INT64_MAX) firstKey = to_90k(p.pts, video->time_base);
    if (firstKey != INT64_MAX && p.pts != AV_NOPTS_VALUE) want.push_back(to_90k(p.pts, video->time_base));
  }
  std::sort(want.begin(), want.end());
  ASSERT_FALSE(want.empty());

  const RunResult playlist = run_tscarve(joined(options, {"--playlist", path, "2000"}));
  ASSERT_EQ(playlist.status, 0) << playlist.err;
  const std::vector<Entry> entries = playlist_entries(playlist.out);
  ASSERT_FALSE(entries.empty()) << playlist.out;
  const std::string dir = scratch_path("vt_" + label);
  std::filesystem::create_directories(dir);
  write_file(dir + "/index.m3u8", playlist.out);

  std::vector<int64_t> frames, aac;
  std::vector<Row> rows;
  int64_t lastDts = INT64_MIN;
  size_t written = 0;
  for (const Entry &e : entries) {
    SCOPED_TRACE(label + ", " + e.uri);
    const std::string segment = dir + "/" + e.uri;
    RunOptions toFile;
    toFile.stdout_path = segment;
    toFile.timeout_seconds = 280;
    const RunResult cut =
        run_tscarve(joined(options, {path, std::to_string(e.dts), std::to_string(e.dur), "-1", "10000"}), toFile);
    ASSERT_EQ(cut.status, 0) << last_line(cut.err);
    EXPECT_EQ(count_occurrences(cut.err, progress), 1) << "the line " << progress;
    // Full range travels with the picture, not in a format that the scaler warns about.
    EXPECT_EQ(count_occurrences(cut.err, "deprecated pixel format used"), 0);
    // A source's audio that starts before its first picture must not come before the first PCR.
    EXPECT_EQ(ts_pes_before_pcr(read_file(segment)), "") << "a PES before the first PCR";

    const MediaFacts seg = read_media(segment, true);
    const StreamFacts *out = seg.first_of_type(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(out, nullptr) << "no video stream in the segment";
    EXPECT_EQ(out->codec, AV_CODEC_ID_H264) << avcodec_get_name(out->codec);
    EXPECT_EQ(out->profile, FF_PROFILE_H264_HIGH);
    // 8-bit 4:2:0, limited range (what the filters convert a full-range source to).
    EXPECT_EQ(out->format, AV_PIX_FMT_YUV420P) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(out->format));
    EXPECT_EQ(out->width, video->width);
    EXPECT_EQ(out->height, video->height);
    const AVRational sar = square_if_unset(out->sample_aspect), srcSar = square_if_unset(video->sample_aspect);
    EXPECT_EQ(av_cmp_q(sar, srcSar), 0) << "sample aspect " << sar.num << ":" << sar.den << " for the source's "
                                        << srcSar.num << ":" << srcSar.den;
    const std::vector<PacketFacts> packets = seg.of_stream(out->index);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets[0].key());
    EXPECT_EQ(idr_fault(packets[0].data), "") << "the first video packet";

    std::vector<int64_t> pts;
    std::vector<std::pair<bool, int64_t>> wantTraces;
    // The parser reads each picture's duration from the SPS's timing, as clients do.
    const auto untimed = std::count_if(packets.begin(), packets.end(), [](const PacketFacts &p) { return p.duration <= 0; });
    EXPECT_EQ(untimed, 0) << "video packets without a duration (the SPS declares no frame rate)";
    for (const PacketFacts &p : packets) {
      // Never at or below the DTS before it, in this segment or at the end of the one before.
      if (p.dts <= lastDts) {
        ADD_FAILURE() << "DTS " << p.dts << " after " << lastDts << (p.dts == packets[0].dts ? " (at the join)" : "");
      }
      lastDts = p.dts;
      pts.push_back(p.pts - kOffsetTicks);
      wantTraces.emplace_back(p.key(), (p.pts - kOffsetTicks) / 90);
    }
    EXPECT_EQ(video_traces(cut.err), wantTraces) << "one trace line per written video packet, with its values";
    frames.insert(frames.end(), pts.begin(), pts.end());
    written += packets.size();

    const StreamFacts *audio = seg.first_of_type(AVMEDIA_TYPE_AUDIO);
    if (audio) {
      EXPECT_EQ(audio->codec, AV_CODEC_ID_AAC);
      for (const PacketFacts &p : seg.of_stream(audio->index)) aac.push_back(p.pts - kOffsetTicks);
    }

    std::sort(pts.begin(), pts.end());
    const Quality q = window_quality(segment, path, video->index, pts.front(), pts.back());
    EXPECT_EQ(q.fault, "") << "decoding the segment beside its source";
    if (fixture) {
      EXPECT_EQ(q.frames, pts.size()) << "pictures compared";
      EXPECT_GE(q.psnr, kLeastPsnr);
    }
    rows.push_back({e.uri, pts.size(), q});
  }
  print_table(label, rows);
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, want) << difference(frames, want);

  const StreamFacts *srcAudio = src.first_of_type(AVMEDIA_TYPE_AUDIO);
  if (fixture && srcAudio && srcAudio->codec == AV_CODEC_ID_AAC) {
    // Copied: every frame that ends after the first keyframe, once.
    std::vector<int64_t> wantAac;
    for (const PacketFacts &p : src.of_stream(srcAudio->index))
      if (to_90k(p.pts + p.duration, srcAudio->time_base) > firstKey) wantAac.push_back(to_90k(p.pts, srcAudio->time_base));
    std::sort(aac.begin(), aac.end());
    EXPECT_EQ(aac, wantAac) << "copied audio";
  } else if (fixture && srcAudio) {
    std::sort(aac.begin(), aac.end());
    EXPECT_EQ(aac_grid_failure(aac, decode_audio(path, srcAudio->index)), "") << "transcoded audio";
  }

  // The joined playlist through the ffmpeg program's HLS demuxer: no complaint, every picture.
  const std::string remux = dir + "/joined.ts";
  const RunResult hls = run_program({kFfmpeg, "-nostdin", "-hide_banner", "-v", "warning", "-allowed_extensions",
                                     "ALL", "-i", dir + "/index.m3u8", "-map", "0", "-c", "copy", "-f", "mpegts", "-y",
                                     remux});
  EXPECT_EQ(hls.status, 0);
  EXPECT_EQ(hls.err, "") << "the ffmpeg program's HLS demuxer on the joined playlist";
  const MediaFacts whole = read_media(remux);
  const StreamFacts *remuxed = whole.first_of_type(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(remuxed, nullptr);
  EXPECT_EQ(whole.of_stream(remuxed->index).size(), written) << "video packets through the HLS demuxer";
  if (!testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

struct Case {
  const char *name;
  const char *file;
  std::vector<std::string> options;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.file << (c.options.empty() ? "" : " " + c.options[1]); }

class TranscodedFixture : public testing::TestWithParam<Case> {};

TEST_P(TranscodedFixture, WindowsTileDecodeAloneAndJoin) {
  check_transcoded_playlist(media(GetParam().file), GetParam().options, GetParam().name, true);
}

const std::vector<std::string> kH264{"--video", "h264"};

INSTANTIATE_TEST_SUITE_P(VideoTranscode, TranscodedFixture,
                         testing::Values(Case{"mpeg2_1080i_422", "vt_mpeg2_1080i.ts", kH264},
                                         Case{"mpeg2_576i_open_gop", "vt_mpeg2_576i.ts", kH264},
                                         Case{"hevc_main10", "vt_hevc10.mkv", kH264},
                                         Case{"vp9_opus", "vt_vp9.webm", kH264},
                                         Case{"vp9_opus_by_default", "vt_vp9.webm", {}},
                                         Case{"mpeg4_visual", "vt_mpeg4.avi", kH264},
                                         Case{"vp9_variable_rate", "vt_vfr.webm", {}},
                                         Case{"mjpeg_full_range", "vt_mjpeg.avi", {}}),
                         [](const testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

TEST(VideoTranscode, CopyRefusesVideoThatTheTsCannotCarry) {
  const RunResult r = run_tscarve({"--video", "copy", media("vt_vp9.webm"), "0", "2000", "-1", "10000"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out.size(), 0u) << "bytes on standard output";
  // The refusal is the run's last word; the library's dump of the source names the codec too.
  EXPECT_NE(last_line(r.err).find("vp9"), std::string::npos) << "the last line does not name vp9:\n" << r.err;
  EXPECT_EQ(r.err.find("Transcoding video stream"), std::string::npos);
}

// A video to transcode whose decoder gives no picture from any packet (the library's own AV1
// decoder without a hardware accelerator, as the static flavour has it) writes none: the cut says
// so, naming the stream and its codec, and ends with 5 in either format. The sound is written whole.
TEST(VideoTranscode, VideoWhoseDecoderGivesNoPictureEndsTheCutEarly) {
  const std::string path = media("vt_undecodable.avi");
  for (const char *format : {"ts", "fmp4"}) {
    SCOPED_TRACE(format);
    const RunResult r = run_tscarve({"--format", format, path, "0", "2000", "-1", "10000"});
    EXPECT_EQ(r.status, 5) << last_line(r.err);
    EXPECT_EQ(last_line(r.err),
              "cut ended early: video stream 0 (mjpeg) gave no picture: its decoder decoded none of its packets");
    EXPECT_NE(r.err.find("Could not decode video frame"), std::string::npos);
    const MediaFacts cut = read_media_bytes(std::string(format) == "ts" ? r.out : run_tscarve({"--init", path}).out + r.out);
    ASSERT_TRUE(cut.opened);
    const StreamFacts *video = cut.first_of_type(AVMEDIA_TYPE_VIDEO);
    const StreamFacts *audio = cut.first_of_type(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    EXPECT_TRUE(!video || cut.of_stream(video->index).empty());
    // 2 s of 44.1 kHz AAC frames, give or take the one that spans each end.
    EXPECT_NEAR(static_cast<double>(cut.of_stream(audio->index).size()), 2 * 44100 / 1024.0, 2.0);
  }
  // The same source's video decoded (MPEG-4 Visual, as its data are) is no fault.
  EXPECT_EQ(run_tscarve({media("vt_mpeg4.avi"), "0", "2000", "-1", "10000"}).status, 0);
}

// A decoder that refuses to open ends the run before any output, with the line that names it
// after the progress line. (No source found makes libx264 refuse to open: its path is the same.)
TEST(VideoTranscode, NoDecoderStopsBeforeAnyOutput) {
  const struct {
    const char *file;
    std::vector<std::string> options;
    const char *progress;
    const char *refusal;
  } cases[] = {
      {"vt_bad_hvcc.mkv", kH264, "Transcoding video stream hevc:0 to h264", "Could not open a video decoder for hevc ("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult r = run_tscarve(joined(c.options, {media(c.file), "0", "2000", "-1", "10000"}));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out.size(), 0u) << "bytes on standard output";
    EXPECT_EQ(last_line(r.err).rfind(c.refusal, 0), 0u) << "the last line: " << last_line(r.err);
    const size_t progress = r.err.find(c.progress);
    EXPECT_NE(progress, std::string::npos);
    EXPECT_LT(progress, r.err.find(c.refusal));
  }
}

// 4:2:0 H.264 has no odd sizes: an odd-sized picture loses its last column and row (not scaled,
// so the rest is the source's pixel for pixel), in the cut and in what the master playlist says.
TEST(VideoTranscode, AnOddSizedPictureLosesItsLastColumnAndRow) {
  const std::string source = media("vt_odd_size.webm");
  const std::string segment = scratch_path("vt_odd_size.ts");
  RunOptions toFile;
  toFile.stdout_path = segment;
  const RunResult r = run_tscarve({source, "0", "2000", "-1", "10000"}, toFile);
  ASSERT_EQ(r.status, 0) << last_line(r.err);
  const MediaFacts seg = read_media(segment);
  const StreamFacts *video = seg.first_of_type(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
  EXPECT_EQ(video->width, 320);
  EXPECT_EQ(video->height, 240);
  EXPECT_EQ(seg.of_stream(video->index).size(), 50u);
  const Quality q = window_quality(segment, source, 0, 0, 2000 * 90 - 1, "crop=320:240:0:0,");
  EXPECT_EQ(q.fault, "");
  EXPECT_EQ(q.frames, 50u);
  EXPECT_GE(q.psnr, kLeastPsnr);
  const RunResult master = run_tscarve({"--master", source, "2000"});
  EXPECT_NE(master.out.find(",RESOLUTION=320x240,"), std::string::npos) << master.out;
  if (!testing::Test::HasFailure()) std::remove(segment.c_str());
}

// PSNR (average of the planes, dB) between picture `a` and picture `b` of `path`, in decoding order.
double picture_psnr(const std::string &path, int a, int b) {
  const std::string graph = "[0:v]select=eq(n\\," + std::to_string(a) + ")[a];[1:v]select=eq(n\\," +
                            std::to_string(b) + ")[b];[a][b]psnr";
  const RunResult r = run_program({kFfmpeg, "-nostdin", "-hide_banner", "-i", path, "-i", path, "-filter_complex", graph,
                                   "-f", "null", "-"});
  const size_t at = r.err.find(" average:");
  if (r.status != 0 || at == std::string::npos) {
    ADD_FAILURE() << "psnr of pictures " << a << " and " << b << ": " << last_line(r.err);
    return 0;
  }
  return std::strtod(r.err.c_str() + at + 9, nullptr);
}

// A picture that the decoder refuses is reported, and the one before it is written in its place at
// its time: the window keeps every frame time of the source.
TEST(VideoTranscode, AnUndecodablePictureIsTheOneBeforeItAgain) {
  const std::string segment = scratch_path("vt_bad_frame.ts");
  RunOptions toFile;
  toFile.stdout_path = segment;
  const RunResult r = run_tscarve({media("vt_bad_frame.avi"), "2000", "2000", "-1", "10000"}, toFile);
  ASSERT_EQ(r.status, 0) << last_line(r.err);
  EXPECT_EQ(count_occurrences(r.err, "Could not decode video frame (error '"), 1);
  EXPECT_EQ(count_occurrences(r.err, "picture at 2400 ms not decoded: the one before it is shown again\n"), 1);
  const MediaFacts seg = read_media(segment);
  const StreamFacts *video = seg.first_of_type(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  std::vector<int64_t> pts, want;
  for (const PacketFacts &p : seg.of_stream(video->index)) pts.push_back(p.pts - kOffsetTicks);
  for (int64_t ms = 2000; ms < 4000; ms += 40) want.push_back(ms * 90);
  EXPECT_EQ(pts, want) << difference(pts, want);
  // The picture at 2.4 s (the 11th) is the one at 2.36 s again; the source's pictures all move.
  EXPECT_GT(picture_psnr(segment, 9, 10), 50.0);
  EXPECT_LT(picture_psnr(segment, 10, 11), 35.0);
  EXPECT_LT(picture_psnr(segment, 8, 9), 35.0);
  if (!testing::Test::HasFailure()) std::remove(segment.c_str());
}

// The leading pictures of a source's first keyframe refer to pictures before the file: no
// decoder gives them, and with none before them the keyframe takes their places and times.
TEST(VideoTranscode, LeadingPicturesBeforeTheFileAreTheKeyframeAgain) {
  const std::string path = media("vt_mpeg2_leading.ts");
  const MediaFacts src = read_media(path);
  const StreamFacts *video = cut_video(src);
  ASSERT_NE(video, nullptr);
  std::vector<int64_t> want;
  for (const PacketFacts &p : src.of_stream(video->index))
    if (p.pts != AV_NOPTS_VALUE) want.push_back(to_90k(p.pts, video->time_base));
  std::sort(want.begin(), want.end());
  ASSERT_GE(want.size(), 4u);
  const std::vector<Entry> entries = playlist_entries(run_tscarve({"--playlist", path, "2000"}).out);
  ASSERT_GE(entries.size(), 2u);
  const std::string segment = scratch_path("vt_mpeg2_leading.ts");
  RunOptions toFile;
  toFile.stdout_path = segment;
  const RunResult r = run_tscarve(
      {"--video", "h264", path, std::to_string(entries[0].dts), std::to_string(entries[0].dur), "-1", "10000"}, toFile);
  ASSERT_EQ(r.status, 0) << last_line(r.err);
  for (int i = 0; i < 2; i++) {
    const std::string line = "picture at " + std::to_string(want[i] / 90) +
                             " ms not decoded: the one after it is shown in its place\n";
    EXPECT_EQ(count_occurrences(r.err, line), 1) << line;
  }
  EXPECT_EQ(r.err.find("the one before it is shown again"), std::string::npos);
  const MediaFacts seg = read_media(segment);
  const StreamFacts *out = seg.first_of_type(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(out, nullptr);
  std::vector<int64_t> pts;
  for (const PacketFacts &p : seg.of_stream(out->index)) pts.push_back(p.pts - kOffsetTicks);
  std::sort(pts.begin(), pts.end());
  ASSERT_FALSE(pts.empty());
  const std::vector<int64_t> head(want.begin(), want.begin() + std::min(want.size(), pts.size()));
  EXPECT_EQ(pts, head) << difference(pts, head);
  // Without B-frames the segment's decoding order is its display order: the keyframe is the third.
  EXPECT_GT(picture_psnr(segment, 0, 2), 50.0);
  EXPECT_GT(picture_psnr(segment, 1, 2), 50.0);
  EXPECT_LT(picture_psnr(segment, 2, 3), 35.0);
  if (!testing::Test::HasFailure()) std::remove(segment.c_str());
}

// Video that the TS carries as video is copied, unless the mode asks for H.264.
TEST(VideoTranscode, CopiedWhereTheModeSaysSo) {
  const struct {
    const char *file;
    std::vector<std::string> options;
    AVCodecID codec;
  } cases[] = {
      {"vt_mpeg2_576i.ts", {}, AV_CODEC_ID_MPEG2VIDEO},
      {"vt_mpeg2_576i.ts", {"--video", "auto"}, AV_CODEC_ID_MPEG2VIDEO},
      {"vt_mpeg2_1080i.ts", {"--video", "copy"}, AV_CODEC_ID_MPEG2VIDEO},
      {"vt_hevc10.mkv", {}, AV_CODEC_ID_HEVC},
      {"vt_mpeg4.avi", {"--video", "auto"}, AV_CODEC_ID_MPEG4},
      {"h264_aac.mp4", {"--video", "h264"}, AV_CODEC_ID_H264},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.options.empty() ? " by default" : " " + c.options[1]));
    const RunResult r = run_tscarve(joined(c.options, {media(c.file), "2000", "2000", "-1", "10000"}));
    ASSERT_EQ(r.status, 0) << last_line(r.err);
    EXPECT_EQ(r.err.find("Transcoding video stream"), std::string::npos);
    const MediaFacts seg = read_media_bytes(r.out);
    const StreamFacts *v = seg.first_of_type(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->codec, c.codec) << avcodec_get_name(v->codec);
  }
}

// Every real file whose video is not H.264, with --video h264.
TEST(VideoTranscode, SharedMediaThatIsNotH264) {
  if (!std::filesystem::is_directory(kSharedMedia)) GTEST_SKIP() << "no shared media folder at " << kSharedMedia;
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(kSharedMedia))
    if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  int checked = 0;
  for (const std::string &path : files) {
    const MediaFacts facts = read_media(path);
    const StreamFacts *video = cut_video(facts);
    if (!video || video->codec == AV_CODEC_ID_H264) continue;
    const std::string name = std::filesystem::path(path).filename().string();
    SCOPED_TRACE(name);
    std::cout << name << ": " << avcodec_get_name(video->codec) << " " << video->width << "x" << video->height << "\n";
    check_transcoded_playlist(path, kH264, name, false);
    checked++;
  }
  EXPECT_GT(checked, 0) << "no file in " << kSharedMedia << " has video that is not H.264";
}

}  // namespace
