/*
 * Rewrites H.264 and HEVC packets into start-code form through a library filter opened for the
 * stream. The scan for parameter sets looks for start codes, so it belongs after the filter, and
 * the prepending takes the sets from the filtered extradata.
 */
#include "start_codes.h"

#include <cstring>

namespace {

Filter open_filter(const char *name, const AVStream *inStream) {
  const AVBitStreamFilter *bsf = av_bsf_get_by_name(name);
  AVBSFContext *raw = nullptr;
  if (!bsf || av_bsf_alloc(bsf, &raw) < 0) return nullptr;
  Filter filter(raw);
  // The filter reads its input parameters and time base during init, so both are set first.
  if (avcodec_parameters_copy(filter->par_in, inStream->codecpar) < 0) return nullptr;
  filter->time_base_in = inStream->time_base;
  if (av_bsf_init(filter.get()) < 0) return nullptr;
  return filter;
}

}  // namespace

StartCodeFilter open_start_code_filter(const AVStream *video) {
  StartCodeFilter result;
  if (!video) return result;
  if (video->codecpar->codec_id == AV_CODEC_ID_H264) result.name = "h264_mp4toannexb";
  if (video->codecpar->codec_id == AV_CODEC_ID_HEVC) result.name = "hevc_mp4toannexb";
  if (result.name) result.filter = open_filter(result.name, video);
  return result;
}

int filter_packet(AVBSFContext *filter, AVPacket *packet) {
  if (!filter) return AVERROR_BSF_NOT_FOUND;
  // An empty packet would tell the filter that the stream has ended.
  if (packet->size == 0) return 0;
  // Sending takes over the packet's data and leaves it blank, so the same packet can receive the
  // result.
  int ret = av_bsf_send_packet(filter, packet);
  if (ret < 0) return ret;
  return av_bsf_receive_packet(filter, packet);
}

bool has_parameter_sets(const uint8_t *data, int size, AVCodecID codec) {
  const bool hevc = codec == AV_CODEC_ID_HEVC;
  // H.264 has no VPS, so for it that set counts as found from the start.
  bool vps = !hevc, sps = false, pps = false;
  for (int i = 0; i + 3 < size; i++) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    // An H.264 header byte 0x67 gives type 7 and an HEVC one 0x42 gives 33, both an SPS.
    const int type = hevc ? (data[i + 3] >> 1) & 0x3f : data[i + 3] & 0x1f;
    if (hevc) {
      vps |= type == 32;
      sps |= type == 33;
      pps |= type == 34;
    } else {
      sps |= type == 7;
      pps |= type == 8;
    }
    // With the loop's own increment this moves four bytes on, past the start code and the header
    // byte.
    i += 3;
  }
  return vps && sps && pps;
}

int prepend_parameter_sets(AVPacket *packet, const AVCodecParameters *filtered) {
  if (!filtered || filtered->extradata_size <= 0) return 0;
  const int size = filtered->extradata_size + packet->size;
  AVBufferRef *buffer = av_buffer_alloc(size + AV_INPUT_BUFFER_PADDING_SIZE);
  if (!buffer) return AVERROR(ENOMEM);
  memcpy(buffer->data, filtered->extradata, filtered->extradata_size);
  memcpy(buffer->data + filtered->extradata_size, packet->data, packet->size);
  memset(buffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  // The old buffer is released only after the copy, since the payload was read from it; a failed
  // allocation above leaves the packet untouched.
  av_buffer_unref(&packet->buf);
  packet->buf = buffer;
  packet->data = buffer->data;
  packet->size = size;
  return 0;
}
