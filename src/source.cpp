/*
 * Opens a media source through libavformat, either straight from its address or, for a plain MP4,
 * through a SourceView that serves a rewritten moov from memory and the other bytes from the
 * source. Blocking work is bounded by a shared ProgressDeadline: start_step resets its clock
 * before a step, and the interrupt callback ends the step once the limit has passed. On the direct
 * path the order is open_source, read_stream_info, then seek_to_start. open_source_view does the
 * first two itself, checks the library's reading against the view's track facts, and closes what
 * it opened if they disagree, so that a caller can fall back to the direct path.
 */
#include "source.h"

#include "common.h"

extern "C" {
#include <libavutil/time.h>
}

#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// The library polls this during blocking I/O, and a nonzero result makes it give up. The clock
// runs from the last start_step, so a step begun without that call inherits the time already used.
int interrupt_when_stalled(void *opaque) {
  const auto *deadline = static_cast<const ProgressDeadline *>(opaque);
  return deadline->limitUs > 0 && av_gettime_relative() - deadline->stepStartUs > deadline->limitUs;
}

void start_step(ProgressDeadline *deadline) {
  if (deadline) deadline->stepStartUs = av_gettime_relative();
}

constexpr int64_t kBaseTimeoutUs = 10000000;

// A window of 6,000 ms gives 6,000,000 + 10,000,000 = 16,000,000 µs. The arithmetic saturates, so
// a huge duration stays a huge time-out and does not wrap to a negative one.
int64_t open_timeout_us(int64_t durationMs) { return saturating_add(saturating_mul(durationMs, 1000), kBaseTimeoutUs); }

// A duration of -20,000 ms makes the open time-out -10,000,000 µs, which is raised to 10,000,000
// here. Passed on as it is, a limit of zero or below would switch the interrupt off.
int64_t step_limit_us(int64_t durationMs) { return std::max(open_timeout_us(durationMs), kBaseTimeoutUs); }

int open_source(InputContext &input, const char *mri, int64_t timeoutUs, ProgressDeadline *deadline) {
  AVDictionary *options = nullptr;
  av_dict_set_int(&options, "timeout", timeoutUs, 0);
  AVFormatContext *inContext = avformat_alloc_context();
  if (inContext) inContext->interrupt_callback = AVIOInterruptCB{interrupt_when_stalled, deadline};
  start_step(deadline);
  // On failure the library frees the context.
  int ret = inContext ? avformat_open_input(&inContext, mri, nullptr, &options) : AVERROR(ENOMEM);
  av_dict_free(&options);
  if (ret < 0) return ret;
  // Ownership passes to the caller on success alone; after a failure `input` still holds what it
  // held before.
  input.reset(inContext);
  return 0;
}

int read_stream_info(AVFormatContext *inContext, ProgressDeadline *deadline) {
  inContext->flags |= AVFMT_FLAG_GENPTS | AVFMT_SEEK_TO_PTS;
  start_step(deadline);
  return avformat_find_stream_info(inContext, nullptr);
}

// The stream's start is rounded down to whole milliseconds: 126,054 ticks at 90 kHz are 1400.6 ms
// and count as 1400, so a window from 1400 passes and one from 1401, which lies after the first
// timestamp, does not. A negative index or an unset start time gives false.
bool starts_at_stream_start(const AVFormatContext *inContext, int index, int64_t startMs) {
  if (index < 0) return false;
  const AVStream *st = inContext->streams[index];
  if (st->start_time == AV_NOPTS_VALUE) return false;
  return startMs <= av_rescale_q_rnd(st->start_time, st->time_base, AVRational{1, 1000}, AV_ROUND_DOWN);
}

int seek_to_start(AVFormatContext *inContext, int64_t startMs, bool fromStart, ProgressDeadline *deadline) {
  // Printed whether or not a seek follows.
  fprintf(stderr, "SEEK TO: %10" PRId64 "\n", startMs);
  if (fromStart) return 0;
  start_step(deadline);
  // Stream -1 puts the target in microseconds, so 2,500 ms becomes 2,500,000. The open bounds on
  // both sides let the demuxer land before or after the target.
  if (avformat_seek_file(inContext, -1, INT64_MIN, saturating_mul(startMs, 1000), INT64_MAX, 0) < 0) {
    fprintf(stderr, "av_seek_frame failed\n");
    return -1;
  }
  return 0;
}

