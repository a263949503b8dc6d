// The master playlist: one video variant, its audio and subtitle renditions, and the attributes
// of each, as pure functions of plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

// The TS bytes that one PES of `payload` bytes takes: a PES header, an adaptation field for the
// PCR or stuffing, and 188-byte packets of 184 bytes of payload each.
int64_t ts_bytes_of_pes(int64_t payload);
// The bytes of one PID's packets in a segment once the cut has padded them: until its continuity
// counter reaches 15, so a multiple of 16 packets.
int64_t ts_padded_bytes(int64_t bytes);
// The tables of a segment `spanTicks` long (90 kHz), padded as every PID is: the muxer writes PAT
// and PMT first and then ten times a second, the SDT first and then twice a second.
int64_t ts_table_bytes(int64_t spanTicks);

// The bit rate a transcoded audio stream is written at (AAC LC, two channels).
constexpr int64_t kTranscodedAudioBitsPerSecond = 96000;

// What one source stream writes in the segments of its rendition, as far as the master
// playlist tells it.
struct RenditionFacts {
  int index = -1;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int profile = -99;  // the library's FF_PROFILE_*, -99 unknown
  std::vector<uint8_t> extradata;
  int width = 0;
  int height = 0;
  int bitDepth = 8;       // of a video's samples
  bool chroma420 = true;  // a video's chroma halved both ways
  int frameRateNum = 0;  // 0: unknown
  int frameRateDen = 1;
  int channels = 0;
  int sampleRate = 0;
  std::string language;  // the container's tag, e.g. "eng"
  std::string title;
  bool forced = false;
  // A video that the cut encodes as H.264 (--video).
  bool encodedAsH264 = false;
  // A copied H.264 or HEVC video that fragmented MP4 writes as avc3/hev1, its parameter sets in
  // band (fmp4_video_sample_entry); its string names that sample entry.
  bool setsInBand = false;
  // The bytes each segment of its rendition takes (TS or WebVTT), in playlist order, and the
  // segments' lengths in 90 kHz ticks.
  std::vector<int64_t> segmentBytes;
};

// What a stream's segments hold: the RFC 6381 string ("" when none is known), the channel count
// or picture size written, whether it is re-encoded.
struct WrittenForm {
  std::string codecs;
  int channels = 0;
  int width = 0, height = 0;
  bool transcoded = false;
};

// Audio that is not AAC is written as two-channel AAC LC; video encoded as H.264 as the encoder
// is held to (High, the level of its size and rate); AAC, H.264 and HEVC copied as they are,
// their strings from their own parameters (avcC/hvcC, or the SPS of an Annex B stream; the AAC
// configuration); VP9 and AV1, which only fragmented MP4 copies, as its sample entry names them
// (vpcC: the profile, the level of the picture size, the bit depth; av1C).
WrittenForm written_form(const RenditionFacts &stream);

// Peak and average bit rates of one rendition, from the bytes of its segments and their lengths.
struct Rates {
  int64_t peak = 0;
  int64_t average = 0;
};
Rates rendition_rates(const std::vector<int64_t> &segmentBytes, const std::vector<int64_t> &segmentTicks);

// The BANDWIDTH, AVERAGE-BANDWIDTH and CODECS of the variant: its video with each of the audio
// renditions and each subtitle rendition, or none (a playable combination); the largest sum
// over them. `video` may be null (an audio-only source). RESOLUTION: the picture written.
struct VariantAttributes {
  int64_t bandwidth = 0;
  int64_t averageBandwidth = 0;
  std::string codecs;
  int width = 0, height = 0;
};
VariantAttributes variant_attributes(const RenditionFacts *video, const std::vector<RenditionFacts> &audio,
                                     const std::vector<RenditionFacts> &subtitles,
                                     const std::vector<int64_t> &segmentTicks);

// RFC 5646 of an ISO 639 tag: the two-letter code where there is one ("eng" -> "en"), else the
// tag itself when it is a plausible code; "" for none, "und" and anything else.
std::string language_tag(const std::string &iso639);
// The language's English name ("eng" -> "English"), "" when not known.
std::string language_name(const std::string &iso639);

// NAME of each rendition in order: its title, else its language's name, else `fallback` N
// (N counting from 1 in the group); a name met before gets " (2)", " (3)"...
std::vector<std::string> rendition_names(const std::vector<RenditionFacts> &streams, const std::string &fallback);

// Everything the master playlist says. `preferredAudio`: index into `audio` of the DEFAULT one.
struct MasterPlan {
  const RenditionFacts *video = nullptr;
  std::vector<RenditionFacts> audio;
  int preferredAudio = 0;
  std::vector<RenditionFacts> subtitles;
  std::vector<int64_t> segmentTicks;
};

// Media playlist URI of stream N: "N.m3u8".
std::string rendition_playlist_uri(int index);

std::string format_master(const MasterPlan &plan);
