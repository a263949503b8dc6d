/*
 * Turns a command line into one job: describe a source, cut a window of it, or write a playlist, a
 * master playlist or an init segment. tscarve_main prepares the standard streams, calls run, and
 * returns its status once both output streams are flushed. run lets read_options consume the
 * leading options, picks the mode from them and from the number of arguments left, then opens the
 * source under one ProgressDeadline that the later steps share. Argument counts are checked before
 * the source is opened, stream indexes after it, since only the open source tells how many streams
 * there are.
 */
#include "tscarve.h"

#include "common.h"
#include "cutter.h"
#include "media_json.h"
#include "playlist.h"
#include "renditions.h"
#include "source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TSCARVE_VERSION
// Printed by --version when the build defines no version of its own.
#define TSCARVE_VERSION "unknown"
#endif

// Reports no error: text without a leading number reads as 0, and whatever follows the digits is
// ignored, so "12s" is 12.
int64_t read_number(const char *text) { return strtoll(text, nullptr, 10); }

namespace {

// The usage lines hold five %s, matched by the five arguments at the end; a line added or removed
// must change both.
void print_help(const char *program) {
  printf("usage: %s MRI                            describe the source as JSON on standard error\n"
         "       %s [--format F] [--video MODE] MRI DTS DUR [STREAM [OFFSET]]  cut a window of it to standard output\n"
         "  MRI     the source: a file path or any URL the library opens\n"
         "  DTS     window start in ms: the window opens at the first keyframe at or after it\n"
         "  DUR     window length in ms: it closes before the first later keyframe at or after DTS + DUR\n"
         "  STREAM  the one source stream to cut (a text subtitle stream is written as WebVTT); negative\n"
         "          (default -1): the first video and the preferred audio (language \"eng\", else the first);\n"
         "          playlist mode: the same windows, as the playlist of that stream's rendition\n"
         "  OFFSET  ms added to every written timestamp (default 0)\n"
         "       %s [--format F] [--video MODE] --playlist MRI TARGET_MS [STREAM]  the HLS playlist of the windows that cut mode makes\n"
         "  TARGET_MS  playlist and master modes: each window closes before the first keyframe this long after its start\n"
         "       %s [--format F] [--video MODE] --master MRI TARGET_MS  the HLS master playlist: the video, every audio and text subtitle\n"
         "       %s --init [--format fmp4] [--video MODE] MRI [STREAM]  the fragmented MP4 init segment of those cuts\n"
         "  options come before MRI, in any order\n"
         "  --format F    the container of a cut: ts (default: MPEG-TS) or fmp4 (a fragmented MP4 media\n"
         "                segment: styp, then moof + mdat per group of pictures; --init writes its ftyp + moov);\n"
         "                playlist and master modes: the playlists of those segments\n"
         "  --init        write the init segment to standard output (implies --format fmp4)\n"
         "  --video MODE  which video is encoded as H.264: auto (default: what the format cannot carry as\n"
         "                video: VP9 or AV1 in MPEG-TS; all but H.264, HEVC, VP9, AV1 in fmp4),\n"
         "                h264 (every video but H.264), copy (none)\n"
         "  -h, --help  this text\n"
         "  --version   the tool's version and the FFmpeg libraries it runs on\n",
         program, program, program, program, program);
}

// The FFmpeg libraries pack a version into one integer, a byte each for minor and micro: 0x3C0364
// prints as 60.3.100.
void print_library(const char *name, unsigned version) {
  printf("%s %u.%u.%u\n", name, AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version), AV_VERSION_MICRO(version));
}

void print_version() {
  printf("tscarve %s\n", TSCARVE_VERSION);
  // What the process runs on, which may be newer than what it was built against.
  printf("FFmpeg %s, %s\n", av_version_info(),
#ifdef TSCARVE_STATIC_FFMPEG
         "static build (linked into the binary)"
#else
         "shared libraries"
#endif
  );
  print_library("libavformat", avformat_version());
  print_library("libavcodec", avcodec_version());
  print_library("libavutil", avutil_version());
  print_library("libswresample", swresample_version());
}

// The options before MRI, in any order; what follows them are the mode's arguments.
struct Options {
  bool playlist = false;
  bool master = false;
  bool init = false;
  // Tells an explicit --format ts, which --init refuses, from the default, which --init replaces.
  bool formatGiven = false;
  VideoMode video = VideoMode::automatic;
  OutputFormat format = OutputFormat::ts;
  int first = 1;  // argv index of MRI
};

