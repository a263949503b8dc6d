// The per-packet step of a cut: start-code filter, the 90 kHz clock, the window's verdict and its
// progress lines, the offset, the DTS guard, the parameter sets, and the write.
#pragma once

#include "audio_window.h"
#include "av_ptr.h"
#include "packet_queue.h"
#include "plan.h"
#include "start_codes.h"
#include "timestamps.h"
#include "transcode_aac.h"
#include "transcode_video.h"
#include "window.h"

#include <vector>

class PacketStep {
 public:
  // The output's header is written; the filter is made for the window's video.
  PacketStep(AVFormatContext *inContext, AVFormatContext *outContext, const CutPlan &plan,
             const CutRequest &request, AacTranscoder &transcoder, VideoTranscoder &video);

  enum class Next { read_on, filter_failed, write_failed };
  // Takes one packet read from the source. After read_on the packet is blank; after a failure
  // it holds what failed, and the failure has been printed.
  Next take(AVPacket *packet);

  // The source has ended: the audio held for a closing keyframe that never came is this window's.
  Next take_end_of_source();

  bool finished() const { return window_finished(window_); }
  const WindowState &window() const { return window_; }
  // Where the packets read of the stream that drives the window end (ms), if any was read.
  bool driving_read() const { return drivingRead_; }
  int64_t driving_end_ms() const { return drivingEndMs_; }
  void print_finished_range() const;
  // How far before DTS (ms) the audio that drives the window is decoded ahead; 0 where nothing is.
  int64_t lead_in_ms() const;
  // How far before the opening keyframe or DTS (90 kHz) transcoded audio is decoded; 0 for copied.
  int64_t audio_lead_ticks() const;
  // Transcoded video decodes an open GOP's leading pictures from the keyframe before.
  bool video_transcoded() const { return videoTranscoded_; }

  // Teardown's pieces, in the order the cut calls them: the video held back goes out however
  // the pump ended, unless a write failed (nothing more goes after one).
  void write_held_video_at_end() {
    if (!writeFailed_) write_held_video();
  }
  void close_filter() { filter_.filter.reset(); }

 private:
  Next release_jumped(int inIndex, int64_t nextDts);
  Next take_timed(AVPacket *packet, bool lone);
  bool decodes_ahead(MediaKind kind, int inIndex) const;
  Next decode_ahead(AVPacket *packet);
  Next take_untimed_video(AVPacket *packet, int outIndex, bool inPreviousPes);
  Next append_to_held_video(AVPacket *packet);
  Next hold_video(AVPacket *packet);
  Next write_held_video();
  void note_read(MediaKind kind, const AVPacket *packet, int64_t packetMs);
  Next take_following_audio(AVPacket *packet);
  Next take_driving_audio(AVPacket *packet, bool opened);
  Next release_held(bool force);
  Next give_audio(AVPacket *packet, AudioFate fate);
  Next on_window_change(bool opened, bool closed);
  AudioBounds audio_bounds() const;
  // `traced`: with its trace line (not for what only feeds the transcoder's first frame).
  Next emit(AVPacket *packet, bool traced = true);
  Next write(AVPacket *packet);
  // Prints the write's failure and says so.
  Next write_failed(int ret);

  AVFormatContext *inContext_;
  AVFormatContext *outContext_;
  const CutPlan &plan_;
  const CutRequest &request_;
  AacTranscoder &transcoder_;
  VideoTranscoder &video_;
  const bool videoTranscoded_;
  StartCodeFilter filter_;
  WindowState window_;
  std::vector<DtsTrack> dtsTracks_;
  std::vector<PacketQueue> jumped_;  // per stream: a packet off its course, and what followed it
  static constexpr size_t kMaxJumped = 64;
  bool videoWritten_ = false;
  // The last video packet handed on waits here until the next one to be written, the closing
  // keyframe or the end shows it complete: the parser cuts a PES that carries both fields of a
  // frame in two, and the second goes back in.
  Packet heldVideo_;
  bool videoHeld_ = false;
  bool writeFailed_ = false;
  bool lastVideoWritten_ = false;  // the verdict of the last video packet with timestamps
  int64_t lastVideoMs_ = 0;
  bool drivingRead_ = false;
  int64_t drivingEndMs_ = 0;
  // Audio that follows a video window: what cannot be given to a window before its opening or
  // closing keyframe is read waits here, in read order. What bounds it: the audio read between
  // DTS and the opening keyframe (at most a GOP) and what the source interleaves ahead of its
  // video (well under a second in common files); past kMaxHeldAudio packets the oldest is decided
  // as if its keyframe had come.
  static constexpr size_t kMaxHeldAudio = 1024;
  bool audioFollowsVideo_ = false;
  int64_t openTicks_ = 0;   // the opening keyframe's pts, once the window is open
  int64_t closeTicks_ = 0;  // the closing keyframe's pts, once the video is done
  bool lastAudioWritten_ = false;
  PacketQueue held_;
  // Transcoded audio following a video window, or driving its own: the AAC grid's anchor
  // (shifted 90 kHz ticks), and where the source's audio starts (unshifted).
  bool transcodedFollows_ = false;
  bool transcodedDrives_ = false;
  int64_t gridAnchor_ = 0;
  int64_t audioStart_ = 0;
  int64_t preRollTicks_ = 0;  // the decoder's declared pre-roll
};
