// Fragmented MP4 end to end: the init segment followed by the media segments of a keyframe grid,
// read back by the library and the ffmpeg program, against the source and against the TS cuts of
// the same windows; the boxes read from outside (tfdt, mfhd); init mode's options.
#include "fmp4_output.h"
#include "mp4_boxes.h"
#include "plan.h"
#include "run.h"
#include "ts_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int64_t kOffsetMs = 10000;

struct Window {
  std::string dts, dur;
};

// The windows of playlist mode on a 2 s target, as a server asks for them.
std::vector<Window> grid(const std::string &path) {
  std::vector<Window> windows;
  for (const std::string &line : split_lines(run_tscarve({"--playlist", path, "2000"}).out)) {
    if (line.size() < 4 || line.compare(line.size() - 3, 3, ".ts") != 0) continue;
    const std::string name = line.substr(0, line.size() - 3);
    const size_t cut = name.rfind('_');
    windows.push_back({name.substr(0, cut), name.substr(cut + 1)});
  }
  return windows;
}

// A stream's packets in read order on the 90 kHz clock.
struct Track {
  std::vector<int64_t> pts, dts;
  std::vector<bool> key;
};
Track track_of(const MediaFacts &m, AVMediaType type, int64_t shiftTicks = 0) {
  Track t;
  const StreamFacts *st = m.first_of_type(type);
  if (!st) return t;
  for (const PacketFacts &p : m.of_stream(st->index)) {
    t.pts.push_back(av_rescale_q(p.pts, st->time_base, AVRational{1, 90000}) + shiftTicks);
    t.dts.push_back(av_rescale_q(p.dts, st->time_base, AVRational{1, 90000}) + shiftTicks);
    t.key.push_back(p.key());
  }
  return t;
}

// What the ffmpeg program says while decoding a file whole; empty when it decodes cleanly.
std::string decode_complaints(const std::string &bytes) {
  const std::string path = scratch_path("fmp4_decode.mp4");
  write_file(path, bytes);
  RunResult r = run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  std::remove(path.c_str());
  return r.status == 0 ? r.err : "status " + std::to_string(r.status) + ": " + r.err;
}

struct Source {
  const char *label;
  const char *file;
  const char *video;     // --video
  bool videoCopied;      // copied in fMP4 (else encoded as H.264)
  bool decodesAlone;     // an open GOP's leading pictures refer to the GOP before
};

void PrintTo(const Source &s, std::ostream *os) { *os << s.file << " --video " << s.video; }

class Fmp4Source : public ::testing::TestWithParam<Source> {};

