/*
 * Demuxes a whole media file into plain structs that stay usable after the library's context is
 * closed. read_media copies the stream parameters first and then the packets in the order the
 * demuxer gives them; read_media_bytes goes through a scratch file to reach the same code. The
 * MediaFacts queries then filter those copies.
 */
#include "ts_reader.h"

#include "run.h"

#include <atomic>

std::vector<PacketFacts> MediaFacts::of_stream(int index) const {
  std::vector<PacketFacts> out;
  for (const auto &p : packets)
    if (p.stream == index) out.push_back(p);
  return out;
}

// The pointer leads into `streams`, so it holds only while this object lives and that vector is
// unchanged.
const StreamFacts *MediaFacts::first_of_type(AVMediaType type) const {
  for (const auto &s : streams)
    if (s.type == type) return &s;
  return nullptr;
}

// Stamps are neither sorted nor filtered: with reordered video they can step back, and a packet
// without a pts gives AV_NOPTS_VALUE.
std::vector<int64_t> MediaFacts::pts_of_first(AVMediaType type) const {
  std::vector<int64_t> out;
  const StreamFacts *st = first_of_type(type);
  if (!st) return out;
  for (const auto &p : packets)
    if (p.stream == st->index) out.push_back(p.pts);
  return out;
}

MediaFacts read_media(const std::string &path, bool keep_data) {
  MediaFacts facts;
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext *ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return facts;
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    avformat_close_input(&ctx);
    return facts;
  }
  // Set only once the streams have been probed, so a file that fails either step gives opened
  // false and empty lists.
  facts.opened = true;
  facts.format = ctx->iformat->name;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream *st = ctx->streams[i];
    StreamFacts s;
    s.index = static_cast<int>(i);
    s.id = st->id;
    s.type = st->codecpar->codec_type;
    s.codec = st->codecpar->codec_id;
    s.profile = st->codecpar->profile;
    s.width = st->codecpar->width;
    s.height = st->codecpar->height;
    s.format = st->codecpar->format;
    // A numerator of 0 means that the container's ratio is unknown.
    s.sample_aspect = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
    s.attached_pic = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    s.sample_rate = st->codecpar->sample_rate;
    s.channels = st->codecpar->ch_layout.nb_channels;
    s.bit_rate = st->codecpar->bit_rate;
    s.time_base = st->time_base;
    s.start_time = st->start_time;
    facts.streams.push_back(s);
  }
  AVPacket *pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) >= 0) {
    PacketFacts p;
    p.stream = pkt->stream_index;
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.duration = pkt->duration;
    p.flags = pkt->flags;
    // Copied because the unref below gives up the packet's buffer.
    if (keep_data) p.data.assign(pkt->data, pkt->data + pkt->size);
    facts.packets.push_back(std::move(p));
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return facts;
}

MediaFacts read_media_bytes(const std::string &bytes, bool keep_data) {
  // Atomic, so calls from several threads of one process get different file names.
  static std::atomic<int> counter{0};
  std::string path = scratch_path("cut" + std::to_string(counter++) + ".ts");
  write_file(path, bytes);
  MediaFacts facts = read_media(path, keep_data);
  // The file can go now, as read_media has closed it and the facts hold their own copies.
  std::remove(path.c_str());
  return facts;
}

bool starts_with_start_code(const std::vector<uint8_t> &d) {
  // The size is tested before the bytes, so a short or empty payload gives false. The four-byte
  // form needs its own test, since its third byte is 0 and not 1.
  if (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return true;
  return d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1;
}
