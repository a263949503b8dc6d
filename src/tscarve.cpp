#include "tscarve.h"

#include "common.h"
#include "media_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int64_t read_number(const char *text) { return strtoll(text, nullptr, 10); }

namespace {

int run(int argc, char **argv) {
  const int nargs = argc - 1;
  if (nargs != 1 && nargs != 3 && nargs != 4 && nargs != 5) {
    fprintf(stderr, "usage: %s MRI [DTS DUR STREAM OFFSET]\n", argc > 0 ? argv[0] : "tscarve");
    return -2;
  }
  const char *mri = argv[1];
  const bool probeMode = nargs == 1;
  CutRequest request{0, 1000, -1, 0};

  if (probeMode) {
    av_log_set_level(AV_LOG_QUIET);
  } else {
    request.startMs = read_number(argv[2]);
    request.durationMs = read_number(argv[3]);
  }
  avformat_network_init();

  const int64_t timeoutUs = open_timeout_us(request.durationMs);
  ProgressDeadline deadline;
  deadline.limitUs = step_limit_us(request.durationMs);
  InputContext input = open_source(mri, timeoutUs, &deadline);
  if (!input) return -1;
  if (read_stream_info(input.get(), &deadline) < 0) return -1;

  if (probeMode) {
    av_dump_format2(input.get(), 0, mri);
    input.reset();
    // A caller must not take half a document for a description.
    if (fflush(stderr) != 0 || ferror(stderr)) return kEndedEarlyStatus;
    return 0;
  }

  av_dump_format(input.get(), 0, mri, 0);
  if (nargs >= 4) request.streamIndex = read_number(argv[4]);
  if (request.streamIndex >= static_cast<int64_t>(input->nb_streams)) {
    fprintf(stderr, "Invalid stream index selected\n");
    return 1;
  }
  if (nargs == 5) request.offsetMs = read_number(argv[5]);
  return cut_source(input.release(), request, "pipe:1", &deadline);
}

}  // namespace

int tscarve_main(int argc, char **argv) {
  // The probe document is written in many small pieces; one write at the end is enough.
  static char probeBuffer[1 << 16];
  if (argc == 2) setvbuf(stderr, probeBuffer, _IOFBF, sizeof probeBuffer);
  // With standard output closed, the source (a file or a network socket) would be opened on
  // descriptor 1 and "pipe:1" would write the TS into it. Hold the slot with a descriptor that
  // refuses writes, so the cut ends with "write_packet: Bad file descriptor" instead.
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
    int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != STDOUT_FILENO) {
      dup2(held, STDOUT_FILENO);
      close(held);
    }
  }
  int status = run(argc, argv);
  fflush(stderr);
  return status;
}
