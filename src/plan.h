// Planning a cut: which source streams are written and in which order, which stream's keyframes
// drive the window, and what the demuxer may drop.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>
#include <vector>

// Which video is decoded and encoded as H.264: `automatic`, what the MPEG-TS cannot carry as video
// (it would write it as private data, which no client plays); `h264`, everything but H.264;
// `copy`, nothing (what the TS cannot carry is refused).
enum class VideoMode { automatic, h264, copy };

// The container written: MPEG-TS, or fragmented MP4 (an init segment and media segments).
enum class OutputFormat { ts, fmp4 };

// What the caller asked for: the window in milliseconds, the one stream to cut (negative:
// automatic selection), the offset added to every written timestamp and the video policy.
struct CutRequest {
  int64_t startMs;
  int64_t durationMs;
  int64_t streamIndex;
  int64_t offsetMs;
  VideoMode video = VideoMode::automatic;
  OutputFormat format = OutputFormat::ts;
};

// The option's value ("auto", "h264", "copy"); false for any other.
bool parse_video_mode(const char *text, VideoMode *mode);
// The option's value ("ts", "fmp4"); false for any other.
bool parse_output_format(const char *text, OutputFormat *format);

enum class VideoFate { copy, transcode, refuse };
// What a cut does with a video of `codec` under `mode`, written as `format`. MPEG-TS copies what
// it has a video stream type for; fragmented MP4 what its clients (browsers through Media Source
// Extensions, native HLS and DASH players) decode from it: H.264, HEVC, VP9 and AV1. MP4 could
// carry MPEG-2 and MPEG-4 Visual too, but no browser decodes them there, so auto transcodes them.
VideoFate video_fate(AVCodecID codec, VideoMode mode, OutputFormat format = OutputFormat::ts);

struct CutPlan {
  int windowVideoIndex = -1;  // the video whose keyframes open and close the window, or -1
  int audioIndex = -1;        // the chosen audio stream, or -1
  std::vector<int> written;   // input stream indices, in output stream order
  std::vector<int> outputIndexOf;  // input stream index -> output stream index, -1: not written
  // Copied H.264 and HEVC go through the start-code filter and carry their parameter sets in
  // band (MPEG-TS); else they stay as the source has them, the sample entry holding the sets.
  bool startCodeVideo = true;
  // A field without a time of its own (a field-coded frame's second) goes into its frame's packet
  // (MP4: one sample per frame); else it is written after it (MPEG-TS: a PES of its own, as read).
  bool fieldsInOnePacket = false;

  int output_of(int inIndex) const {
    return inIndex >= 0 && static_cast<size_t>(inIndex) < outputIndexOf.size() ? outputIndexOf[inIndex] : -1;
  }
  // Streams without an output of their own neither go into another stream's output nor move the
  // window; only the window's video and the chosen audio do.
  bool reaches_window(int inIndex) const {
    return output_of(inIndex) >= 0 || inIndex == windowVideoIndex || inIndex == audioIndex;
  }
};

// What selection needs to know of one source stream.
struct SourceStream {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  bool known = false;            // a video's size, an audio's sample rate
  bool attachedPicture = false;  // cover art: one still picture, not a video
  std::string language;
  std::vector<int> programs;     // ids of the programmes that list the stream
};

std::vector<SourceStream> source_streams(const AVFormatContext *inContext);

// `streamIndex` negative: the first video and the preferred audio (the first whose language holds
// "eng", else the first), the audio taken among the video's programmes when it is in one; streams
// whose parameters are unknown and attached pictures are never chosen. Else that one stream
// (below the stream count), as asked, unless it is an attached picture, which is never written;
// the window then follows the first video of its programmes.
CutPlan plan_streams(const std::vector<SourceStream> &streams, int64_t streamIndex);

// The streams of `type` that selection could choose, in the programmes of stream `anchor` (all of
// the source's when `anchor` is negative or in no programme).
std::vector<int> programme_streams(const std::vector<SourceStream> &streams, int anchor, AVMediaType type);

// plan_streams over the source's streams; also sets each stream's discard mark.
CutPlan plan_cut(AVFormatContext *inContext, int64_t streamIndex);
