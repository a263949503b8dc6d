// Run control and the range cutter: cuts a keyframe-aligned window of a source into an
// MPEG-TS on standard output, or hands the source to probe mode.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <cstdint>

// Process-wide transcoding state: one set per run, used on the one thread.
extern SwrContext *resample_context;  // non-null: the run's audio stream is transcoded
extern AVAudioFifo *fifo;             // encoder sample format and channel count
extern int64_t audioPts;              // 90 kHz, shifted; where the written audio starts
extern AVCodecContext *input_codec_context;   // decoder of the transcoded source stream
extern AVCodecContext *output_codec_context;  // its AAC encoder

// Exit status after a failed setup check (distinct from 0, 1, 254 and 255).
constexpr int kSetupCheckFailedStatus = 3;

int tscarve_main(int argc, char **argv);

struct CutRequest {
  int64_t startMs;
  int64_t durationMs;
  int64_t streamIndex;  // negative: automatic selection
  int64_t offsetMs;
};

// The open time-out bounds each wait for the network; a source that stalls on every
// reconnection (probing its end, seeking) would multiply it. Installed as the input's interrupt
// callback before the open: the open, the stream information, the seek and the reading of each
// packet must each be done within the time-out. Time spent writing does not count.
struct ProgressDeadline {
  int64_t limitUs = 0;  // 0: no bound
  int64_t stepStartUs = 0;
};
int interrupt_when_stalled(void *deadline);
void start_step(ProgressDeadline *deadline);

// Output setup, packet pump and teardown of one cut of an opened source (stream information
// read). Takes `inContext` and closes it in teardown. The tool writes to "pipe:1".
// `deadline`, when given, is the one in the input's interrupt callback.
// Returns the run's exit status.
int cut_source(AVFormatContext *inContext, const CutRequest &request, const char *outputUrl,
               ProgressDeadline *deadline = nullptr);

// Prints the setup-check stop line through the library's logger.
void report_failed_check(const char *condition, const char *unit, int line);

// Creates the output stream for `inStream`: a copy, or an AAC stream for other audio.
// Returns null after reporting a failed setup check.
AVStream *prep_outstream(AVFormatContext *outContext, AVStream *inStream);
AVStream *prep_outstream_audio_transcode(AVFormatContext *outContext, AVStream *inStream);

// Hands one packet (stream_index already the output index, 90 kHz, offset applied) to the
// muxer, or to the transcoder for the transcoded audio stream. `decoder` is that stream's
// decoder context, null for copied streams.
int write_packet(AVFormatContext *outContext, AVPacket *packet, AVCodecContext *decoder);
// Drains the AAC encoder into output stream `index`; does nothing without transcoding.
void try_flush_audio(AVFormatContext *outContext, int index);
// Releases the converter, the FIFO and both codec contexts.
void free_transcoding_state();

// ---- Pure decisions, reachable by tests without media ----

// A command-line number: strtol's reading, base 10, saturated to the 64-bit range.
int64_t read_number(const char *text);
int64_t saturating_add(int64_t a, int64_t b);
int64_t saturating_mul(int64_t a, int64_t b);
// Where transcoded audio starts, in shifted 90 kHz ticks. Audio packets that begin before the
// opening keyframe are dropped by the window, so the first written one may begin after it. When
// the last dropped one (the lead-in) spans the keyframe, it is decoded first, trimmed to the
// keyframe, and the AAC stream starts there: nothing between the picture and the first written
// packet is lost. Otherwise the audio starts at the first written packet.
struct AudioStart {
  int64_t audioPts;
  bool decodeLeadIn;
};
AudioStart transcoded_audio_start(int64_t keyPts, int64_t leadInPts, int64_t leadInDuration, int64_t firstPts);

// Open time-out in microseconds: the window length plus ten seconds.
int64_t open_timeout_us(int64_t durationMs);

enum class MediaKind { video, audio, other };

struct WindowState {
  int64_t startMs = 0;
  int64_t endMs = 0;  // startMs + durationMs, saturated
  int64_t firstKeyMs = -1;
  int64_t lastKeyMs = -1;
  bool videoDone = false;
  bool audioDone = false;
  int64_t skipFromMs = -1;
  int64_t skipToMs = -1;
};

struct WindowPacket {
  MediaKind kind;
  bool key;          // flags are exactly AV_PKT_FLAG_KEY
  int64_t ms;        // rescaled pts / 90
  bool has_output;   // its input stream has an output stream of its own
};

enum class Verdict { drop, write };

struct WindowStep {
  Verdict verdict = Verdict::drop;
  bool start_frame = false;  // print "START FRAME" with the packet's ms
  bool skip_report = false;  // print the skip report with the two values below
  int64_t skipFromMs = -1;
  int64_t skipToMs = -1;
};

WindowState window_start(int64_t startMs, int64_t durationMs, bool hasAudio);
WindowStep window_step(WindowState &w, const WindowPacket &p);
inline bool window_finished(const WindowState &w) { return w.videoDone && w.audioDone; }

// True when an Annex B payload carries every parameter set a decoder needs to start:
// SPS and PPS for H.264, VPS, SPS and PPS for HEVC.
bool has_parameter_sets(const uint8_t *data, int size, AVCodecID codec);

// The muxer refuses a DTS equal to the previous one of its stream. An equal (or, after such a
// fix, overtaken) DTS is moved one tick past the last one written; a decreasing DTS is left
// for the muxer to refuse.
struct DtsTrack {
  int64_t lastIn = AV_NOPTS_VALUE;
  int64_t lastOut = AV_NOPTS_VALUE;
};
void allow_equal_dts(DtsTrack &track, int64_t &pts, int64_t &dts);