// init + every window's segment hold every source picture from the first keyframe once, with its
// time + OFFSET, the keyframes flagged; every audio frame of the TS cuts of the same windows at
// its time (to the sample); each segment opens with styp, each fragment's video tfdt is the DTS
// of its keyframe in the TS cut, and the fragments' sequence numbers grow across windows.
TEST_P(Fmp4Source, SegmentsOfAKeyframeGridTileAsTheTsOnes) {
  const Source &s = GetParam();
  const std::string path = media(s.file);
  const MediaFacts source = read_media(path);
  ASSERT_NE(source.first_of_type(AVMEDIA_TYPE_VIDEO), nullptr);
  VideoMode mode = VideoMode::automatic;
  ASSERT_TRUE(parse_video_mode(s.video, &mode));
  // Where the TS copies the video too, both write the same DTS.
  const AVCodecID videoCodec = source.first_of_type(AVMEDIA_TYPE_VIDEO)->codec;
  const bool tsCopies = video_fate(videoCodec, mode) == VideoFate::copy;
  // The static flavour has no software AV1 decoder: the TS cut, which transcodes it, writes the
  // sound alone and ends with 5.
  const bool tsDecodes = tsCopies || videoCodec != AV_CODEC_ID_AV1 || avcodec_find_decoder_by_name("libdav1d") ||
                         avcodec_find_decoder_by_name("libaom-av1");
  const std::vector<Window> windows = grid(path);
  ASSERT_GE(windows.size(), 2u);

  RunResult init = run_tscarve({"--init", "--video", s.video, path});
  ASSERT_EQ(init.status, 0) << init.err;
  const Mp4Boxes initBoxes = read_mp4_boxes(init.out);
  ASSERT_TRUE(initBoxes.wellFormed);
  EXPECT_EQ(initBoxes.top, (std::vector<std::string>{"ftyp", "moov"}));
  EXPECT_EQ(run_tscarve({"--video", s.video, "--init", "--format", "fmp4", path}).out, init.out);

  std::string joined = init.out;
  std::vector<int64_t> tsAudio;
  uint32_t lastSequence = 0;
  const std::string offset = std::to_string(kOffsetMs);
  for (const Window &w : windows) {
    SCOPED_TRACE("window " + w.dts + " " + w.dur);
    RunResult seg = run_tscarve({"--format", "fmp4", "--video", s.video, path, w.dts, w.dur, "-1", offset});
    RunResult ts = run_tscarve({"--video", s.video, path, w.dts, w.dur, "-1", offset});
    ASSERT_EQ(seg.status, 0) << last_line(seg.err);
    ASSERT_EQ(ts.status, tsDecodes ? 0 : 5) << last_line(ts.err);
    const Mp4Boxes boxes = read_mp4_boxes(seg.out);
    ASSERT_TRUE(boxes.wellFormed);
    ASSERT_GE(boxes.top.size(), 3u);
    EXPECT_EQ(boxes.top[0], "styp");
    for (size_t i = 1; i < boxes.top.size(); i++) EXPECT_EQ(boxes.top[i], i % 2 ? "moof" : "mdat");

    const MediaFacts tsFacts = read_media_bytes(ts.out);
    const Track tsVideo = track_of(tsFacts, AVMEDIA_TYPE_VIDEO);
    const Track tsAudioTrack = track_of(tsFacts, AVMEDIA_TYPE_AUDIO);
    tsAudio.insert(tsAudio.end(), tsAudioTrack.pts.begin(), tsAudioTrack.pts.end());
    const MediaFacts alone = read_media_bytes(init.out + seg.out);
    const Track video = track_of(alone, AVMEDIA_TYPE_VIDEO);
    ASSERT_FALSE(video.dts.empty());
    // Where both copy the video, each fragment's video tfdt as written is the DTS of the keyframe
    // it starts with in the TS cut of the window, in the track's timescale (the library takes the
    // first DTS back from the tfdt, so reading the segment cannot show this).
    const Fragment &first = boxes.fragments.front();
    if (s.videoCopied && tsCopies) {
      const uint32_t scale = initBoxes.timescale_of(1);
      ASSERT_GT(scale, 0u);
      std::vector<int64_t> tsKeyDts;
      for (size_t i = 0; i < tsVideo.dts.size(); i++)
        if (tsVideo.key[i]) tsKeyDts.push_back(av_rescale(tsVideo.dts[i], scale, 90000));
      ASSERT_EQ(boxes.fragments.size(), tsKeyDts.size());
      for (size_t i = 0; i < boxes.fragments.size(); i++) {
        const std::vector<TrackFragment> &tracks = boxes.fragments[i].tracks;
        const auto videoTf = std::find_if(tracks.begin(), tracks.end(), [](const TrackFragment &tf) { return tf.track == 1; });
        ASSERT_NE(videoTf, tracks.end()) << "fragment " << i;
        EXPECT_EQ(static_cast<int64_t>(videoTf->baseDecodeTime), tsKeyDts[i]) << "fragment " << i;
      }
    }
    // The fragment's number is 1 + the millisecond of its earliest track.
    int64_t earliest = INT64_MAX;
    for (const TrackFragment &tf : first.tracks) {
      const uint32_t scale = initBoxes.timescale_of(tf.track);
      ASSERT_GT(scale, 0u);
      earliest = std::min(earliest, av_rescale(static_cast<int64_t>(tf.baseDecodeTime), 90000, scale));
    }
    EXPECT_EQ(first.sequence, static_cast<uint32_t>(earliest / 90 + 1));
    for (const Fragment &f : boxes.fragments) {
      EXPECT_GT(f.sequence, lastSequence);
      lastSequence = f.sequence;
    }
    // The sample entry of the init segment decodes the window's first pictures.
    if (s.decodesAlone) {
      EXPECT_EQ(decode_complaints(init.out + seg.out), "");
    }
    joined += seg.out;
  }

  const Track src = track_of(source, AVMEDIA_TYPE_VIDEO, kOffsetMs * 90);
  size_t firstKey = 0;
  while (firstKey < src.key.size() && !src.key[firstKey]) firstKey++;
  std::vector<int64_t> want(src.pts.begin() + static_cast<long>(firstKey), src.pts.end());
  const MediaFacts all = read_media_bytes(joined);
  const Track video = track_of(all, AVMEDIA_TYPE_VIDEO);
  std::vector<int64_t> got = video.pts;
  if (!s.videoCopied) {
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
  }
  EXPECT_EQ(got, want);
  if (s.videoCopied) {
    const std::vector<bool> wantKeys(src.key.begin() + static_cast<long>(firstKey), src.key.end());
    EXPECT_EQ(video.key, wantKeys);
  }
  for (size_t i = 1; i < video.dts.size(); i++) ASSERT_GT(video.dts[i], video.dts[i - 1]) << "picture " << i;

  // Audio: the TS cuts' frames, at their times to within a sample of the track's rate.
  const Track audio = track_of(all, AVMEDIA_TYPE_AUDIO);
  const StreamFacts *audioStream = all.first_of_type(AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(audioStream, nullptr);
  ASSERT_EQ(audio.pts.size(), tsAudio.size());
  const int64_t sampleTicks = 90000 / audioStream->sample_rate + 1;
  for (size_t i = 0; i < tsAudio.size(); i++) ASSERT_NEAR(audio.pts[i], tsAudio[i], sampleTicks) << "audio frame " << i;
  if (s.decodesAlone) {
    EXPECT_EQ(decode_complaints(joined), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fmp4, Fmp4Source,
    ::testing::Values(Source{"h264_aac_mp4", "h264_aac.mp4", "auto", true, true},
                      Source{"h264_aac_ts", "h264_aac.ts", "auto", true, true},
                      Source{"open_gop", "open_gop.mp4", "auto", true, false},
                      Source{"b_pyramid", "fmp4_pyramid.mp4", "auto", true, true},
                      Source{"negative_cts", "negative_cts.mp4", "auto", true, true},
                      Source{"ac3_transcoded", "tx_ac3.mkv", "auto", true, true},
                      Source{"hevc_mkv", "vt_hevc10.mkv", "auto", true, false},
                      Source{"hevc_mkv_to_h264", "vt_hevc10.mkv", "h264", false, true},
                      Source{"vp9_opus_webm", "vt_vp9.webm", "auto", true, true},
                      Source{"av1_mp4", "fmp4_av1.mp4", "auto", true, true},
                      Source{"mpeg2_transcoded", "vt_mpeg2_576i.ts", "auto", false, true}),
    [](const ::testing::TestParamInfo<Source> &param) { return std::string(param.param.label); });

// OFFSET 0 at a B-frame source's start: the first DTS lie below 0. The segment's tracks start at 0
// (tfdt cannot be negative), every picture is shown when the TS shows it, the audio frame that
// ends at 0 (the encoder's priming, which the TS does not write either) is not there, and the
// next window follows on.
TEST(Fmp4, WindowWhoseFirstDtsIsNegativeStartsAtZeroAndTiles) {
  const std::string path = media("fmp4_pyramid.mp4");
  RunResult init = run_tscarve({"--init", path});
  RunResult first = run_tscarve({"--format", "fmp4", path, "0", "2000"});
  RunResult ts = run_tscarve({path, "0", "2000"});
  RunResult next = run_tscarve({"--format", "fmp4", path, "2000", "2000"});
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(next.status, 0);
  const Track tsVideo = track_of(read_media_bytes(ts.out), AVMEDIA_TYPE_VIDEO);
  ASSERT_LT(tsVideo.dts.front(), 0);  // what makes the case

  const Mp4Boxes boxes = read_mp4_boxes(first.out);
  ASSERT_FALSE(boxes.fragments.empty());
  for (const TrackFragment &tf : boxes.fragments.front().tracks) EXPECT_EQ(tf.baseDecodeTime, 0u) << tf.track;
  EXPECT_EQ(boxes.fragments.front().sequence, 1u);
  const MediaFacts alone = read_media_bytes(init.out + first.out);
  const Track video = track_of(alone, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(video.pts, tsVideo.pts);
  EXPECT_EQ(video.dts.front(), 0);
  for (size_t i = 1; i < video.dts.size(); i++) EXPECT_GT(video.dts[i], video.dts[i - 1]);
  const Track audio = track_of(alone, AVMEDIA_TYPE_AUDIO);
  ASSERT_FALSE(audio.pts.empty());
  EXPECT_GE(audio.pts.front(), 0);
  EXPECT_EQ(audio.pts.size(), track_of(read_media_bytes(ts.out), AVMEDIA_TYPE_AUDIO).pts.size());

  const Track joined = track_of(read_media_bytes(init.out + first.out + next.out), AVMEDIA_TYPE_VIDEO);
  const Track src = track_of(read_media(path), AVMEDIA_TYPE_VIDEO);
  std::vector<int64_t> want(src.pts.begin(), src.pts.begin() + static_cast<long>(joined.pts.size()));
  EXPECT_EQ(joined.pts, want);
  EXPECT_EQ(decode_complaints(init.out + first.out + next.out), "");
}

// A picture without timestamps (the second field of a field-coded frame, every second picture of
// the fixture) goes into its frame's sample: MP4 has a sample per frame, and a time for each. The
// TS writes it as a PES of its own without timestamps.
TEST(Fmp4, FieldWithoutTimestampsJoinsItsFramesSample) {
  const std::string path = media("untimed_video.ts");
  RunResult init = run_tscarve({"--init", path});
  RunResult seg = run_tscarve({"--format", "fmp4", path, "11000", "2000"});
  RunResult ts = run_tscarve({path, "11000", "2000"});
  ASSERT_EQ(seg.status, 0);
  const MediaFacts tsFacts = read_media_bytes(ts.out, true);
  const StreamFacts *tsVideo = tsFacts.first_of_type(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(tsVideo, nullptr);
  std::vector<int64_t> timed;
  size_t bytes = 0;
  for (const PacketFacts &p : tsFacts.of_stream(tsVideo->index)) {
    if (p.pts != AV_NOPTS_VALUE) timed.push_back(p.pts);
    bytes += p.data.size();
  }
  ASSERT_GT(tsFacts.of_stream(tsVideo->index).size(), timed.size());  // the case: untimed packets
  const MediaFacts facts = read_media_bytes(init.out + seg.out, true);
  const Track video = track_of(facts, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(video.pts, timed);
  size_t sampleBytes = 0;
  for (const PacketFacts &p : facts.of_stream(facts.first_of_type(AVMEDIA_TYPE_VIDEO)->index)) sampleBytes += p.data.size();
  // The same pictures: start codes (3 or 4 bytes) in the TS where MP4 has 4-byte lengths.
  EXPECT_NEAR(static_cast<double>(sampleBytes), static_cast<double>(bytes), bytes * 0.02);
}

// The picture sizes that the ffmpeg program decodes from a file, in order, each with the number of
// pictures in a row of that size ("320x240", 100).
std::vector<std::pair<std::string, int>> decoded_sizes(const std::string &bytes) {
  const std::string path = scratch_path("fmp4_sizes.mp4");
  write_file(path, bytes);
  RunResult r = run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=width,height", "-of", "csv=p=0:s=x", path});
  std::remove(path.c_str());
  std::vector<std::pair<std::string, int>> runs;
  for (const std::string &line : split_lines(r.out)) {
    const std::string size = line.substr(0, line.find_last_not_of('x') + 1);
    if (size.empty()) continue;
    if (runs.empty() || runs.back().first != size) runs.push_back({size, 0});
    runs.back().second++;
  }
  return runs;
}

// MPEG-TS carries its parameter sets in band, and they may change at any keyframe (here the
// picture size, at 4 s): the sample entry says so (avc3, hev1), holding the first sets, and every
// keyframe keeps its own in its sample. So each window decodes behind the one init segment at its
// own size, and the windows joined show the change where the source has it.
TEST(Fmp4, ParameterSetsThatChangeMidwayStayInBand) {
  struct SizeCase {
    const char *file;
    const char *entry;
  } cases[] = {{"size_change.ts", "avc3"}, {"size_change_hevc.ts", "hev1"}};
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = media(c.file);
    RunResult init = run_tscarve({"--init", path});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_NE(init.out.find(c.entry), std::string::npos);
    const std::vector<Window> windows = grid(path);
    ASSERT_EQ(windows.size(), 4u);
    std::string joined = init.out;
    for (size_t k = 0; k < windows.size(); k++) {
      SCOPED_TRACE("window " + windows[k].dts);
      RunResult seg = run_tscarve({"--format", "fmp4", path, windows[k].dts, windows[k].dur, "-1", "10000"});
      ASSERT_EQ(seg.status, 0) << last_line(seg.err);
      const std::string size = k < 2 ? "320x240" : "480x270";
      EXPECT_EQ(decoded_sizes(init.out + seg.out), (std::vector<std::pair<std::string, int>>{{size, 50}}));
      EXPECT_EQ(decode_complaints(init.out + seg.out), "");
      joined += seg.out;
    }
    EXPECT_EQ(decoded_sizes(joined), (std::vector<std::pair<std::string, int>>{{"320x240", 100}, {"480x270", 100}}));
    EXPECT_EQ(decode_complaints(joined), "");
  }
}

// One init segment for every window and run: no creation time, no encoder string; for exactly the
// streams a cut of the same arguments writes, with their configuration boxes.
TEST(Fmp4, InitSegmentIsTheSameForEveryRunAndNamesTheCutsStreams) {
  struct InitCase {
    std::vector<std::string> args;
    std::vector<std::string> entries;  // sample entry and configuration box, per track
  } cases[] = {
      {{"--init", media("h264_aac.mp4")}, {"avc1", "avcC", "mp4a", "esds"}},
      {{"--init", media("h264_aac.ts")}, {"avc3", "avcC", "mp4a", "esds"}},
      {{"--init", media("size_change_hevc.ts")}, {"hev1", "hvcC"}},
      {{"--init", media("vt_hevc10.mkv")}, {"hvc1", "hvcC", "mp4a", "esds"}},
      {{"--init", "--video", "h264", media("vt_hevc10.mkv")}, {"avc1", "avcC", "mp4a", "esds"}},
      {{"--init", media("vt_vp9.webm")}, {"vp09", "vpcC", "mp4a", "esds"}},
      {{"--init", media("fmp4_av1.mp4")}, {"av01", "av1C", "mp4a", "esds"}},
      {{"--init", media("tx_ac3.mkv")}, {"avc1", "avcC", "mp4a", "esds"}},
      {{"--init", media("h264_aac.mp4"), "1"}, {"mp4a", "esds"}},
  };
  for (const InitCase &c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult a = run_tscarve(c.args);
    RunResult b = run_tscarve(c.args);
    ASSERT_EQ(a.status, 0) << a.err;
    // An encoder opened for its configuration alone closes without a summary of nothing.
    EXPECT_EQ(a.err.find("[aac @"), std::string::npos) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out.find("Lavf"), std::string::npos);
    const Mp4Boxes boxes = read_mp4_boxes(a.out);
    EXPECT_EQ(boxes.timescales.size(), c.entries.size() / 2);
    size_t at = 0;
    for (const std::string &entry : c.entries) {
      at = a.out.find(entry, at);
      EXPECT_NE(at, std::string::npos) << entry;
    }
    EXPECT_NE(a.out.find("mvex"), std::string::npos);
  }
}

// --init means the fMP4 init segment; what contradicts it or another mode is a usage error.
TEST(Fmp4, OptionsOfInitModeAndTheFormat) {
  const std::string path = media("h264_aac.mp4");
  struct Refused {
    std::vector<std::string> args;
    int status;
    std::string line;
  } refused[] = {
      {{"--init", "--format", "ts", path}, 254, "--init writes the init segment of --format fmp4; MPEG-TS has none"},
      {{"--format", "ts", "--init", path}, 254, "--init writes the init segment of --format fmp4; MPEG-TS has none"},
      {{"--init", "--playlist", path, "2000"}, 254, "--init and --playlist are two modes; give one"},
      {{"--init", path, "0", "2000"}, 254, "usage: " TSCARVE_BINARY " MRI [DTS DUR STREAM OFFSET]"},
      {{"--init", path, "7"}, 1, "Invalid stream index selected"},
      {{"--format", "mp4", path, "0", "2000"}, 254, "--format takes ts or fmp4"},
      {{"--format", "fmp4", "--video", "copy", media("vt_mpeg2_576i.ts"), "0", "2000"}, 3,
       "video stream 0 is mpeg2video, which fragmented MP4 cannot carry as video; --video auto or h264 transcodes it"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.args.front() + " " + r.args[1]);
    RunResult run = run_tscarve(r.args);
    EXPECT_EQ(run.status, r.status);
    EXPECT_NE(run.err.find(r.line), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  RunResult help = run_tscarve({"--help"});
  EXPECT_NE(help.out.find("--format F"), std::string::npos);
  EXPECT_NE(help.out.find("--init [--format fmp4] [--video MODE] MRI [STREAM]"), std::string::npos);
  // The TS stays the default and the TS.
  EXPECT_EQ(run_tscarve({"--format", "ts", path, "4000", "2000"}).out, run_tscarve({path, "4000", "2000"}).out);
}

}  // namespace