namespace {

constexpr int kViewBufferSize = 32768;
// A moov larger than this is read by the library as before.
constexpr int64_t kLargestMoov = 256 << 20;

// C callbacks for the AVIOContext; `opaque` is the SourceView given to avio_alloc_context, which
// must therefore stay at the same address while the context exists.
int read_view(void *opaque, uint8_t *buf, int size) { return static_cast<SourceView *>(opaque)->read(buf, size); }
int64_t seek_view(void *opaque, int64_t offset, int whence) {
  return static_cast<SourceView *>(opaque)->seek(offset, whence);
}

bool printable(uint32_t type) {
  for (int shift = 0; shift < 32; shift += 8) {
    const unsigned c = (type >> shift) & 0xff;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Memory of its own for the moov, in huge pages where it is large: a 5.4 MB moov in fresh heap
// memory costs a page fault per 4 KiB (1,400). Not a mapping of the file, which would end the
// run with SIGBUS if the file were truncated meanwhile.
class MoovBuffer {
 public:
  MoovBuffer() = default;
  MoovBuffer(const MoovBuffer &) = delete;
  MoovBuffer &operator=(const MoovBuffer &) = delete;
  ~MoovBuffer() {
    // mmap reports failure as MAP_FAILED and not as null, so that value also marks a buffer that
    // was never allocated.
    if (base_ != MAP_FAILED) munmap(base_, length_);
  }
  // Call it once per object, since a second call would lose the first mapping. Sizes from 2 MiB up
  // are rounded to whole huge pages: 5,400,000 bytes become 3 × 2 MiB = 6,291,456, and munmap gets
  // that rounded length.
  uint8_t *allocate(int64_t size) {
    constexpr size_t kHugePage = size_t{2} << 20;
    const size_t bytes = static_cast<size_t>(size);
    length_ = bytes >= kHugePage ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
    base_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) return nullptr;
    // A hint: where the kernel has no huge pages, small ones serve.
    if (length_ >= kHugePage) madvise(base_, length_, MADV_HUGEPAGE);
    return static_cast<uint8_t *>(base_);
  }
  const uint8_t *data() const { return static_cast<const uint8_t *>(base_); }

 private:
  void *base_ = MAP_FAILED;
  size_t length_ = 0;
};

// Finds the one moov among the file's top-level boxes and reads it whole. False where the file
// is no plain MP4: a box that does not fit, fragments, no moov or two.
bool read_moov(AVIOContext *pb, int64_t fileSize, int64_t &moovStart, MoovBuffer &moov, int64_t &moovSize) {
  moovStart = -1;
  moovSize = 0;
  for (int64_t pos = 0; pos < fileSize;) {
    if (fileSize - pos < 8 || avio_seek(pb, pos, SEEK_SET) != pos) return false;
    uint64_t size = avio_rb32(pb);
    const uint32_t type = avio_rb32(pb);
    // In an MP4 box header a size of 1 means that a 64-bit size follows the type, and 0 that the
    // box runs to the end of the file.
    if (size == 1) size = avio_rb64(pb);
    else if (size == 0) size = static_cast<uint64_t>(fileSize - pos);
    // The lower bound makes each turn of the loop move forward, and the upper one keeps `pos`
    // within the file. The end-of-file flag is tested because avio_rb32 returns zeros there
    // without an error.
    if (pb->eof_reached || !printable(type) || size < 8 || size > static_cast<uint64_t>(fileSize - pos)) return false;
    // Fragments describe their samples outside the moov, so rewriting the moov would not cover
    // them.
    if (type == MKBETAG('m', 'o', 'o', 'f') || type == MKBETAG('m', 'f', 'r', 'a')) return false;
    if (type == MKBETAG('m', 'o', 'o', 'v')) {
      if (moovStart >= 0) return false;
      moovStart = pos;
      moovSize = static_cast<int64_t>(size);
    }
    pos += static_cast<int64_t>(size);
  }
  // The size cap also keeps the cast to int in the read below within range.
  if (moovStart < 0 || moovSize > kLargestMoov) return false;
  if (avio_seek(pb, moovStart, SEEK_SET) != moovStart) return false;
  uint8_t *to = moov.allocate(moovSize);
  return to && avio_read(pb, to, static_cast<int>(moovSize)) == moovSize;
}

bool codec_expected(const AVStream *st, const TrackFacts &f) {
  const AVCodecID id = st->codecpar->codec_id;
  return f.video ? id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC : id == AV_CODEC_ID_AAC;
}

// The stream information of the view as its tables give it, and then as the whole tables would
// have: false where the library read the view otherwise.
bool take_whole_facts(AVFormatContext *inContext, const Mp4View &view) {
  if (strcmp(inContext->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0) return false;
  for (size_t i = 0; i < view.original.size(); i++) {
    const TrackFacts &shortened = view.shortened[i];
    AVStream *st = nullptr;
    for (unsigned s = 0; s < inContext->nb_streams; s++)
      if (inContext->streams[s]->id == shortened.trackId) st = inContext->streams[s];
    // Streams are paired with tracks by track id, not by position. This first loop compares and
    // changes nothing, so no stream is altered unless every track agrees.
    if (!st || !codec_expected(st, shortened) || st->nb_frames != shortened.frames) return false;
    if (!shortened.video) continue;
    if (st->avg_frame_rate.num != shortened.avgFrameRate.num || st->avg_frame_rate.den != shortened.avgFrameRate.den ||
        st->codecpar->video_delay != std::max(shortened.videoDelay, 0))
      return false;
    // A rate the whole tables would not give, or one they would not leave to the guess.
    if (shortened.rateFromDurations && (!view.original[i].rateFromDurations ||
                                        st->r_frame_rate.num != shortened.rFrameRate.num ||
                                        st->r_frame_rate.den != shortened.rFrameRate.den))
      return false;
  }
  // Replaces the shortened figures with those of the whole tables. It runs before
  // read_stream_info, so the library's analysis starts from the whole file's frame counts and
  // rates.
  for (size_t i = 0; i < view.original.size(); i++) {
    const TrackFacts &whole = view.original[i];
    for (unsigned s = 0; s < inContext->nb_streams; s++) {
      AVStream *st = inContext->streams[s];
      if (st->id != whole.trackId) continue;
      st->nb_frames = whole.frames;
      if (!whole.video) continue;
      st->avg_frame_rate = whole.avgFrameRate;
      // Otherwise r_frame_rate is left for the library to estimate.
      if (whole.rateFromDurations) st->r_frame_rate = whole.rFrameRate;
      st->codecpar->video_delay = std::max(whole.videoDelay, 0);
    }
  }
  return true;
}

}  // namespace

SourceView::~SourceView() { close(); }

void SourceView::close() {
  // avio_context_free does not free the buffer, and the library may have replaced the one it was
  // given, so the current pointer is taken from the context. Each pointer is null afterwards,
  // which lets the destructor run after an earlier close.
  if (pb) av_freep(&pb->buffer);
  avio_context_free(&pb);
  avio_closep(&source);
}

int SourceView::read(uint8_t *buf, int want) {
  const int64_t moovEnd = view.moovStart + view.moovSize;
  if (pos >= view.moovStart && pos < moovEnd) {
    const int n = static_cast<int>(std::min<int64_t>(want, moovEnd - pos));
    const int64_t at = pos - view.moovStart;
    // The rewritten moov may be shorter than the original; the rest of its range reads as zeros so
    // that later file offsets stay valid. With a 1,000-byte range, 600 bytes written and a read of
    // 300 from offset 500, 100 bytes are copied and 200 are zeroed.
    const int64_t written = static_cast<int64_t>(view.moov.size());
    const int copied = static_cast<int>(std::clamp<int64_t>(written - at, 0, n));
    if (copied > 0) memcpy(buf, view.moov.data() + at, static_cast<size_t>(copied));
    memset(buf + copied, 0, static_cast<size_t>(n - copied));
    pos += n;
    return n;
  }
  // Stops at the moov so that its original bytes never reach the library; the next call serves the
  // rewritten ones from memory.
  if (pos < view.moovStart) want = static_cast<int>(std::min<int64_t>(want, view.moovStart - pos));
  // A read from before the first stand-in stops at it, so that what was read is what the library
  // asked for.
  if (pos < view.firstStandIn) want = static_cast<int>(std::min<int64_t>(want, view.firstStandIn - pos));
  // The two positions part after a seek or after a stretch served from memory; a sequential read
  // needs no seek.
  if (avio_tell(source) != pos) {
    const int64_t ret = avio_seek(source, pos, SEEK_SET);
    if (ret < 0) return static_cast<int>(ret);
  }
  const int n = avio_read_partial(source, buf, want);
  if (n > 0) pos += n;
  // Bytes served from the rewritten moov return earlier and do not count, so a moov at the end of
  // the file does not raise this mark.
  highestRead = std::max(highestRead, pos);
  // A read callback must signal the end with AVERROR_EOF, not with 0.
  return n == 0 ? AVERROR_EOF : n;
}

// Moves the view's own position without any I/O; the source follows at the next read. AVSEEK_SIZE
// asks for the length and leaves the position alone.
int64_t SourceView::seek(int64_t offset, int whence) {
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return size;
  if (whence == SEEK_CUR) offset += pos;
  else if (whence == SEEK_END) offset += size;
  else if (whence != SEEK_SET) return AVERROR(EINVAL);
  if (offset < 0) return AVERROR(EINVAL);
  pos = offset;
  return pos;
}

Mp4ViewUse mp4_view_use() {
  const char *value = getenv("TSCARVE_MP4_TABLES");
  if (value && strcmp(value, "0") == 0) return Mp4ViewUse::off;
  if (value && strcmp(value, "require") == 0) return Mp4ViewUse::required;
  // An unset variable and any other value, an empty one included, end here.
  return Mp4ViewUse::where_possible;
}

KeptSpan kept_span(int64_t startMs, int64_t durationMs) {
  // A negative duration gives an empty span: 1,000 and -5 become {1000, 1000}.
  return {startMs, saturating_add(startMs, std::max<int64_t>(durationMs, 0))};
}

bool open_source_view(InputContext &input, SourceView &v, const char *mri, int64_t timeoutUs, KeptSpan span,
                      ProgressDeadline *deadline) {
  AVDictionary *options = nullptr;
  av_dict_set_int(&options, "timeout", timeoutUs, 0);
  const AVIOInterruptCB interrupt{interrupt_when_stalled, deadline};
  start_step(deadline);
  int ret = avio_open2(&v.source, mri, AVIO_FLAG_READ, &interrupt, &options);
  av_dict_free(&options);
  if (ret < 0) return false;
  v.size = avio_size(v.source);
  {
    // The original moov is unmapped when this block ends, before the library opens the view, so
    // v.view must hold no pointer into it.
    MoovBuffer moov;
    int64_t moovStart = 0, moovSize = 0;
    if (v.size <= 0 || !(v.source->seekable & AVIO_SEEKABLE_NORMAL) ||
        !read_moov(v.source, v.size, moovStart, moov, moovSize) ||
        !make_mp4_view(moov.data(), static_cast<size_t>(moovSize), moovStart, v.size, span, v.view)) {
      v.close();
      return false;
    }
  }
  uint8_t *buffer = static_cast<uint8_t *>(av_malloc(kViewBufferSize));
  if (buffer) v.pb = avio_alloc_context(buffer, kViewBufferSize, 0, &v, read_view, nullptr, seek_view);
  if (!v.pb) {
    // Without a context, close() cannot reach the buffer, so it is freed here.
    av_free(buffer);
    v.close();
    return false;
  }
  v.pb->seekable = v.source->seekable;
  // read_moov left the source at another offset; the first read from the source notices the
  // difference and seeks.
  v.pos = 0;
  v.highestRead = 0;

  AVFormatContext *inContext = avformat_alloc_context();
  if (!inContext) {
    v.close();
    return false;
  }
  // With `pb` set beforehand the library reads through it and does not open `mri` itself. It also
  // leaves such a context to its owner, so v.close() has to free it.
  inContext->pb = v.pb;
  inContext->interrupt_callback = interrupt;
  start_step(deadline);
  // On failure the library frees the context.
  ret = avformat_open_input(&inContext, mri, nullptr, nullptr);
  if (ret < 0) {
    v.close();
    return false;
  }
  // The stream information must have read only what the view keeps as it is.
  if (!take_whole_facts(inContext, v.view) || read_stream_info(inContext, deadline) < 0 ||
      v.highestRead > v.view.firstStandIn) {
    // The input goes first, because it still refers to the view's I/O context.
    avformat_close_input(&inContext);
    v.close();
    return false;
  }
  input.reset(inContext);
  return true;
}