// False after printing why the options cannot be read.
bool read_options(int argc, char **argv, Options *options) {
  int i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--playlist") == 0) {
      options->playlist = true;
    } else if (strcmp(argv[i], "--master") == 0) {
      options->master = true;
    } else if (strcmp(argv[i], "--init") == 0) {
      options->init = true;
    } else if (strcmp(argv[i], "--video") == 0) {
      // The bound is tested first, so a --video at the very end of the line is refused without
      // reading past the arguments.
      if (i + 1 >= argc || !parse_video_mode(argv[i + 1], &options->video)) {
        fprintf(stderr, "--video takes auto, h264 or copy\n");
        return false;
      }
      i++;
    } else if (strcmp(argv[i], "--format") == 0) {
      if (i + 1 >= argc || !parse_output_format(argv[i + 1], &options->format)) {
        fprintf(stderr, "--format takes ts or fmp4\n");
        return false;
      }
      options->formatGiven = true;
      i++;
    } else {
      // The first word that is no known option is taken as MRI and ends the scan. A negative DTS
      // or STREAM after it is therefore never mistaken for an option, and a misspelled option ends
      // up as the MRI.
      break;
    }
  }
  // With nothing but options this equals argc, which leaves an argument count of 0 that no mode
  // accepts.
  options->first = i;
  // There is no init segment of MPEG-TS; --init alone means the fragmented MP4 one.
  if (options->init && options->formatGiven && options->format != OutputFormat::fmp4) {
    fprintf(stderr, "--init writes the init segment of --format fmp4; MPEG-TS has none\n");
    return false;
  }
  if (options->init) options->format = OutputFormat::fmp4;
  return true;
}

// Returns 0 after help, version or a full description, -2 for arguments it cannot use, -1 when the
// source cannot be opened or read, and 1 for a stream index beyond the source's streams. The
// playlist, init and cut calls supply their own status.
int run(int argc, char **argv) {
  const int nargs = argc - 1;
  if (nargs == 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    print_help(argv[0]);
    return 0;
  }
  if (nargs == 1 && strcmp(argv[1], "--version") == 0) {
    print_version();
    return 0;
  }
  Options options;
  if (!read_options(argc, argv, &options)) return -2;
  // The mode's own arguments: MRI and what follows it.
  char **args = argv + options.first - 1;
  // For "tscarve --format fmp4 in.mp4 5000 2000", argc is 6 and first is 3: args[1] is in.mp4,
  // args[2] the start, args[3] the duration, and count is 3.
  const int count = argc - options.first;
  const bool masterMode = options.master && !options.playlist;
  const bool playlistMode = options.playlist || options.master;
  const bool initMode = options.init && !playlistMode;
  // A cut needs DTS and DUR together, so a count of 2 fits no cut; a count of 1 without a mode
  // option is a probe.
  const bool countFits = masterMode     ? count == 2
                         : playlistMode ? count == 2 || count == 3
                         : initMode     ? count == 1 || count == 2
                                        : count == 1 || count == 3 || count == 4 || count == 5;
  if (options.master && options.playlist) fprintf(stderr, "--master and --playlist are two modes; give one\n");
  if (options.init && playlistMode) fprintf(stderr, "--init and --%s are two modes; give one\n", options.master ? "master" : "playlist");
  if (!countFits || (options.master && options.playlist) || (options.init && playlistMode)) {
    fprintf(stderr, "usage: %s MRI [DTS DUR STREAM OFFSET]\n", argc > 0 ? argv[0] : "tscarve");
    return -2;
  }
  const char *mri = args[1];
  const bool probeMode = !playlistMode && !initMode && count == 1;
  CutRequest request{0, 1000, -1, 0};
  request.video = options.video;
  request.format = options.format;

  if (probeMode) {
    // The description itself goes to standard error, where log lines of the library would break up
    // the JSON.
    av_log_set_level(AV_LOG_QUIET);
  } else if (playlistMode) {
    request.durationMs = 0;
  } else if (!initMode) {
    request.startMs = read_number(args[2]);
    request.durationMs = read_number(args[3]);
  }
  avformat_network_init();

  // Both limits derive from the window length, so the arguments have to be read before this point.
  // Probe and init modes keep the length the request started with.
  const int64_t timeoutUs = open_timeout_us(request.durationMs);
  ProgressDeadline deadline;
  deadline.limitUs = step_limit_us(request.durationMs);
  // Declared first: the view outlives the input that reads it.
  SourceView view;
  InputContext input;
  // A cut of a long MP4 reads the samples near its window through a view of the file.
  const Mp4ViewUse use = probeMode || playlistMode || initMode ? Mp4ViewUse::off : mp4_view_use();
  // The view is attempted for cuts only. When it cannot be had, the plain open below takes over
  // with the same input and deadline, unless the view is required.
  const bool viewed = use != Mp4ViewUse::off &&
                      open_source_view(input, view, mri, timeoutUs,
                                       kept_span(request.startMs, request.durationMs), &deadline);
  if (use == Mp4ViewUse::required && !viewed) {
    fprintf(stderr, "the MP4 view was not taken\n");
    return kSetupCheckFailedStatus;
  }
  int ret = viewed ? 0 : open_source(input, mri, timeoutUs, &deadline);
  if (ret < 0) {
    fprintf(stderr, "avformat_open_input failed\n");
    // Probe mode's callers read one line; a cut's caller is told why.
    if (!probeMode) fprintf(stderr, "%s\n", error_text(ret).c_str());
    return -1;
  }
  if (!viewed && read_stream_info(input.get(), &deadline) < 0) return -1;

  if (probeMode) {
    av_dump_format2(input.get(), 0, mri);
    // Closing the input comes before the flush, so anything still written to standard error while
    // closing is covered by the check too.
    input.reset();
    // A caller must not take half a document for a description.
    if (fflush(stderr) != 0 || ferror(stderr)) return kEndedEarlyStatus;
    return 0;
  }

  if (masterMode) return print_master(input.get(), read_number(args[2]), &deadline, options.video, options.format);
  if (playlistMode) {
    const int64_t stream = count == 3 ? read_number(args[3]) : -1;
    // Compared at 64 bits, before the narrowing below: 4294967296 is refused here, where a cast to
    // int would have turned it into stream 0.
    if (stream >= static_cast<int64_t>(input->nb_streams)) {
      fprintf(stderr, "Invalid stream index selected\n");
      return 1;
    }
    // Every negative index means the default choice and is passed on as -1.
    return print_playlist(input.get(), read_number(args[2]), &deadline, stream < 0 ? -1 : static_cast<int>(stream),
                          options.format);
  }

  if (initMode) {
    if (count == 2) request.streamIndex = read_number(args[2]);
    if (request.streamIndex >= static_cast<int64_t>(input->nb_streams)) {
      fprintf(stderr, "Invalid stream index selected\n");
      return 1;
    }
    // release() gives up ownership, so run no longer closes the input; the playlist calls above
    // only borrow it through get().
    return write_init_segment(input.release(), request, "pipe:1");
  }

  // Goes through the library's log to standard error, which leaves standard output to the cut
  // alone.
  av_dump_format(input.get(), 0, mri, 0);
  if (count >= 4) request.streamIndex = read_number(args[4]);
  if (request.streamIndex >= static_cast<int64_t>(input->nb_streams)) {
    fprintf(stderr, "Invalid stream index selected\n");
    return 1;
  }
  if (count == 5) request.offsetMs = read_number(args[5]);
  TextFormat textFormat;
  // The sign test guards the array access, as the upper bound was checked above. Without a named
  // stream the cut is always one of video and audio, never WebVTT.
  if (request.streamIndex >= 0 &&
      text_format_of(input->streams[request.streamIndex]->codecpar->codec_id, &textFormat))
    return cut_subtitles(input.release(), request, &deadline);
  return cut_source(input.release(), request, "pipe:1", &deadline);
}

}  // namespace

// Standard streams are set up before run, because setvbuf must precede the first output and the
// descriptor check must precede any open.
int tscarve_main(int argc, char **argv) {
  // The probe document is written in many small pieces; one write at the end is enough.
  static char probeBuffer[1 << 16];
  // The buffer is static because the stream keeps using it after this function returns. A single
  // argument means a probe, help or version.
  if (argc == 2) setvbuf(stderr, probeBuffer, _IOFBF, sizeof probeBuffer);
  // With standard output closed, the source (a file or a network socket) would be opened on
  // descriptor 1 and "pipe:1" would write the TS into it. Hold the slot with a descriptor that
  // refuses writes, so the cut ends with "write_packet: Bad file descriptor" instead.
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
    int held = open("/dev/null", O_RDONLY);
    // open returns the lowest free descriptor. With standard input open that is already 1 and
    // nothing more is needed; with descriptor 0 closed as well it is 0, which is then copied to 1
    // and closed.
    if (held >= 0 && held != STDOUT_FILENO) {
      dup2(held, STDOUT_FILENO);
      close(held);
    }
  }
  int status = run(argc, argv);
  fflush(stdout);
  fflush(stderr);
  return status;
}
